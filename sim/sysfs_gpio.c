// SPDX-License-Identifier: MIT
// The simulated board's sysfs GPIO files, with gpiolib's rules. The testbed
// holds plain files; this library, loaded into every process of a simulated
// board (beside umockdev's preload), gives the writes that matter what the
// kernel does with them:
//   /sys/class/gpio/export    a line some chip holds, not yet exported and
//                             claimed by no one: its gpioN folder appears
//                             (EINVAL, EBUSY otherwise);
//   /sys/class/gpio/unexport  an exported line: its folder goes (EINVAL);
//   gpioN/direction           "in", "out", "low" or "high", with or without a
//                             newline, and nothing else (EINVAL); the file
//                             reads back "in" or "out";
//   gpioN/value               an output's only (EPERM), any integer (EINVAL
//                             otherwise), nonzero for high; the file reads
//                             back "0" or "1" alone, whatever was written,
//                             by whichever descriptor, at whatever offset.
// A file of an unexported line takes nothing (ENODEV). Every level written
// to a line's value, and by "low" and "high", also goes to the line's FIFO
// in the testbed, where the board reads them in order.
//
// A write is recognised by where its descriptor leads (/proc/self/fd), so
// that every way of opening, duplicating or inheriting a descriptor is
// covered; writes that libc makes internally (stdio's) are not seen and
// reach the files as they are.
#define _GNU_SOURCE
#include "sysfs_gpio.h"

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

// The board's own files, below the testbed's root.
#define CLASS "/sys/class/gpio/"
#define LINES "/sys/devices/platform/orvane-sim/gpio/"
#define BOARD "/gpio-board/"

const char* orvane_sim_sysfs_lines(void) {
    return LINES;
}

const char* orvane_sim_sysfs_board(void) {
    return BOARD;
}

typedef ssize_t (*write_fn)(int, const void*, size_t);
typedef ssize_t (*pwrite_fn)(int, const void*, size_t, off_t);

// Raw system calls: the files below are the testbed's own paths, which no
// other preload should see again.
static int raw_open(const char* path, int flags, mode_t mode) {
    return (int)syscall(SYS_openat, AT_FDCWD, path, flags | O_CLOEXEC, mode);
}

// The descriptors the rules open for themselves are never handed to libc:
// a program's interceptors (a sanitizer's) never saw them open.
static int raw_fstat(int fd, struct stat* st) {
    return (int)syscall(SYS_newfstatat, fd, "", st, AT_EMPTY_PATH);
}

static ssize_t raw_write(int fd, const void* buf, size_t n) {
    return syscall(SYS_write, fd, buf, n);
}

static int exists(const char* path) {
    struct stat st;
    return syscall(SYS_newfstatat, AT_FDCWD, path, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

static const char* root(void) {
    const char* r = getenv("UMOCKDEV_DIR");
    return r != NULL && r[0] == '/' ? r : NULL;
}

// kstrtol's rule: an integer in C notation (base 0), sign allowed, one
// newline after it at most and nothing else.
static int parse_integer(const char* buf, size_t n, long* out) {
    char text[32];
    if (n > 0 && buf[n - 1] == '\n') --n;
    if (n == 0 || n >= sizeof text) return EINVAL;
    memcpy(text, buf, n);
    text[n] = '\0';
    if (text[0] == ' ' || text[0] == '\t' || text[0] == '\n') return EINVAL;
    char* end = NULL;
    errno = 0;
    *out = strtol(text, &end, 0);
    if (errno != 0 || end == NULL || *end != '\0') return EINVAL;
    return 0;
}

// sysfs_streq: `word`, with or without one trailing newline.
static int is_word(const char* buf, size_t n, const char* word) {
    const size_t w = strlen(word);
    return (n == w || (n == w + 1 && buf[w] == '\n')) && memcmp(buf, word, w) == 0;
}

static void path_of(char* out, size_t size, const char* r, const char* folder, const char* name,
                    long line) {
    if (line >= 0) {
        snprintf(out, size, "%s%sgpio%ld%s", r, folder, line, name);
    } else {
        snprintf(out, size, "%s%s%s", r, folder, name);
    }
}

// Whether a chip of the board holds `line` (its gpiochipBASE folders).
static int chip_holds(const char* r, long line) {
    char path[PATH_MAX];
    snprintf(path, sizeof path, "%s" CLASS, r);
    DIR* dir = opendir(path);
    if (dir == NULL) return 0;
    int held = 0;
    for (struct dirent* e = readdir(dir); e != NULL && !held; e = readdir(dir)) {
        char* end = NULL;
        if (strncmp(e->d_name, "gpiochip", 8) != 0) continue;
        const long base = strtol(e->d_name + 8, &end, 10);
        if (end == e->d_name + 8 || *end != '\0' || line < base) continue;
        snprintf(path, sizeof path, "%s" CLASS "%s/ngpio", r, e->d_name);
        const int fd = raw_open(path, O_RDONLY, 0);
        if (fd < 0) continue;
        char text[16] = {0};
        const ssize_t got = syscall(SYS_read, fd, text, sizeof text - 1);
        syscall(SYS_close, fd);
        held = got > 0 && line < base + atol(text);
    }
    closedir(dir);
    return held;
}

static void put_file(const char* path, const char* text) {
    const int fd = raw_open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return;
    raw_write(fd, text, strlen(text));
    syscall(SYS_close, fd);
}

// Replaces what the file of `fd` holds by `text`, as a sysfs read returns it.
static void set_contents(int fd, const char* text) {
    syscall(SYS_pwrite64, fd, text, strlen(text), (off_t)0);
    syscall(SYS_ftruncate, fd, (off_t)strlen(text));
}

static void log_level(const char* r, long line, int level) {
    char path[PATH_MAX];
    path_of(path, sizeof path, r, BOARD, "", line);
    const int fd = raw_open(path, O_WRONLY | O_NONBLOCK, 0);
    if (fd < 0) return;  // a line the board does not follow
    raw_write(fd, level ? "1\n" : "0\n", 2);
    syscall(SYS_close, fd);
}

static int export_line(const char* r, const char* buf, size_t n) {
    long line = 0;
    if (parse_integer(buf, n, &line) != 0 || line < 0 || !chip_holds(r, line)) return EINVAL;
    char link[PATH_MAX], folder[PATH_MAX], claim[PATH_MAX], file[PATH_MAX];
    path_of(link, sizeof link, r, CLASS, "", line);
    path_of(claim, sizeof claim, r, BOARD, ".claimed", line);
    if (exists(link) || exists(claim)) return EBUSY;
    path_of(folder, sizeof folder, r, LINES, "", line);
    if (!exists(folder)) {
        // A line of a chip that the board made no files for.
        syscall(SYS_mkdirat, AT_FDCWD, folder, 0755);
        path_of(file, sizeof file, r, LINES, "/direction", line);
        put_file(file, "in\n");
        path_of(file, sizeof file, r, LINES, "/value", line);
        put_file(file, "0\n");
    }
    char target[64];
    snprintf(target, sizeof target, "../../devices/platform/orvane-sim/gpio/gpio%ld", line);
    if (syscall(SYS_symlinkat, target, AT_FDCWD, link) != 0) return errno;
    return 0;
}

static int unexport_line(const char* r, const char* buf, size_t n) {
    long line = 0;
    if (parse_integer(buf, n, &line) != 0) return EINVAL;
    char link[PATH_MAX];
    path_of(link, sizeof link, r, CLASS, "", line);
    if (!exists(link)) return EINVAL;
    if (syscall(SYS_unlinkat, AT_FDCWD, link, 0) != 0) return errno;
    return 0;
}

static int is_output(const char* r, long line) {
    char path[PATH_MAX];
    path_of(path, sizeof path, r, LINES, "/direction", line);
    const int fd = raw_open(path, O_RDONLY | O_NONBLOCK, 0);
    if (fd < 0) return 0;
    struct stat st;
    if (raw_fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) {
        // A direction the board plays: what the program wrote went there.
        syscall(SYS_close, fd);
        return 1;
    }
    char text[4] = {0};
    const ssize_t got = syscall(SYS_read, fd, text, 3);
    syscall(SYS_close, fd);
    return got == 3 && memcmp(text, "out", 3) == 0;
}

static void set_value(const char* r, long line, int level) {
    char path[PATH_MAX];
    path_of(path, sizeof path, r, LINES, "/value", line);
    put_file(path, level ? "1\n" : "0\n");
}

static int write_direction(int fd, const char* r, long line, const char* buf, size_t n) {
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) return -1;  // the board plays this one
    int level = -1;
    const char* direction = "out\n";
    if (is_word(buf, n, "high")) {
        level = 1;
    } else if (is_word(buf, n, "low")) {
        level = 0;
    } else if (is_word(buf, n, "in")) {
        direction = "in\n";
    } else if (is_word(buf, n, "out")) {
        set_value(r, line, 0);
    } else {
        return EINVAL;
    }
    set_contents(fd, direction);
    if (level >= 0) {
        set_value(r, line, level);
        log_level(r, line, level);
    }
    return 0;
}

static int write_value(int fd, const char* r, long line, const char* buf, size_t n) {
    if (!is_output(r, line)) return EPERM;
    long value = 0;
    if (parse_integer(buf, n, &value) != 0) return EINVAL;
    set_contents(fd, value != 0 ? "1\n" : "0\n");
    log_level(r, line, value != 0);
    return 0;
}

// What a write to `fd` is, by the file it leads to: 0 for none of the
// board's; then `line` is the line of a direction or value file.
enum { kNone, kExport, kUnexport, kDirection, kValue };

// Every write of a program passes here, also GLib's wake-ups on umockdev's
// own thread while the testbed is being set up, so the descriptor is looked
// at first, by system call alone: what cannot be the board's (no regular
// file or FIFO, or larger than the board's files of a few bytes, as a
// recording on the same file system grows) is let through before the
// environment or any path is read. Only then the testbed's folder, whose
// device is taken once.
static int kind_of(int fd, const char** root_out, long* line) {
    static dev_t testbed_dev;
    static int have_dev;
    struct stat st;
    if (raw_fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode)) ||
        st.st_size > 16) {
        return kNone;
    }
    const char* r = root();
    if (r == NULL) return kNone;
    *root_out = r;
    if (!__atomic_load_n(&have_dev, __ATOMIC_ACQUIRE)) {
        struct stat dir;
        if (syscall(SYS_newfstatat, AT_FDCWD, r, &dir, 0) != 0) return kNone;
        __atomic_store_n(&testbed_dev, dir.st_dev, __ATOMIC_RELAXED);
        __atomic_store_n(&have_dev, 1, __ATOMIC_RELEASE);
    }
    if (st.st_dev != __atomic_load_n(&testbed_dev, __ATOMIC_RELAXED)) return kNone;
    char link[64], path[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t got = syscall(SYS_readlinkat, AT_FDCWD, link, path, sizeof path - 1);
    if (got <= 0) return kNone;
    path[got] = '\0';
    const size_t rn = strlen(r);
    if (strncmp(path, r, rn) != 0) return kNone;
    const char* p = path + rn;
    if (strcmp(p, CLASS "export") == 0) return kExport;
    if (strcmp(p, CLASS "unexport") == 0) return kUnexport;
    if (strncmp(p, LINES "gpio", strlen(LINES "gpio")) != 0) return kNone;
    p += strlen(LINES "gpio");
    char* end = NULL;
    *line = strtol(p, &end, 10);
    if (end == p) return kNone;
    if (strcmp(end, "/direction") == 0) return kDirection;
    if (strcmp(end, "/value") == 0) return kValue;
    return kNone;
}

// The board's answer to a write of `n` bytes to `fd`: -1 when the write is
// none of the board's (it goes ahead as it is), else the write's result.
static ssize_t board_write(int fd, const void* buf, size_t n) {
    const char* r = NULL;
    long line = -1;
    const int kind = kind_of(fd, &r, &line);
    if (kind == kNone) return -1;
    int err = 0;
    if (kind == kExport) {
        err = export_line(r, buf, n);
    } else if (kind == kUnexport) {
        err = unexport_line(r, buf, n);
    } else {
        char link[PATH_MAX];
        path_of(link, sizeof link, r, CLASS, "", line);
        if (!exists(link)) {
            err = ENODEV;
        } else if (kind == kDirection) {
            err = write_direction(fd, r, line, buf, n);
            if (err < 0) return -1;
        } else {
            err = write_value(fd, r, line, buf, n);
        }
    }
    if (err != 0) {
        errno = err;
        return -2;
    }
    return (ssize_t)n;
}

/* dlsym hands back an object pointer; ISO C has no cast from that to a
 * function pointer, so the address is copied across instead. */
static void* next_symbol(const char* name, void* slot, size_t size) {
    void* sym = dlsym(RTLD_NEXT, name);
    memcpy(slot, &sym, size < sizeof sym ? size : sizeof sym);
    return sym;
}

// Whether the write is the board's: then `*result` is its result (errno
// set on -1); otherwise errno is as it was and the write goes on as it is.
static int taken_by_board(int fd, const void* buf, size_t n, ssize_t* result) {
    const int saved = errno;
    const ssize_t r = board_write(fd, buf, n);
    if (r == -1) {
        errno = saved;
        return 0;
    }
    *result = r == -2 ? -1 : r;
    return 1;
}

ssize_t write(int fd, const void* buf, size_t n) {
    static write_fn next;
    ssize_t r;
    if (taken_by_board(fd, buf, n, &r)) return r;
    if (next == NULL) next_symbol("write", &next, sizeof next);
    return next(fd, buf, n);
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t offset) {
    static pwrite_fn next;
    ssize_t r;
    if (taken_by_board(fd, buf, n, &r)) return r;
    if (next == NULL) next_symbol("pwrite", &next, sizeof next);
    return next(fd, buf, n, offset);
}

ssize_t pwrite64(int fd, const void* buf, size_t n, off_t offset) {
    static pwrite_fn next;
    ssize_t r;
    if (taken_by_board(fd, buf, n, &r)) return r;
    if (next == NULL) next_symbol("pwrite64", &next, sizeof next);
    return next(fd, buf, n, offset);
}
