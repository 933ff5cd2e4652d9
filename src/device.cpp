// SPDX-License-Identifier: MIT
// Opening and configuring the SPI device; the chip-select line in sysfs.
#include <fcntl.h>
#include <limits.h>
#include <linux/spi/spidev.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "module_state.h"

namespace orvane {

namespace {

constexpr std::uint8_t kSpiMode = SPI_MODE_3;
constexpr std::uint8_t kBitsPerWord = 8;
constexpr std::uint32_t kMaxSpeedHz = 3000000;

// Serialises orvane_init, and start and stop against it; never taken by
// the capture thread, and never held while waiting for it.
pthread_mutex_t init_lock = PTHREAD_MUTEX_INITIALIZER;

// The descriptor whose open file holds the exclusive lock on the bound
// node, and that node; -1 before the first successful orvane_init.
int lock_fd = -1;
dev_t lock_dev = 0;
ino_t lock_ino = 0;
bool lock_held = false;  // released by orvane_stop_capture

// In a child forked from a process that had bound the module: that
// process's node and line, which stay its own.
bool parents = false;
dev_t parents_dev = 0;
ino_t parents_ino = 0;
int parents_line = -1;

// errno too: a caller that cannot read the dump (a plugin whose standard
// output carries audio) learns why from errno.
int fail(int code, int sys_error) {
    m_sys_error.store(sys_error, std::memory_order_relaxed);
    m_last_error.store(code, std::memory_order_relaxed);
    errno = sys_error;
    return code;
}

// Closes what a failed call opened; the step's errno is recorded, not
// whatever close() might leave behind.
int fail_closing(int fd, int code, int sys_error) {
    close(fd);
    return fail(code, sys_error);
}

// Opens close-on-exec, never on 0, 1 or 2: a process started with its
// standard descriptors closed must not find the bus or the line where its
// error lines (and the library's warning) go. Closed standard descriptors
// are held by /dev/null while the file opens, so that it opens above them
// (rather than being moved there: a descriptor is then the one that open
// gave, for whatever tracks it), and closed again after.
int open_high(const char* path, int flags) {
    int held[3];
    int holding = 0;
    for (int k = 0; k <= STDERR_FILENO; ++k) {
        if (fcntl(k, F_GETFD) != -1 || errno != EBADF) continue;
        const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null < 0) break;
        held[holding++] = null;
        if (null > STDERR_FILENO) break;
    }
    int fd = open(path, flags | O_CLOEXEC);
    int err = errno;
    if (fd >= 0 && fd <= STDERR_FILENO) {
        // Without /dev/null: moved.
        const int high = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        err = errno;
        close(fd);
        fd = high;
    }
    for (int k = 0; k < holding; ++k) close(held[k]);
    errno = err;
    return fd;
}

// spidev refuses (EMSGSIZE) any transfer longer than its bufsiz module
// parameter: 4096 bytes unless the kernel was told otherwise. The file holds
// a decimal byte count; anything else, or no file, gives 0 (unknown).
constexpr const char* kSpidevBufsiz = "/sys/module/spidev/parameters/bufsiz";

int read_spidev_bufsiz() {
    const int fd = open_high(kSpidevBufsiz, O_RDONLY);
    if (fd < 0) return 0;
    char text[32];
    const ssize_t got = read(fd, text, sizeof text);
    close(fd);
    if (got <= 0) return 0;
    long value = 0;
    ssize_t i = 0;
    for (; i < got && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > INT_MAX) return INT_MAX;  // no limit that a frame could reach
    }
    if (i == 0) return 0;
    if (i < got && !(text[i] == '\n' && i + 1 == got)) return 0;
    return static_cast<int>(value);
}

// 0 when the line's direction file reads "out"; otherwise the errno of the
// failed open or read, or EIO for any other text.
int line_is_output(int cs_gpio) {
    char path[64];
    std::snprintf(path, sizeof path, "/sys/class/gpio/gpio%d/direction", cs_gpio);
    const int fd = open_high(path, O_RDONLY);
    if (fd < 0) return errno;
    char text[8];
    const ssize_t got = read(fd, text, sizeof text);
    const int err = errno;
    close(fd);
    if (got < 0) return err;
    const bool out =
        (got == 3 || (got == 4 && text[3] == '\n')) && std::memcmp(text, "out", 3) == 0;
    return out ? 0 : EIO;
}

// Writes `text` to a sysfs file: 0, or the errno the kernel gives; 0 for
// what is no regular file (sysfs attributes are), which tells nothing.
int write_sysfs(const char* path, const char* text) {
    const int fd = open_high(path, O_WRONLY | O_NONBLOCK);
    if (fd < 0) return errno == ENXIO ? 0 : errno;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return 0;
    }
    const std::size_t size = std::strlen(text);
    const bool whole = write(fd, text, size) == static_cast<ssize_t>(size);
    const int err = errno;
    close(fd);
    return whole ? 0 : err;
}

// Why the shell's commands did not make the line an output, where the
// system says: the shell could not run (`status` is system()'s), the file
// it was to write is not ours to write, or the kernel refuses what it
// wrote (the shell keeps that errno to itself: the write is made once more,
// here, for it). 0 when nothing tells.
int why_not_an_output(int cs_gpio, int status) {
    if (status == -1) return errno != 0 ? errno : ECHILD;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
        // The shell did not start: most often no descriptor was left for
        // it (EMFILE), which a descriptor of our own shows.
        const int probe = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
        if (probe < 0) return errno == EBADF ? ENOEXEC : errno;
        close(probe);
        return ENOEXEC;
    }
    char path[64];
    std::snprintf(path, sizeof path, "/sys/class/gpio/gpio%d/direction", cs_gpio);
    if (access(path, F_OK) == 0) {
        if (access(path, W_OK) != 0) return errno;
        return write_sysfs(path, "out\n");
    }
    if (access("/sys/class/gpio/export", W_OK) != 0) return errno;
    char line[16];
    std::snprintf(line, sizeof line, "%d\n", cs_gpio);
    return write_sysfs("/sys/class/gpio/export", line);
}

// Under init_lock: takes the bound node's lock again where
// orvane_stop_capture released it. 0, or EBUSY when another owner has it.
int relock_bound_node() {
    if (lock_fd < 0 || lock_held) return 0;
    if (flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
        // Only another holder refuses; a file system without locks does not.
        if (errno == EWOULDBLOCK) return EBUSY;
        return 0;
    }
    lock_held = true;
    return 0;
}

// Takes the node's lock on `fd`, unless this module holds it already
// through another open of the same node; `st` is the node's. 0, or the
// errno that refuses.
int lock_node(int fd, struct stat* st, bool* fresh) {
    *fresh = false;
    if (fstat(fd, st) != 0) return errno;
    if (lock_fd >= 0 && st->st_dev == lock_dev && st->st_ino == lock_ino) {
        return relock_bound_node();
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Only another holder refuses; a file system without locks does not.
        if (errno == EWOULDBLOCK) return EBUSY;
        return 0;
    }
    *fresh = true;
    return 0;
}

// A replaced device is closed now when no cycle is using it, else by the
// capture thread at the end of the cycle that is. At most one device is
// ever in use, so whatever waits in m_retired before is not: closed here.
void retire(Device old, int old_lock) {
    if (old == kNoDevice && old_lock < 0) return;
    if (!(m_in_use.load() == old)) {
        close_device(old);
        if (old_lock >= 0) close(old_lock);
        return;
    }
    close_device(m_retired.exchange(old));
    const int before = m_retired_lock.exchange(old_lock);
    if (before >= 0) close(before);
}

}  // namespace

void gpio_set_value(int gpiofd, int level) {
    const char* text = level != 0 ? "1\n" : "0\n";
    // The line's state is checked by the transfer that follows, not here.
    [[maybe_unused]] ssize_t written = write(gpiofd, text, 2);
}

void close_device(Device d) {
    if (d.fd >= 0) close(d.fd);
    if (d.gpiofd >= 0) close(d.gpiofd);
}

void close_retired() {
    close_device(m_retired.exchange(kNoDevice));
    const int lock = m_retired_lock.exchange(-1);
    if (lock >= 0) close(lock);
}

void release_device_lock() {
    pthread_mutex_lock(&init_lock);
    if (lock_fd >= 0 && lock_held) flock(lock_fd, LOCK_UN);
    lock_held = false;
    pthread_mutex_unlock(&init_lock);
}

int take_device_lock() {
    pthread_mutex_lock(&init_lock);
    const int err = relock_bound_node();
    pthread_mutex_unlock(&init_lock);
    return err;
}

void forget_device_in_child() {
    // A thread of the parent may have held it; the child has one thread.
    pthread_mutex_init(&init_lock, nullptr);
    const Device device = m_device.exchange(kNoDevice);
    if (inited.load(std::memory_order_relaxed)) {
        parents = true;
        parents_dev = lock_dev;
        parents_ino = lock_ino;
        parents_line = m_cs_gpio_id.load(std::memory_order_relaxed);
    }
    close_device(device);
    close_retired();
    if (lock_fd >= 0) close(lock_fd);
    lock_fd = -1;
    lock_held = false;
    m_in_use.store(kNoDevice);
    inited.store(false);
}

namespace {
void forget_in_child() {
    forget_device_in_child();
    forget_capture_in_child();
}
pthread_once_t forks_watched = PTHREAD_ONCE_INIT;
void watch_forks_once() {
    pthread_atfork(nullptr, nullptr, forget_in_child);
}
}  // namespace

void watch_forks() {
    pthread_once(&forks_watched, watch_forks_once);
}

}  // namespace orvane

namespace {

int init_locked(const char* device, int cs_gpio) {
    using namespace orvane;
    if (device == nullptr) return fail(ORVANE_ERR_SPI_OPEN, EFAULT);
    const int fd = open_high(device, O_RDWR);
    if (fd < 0) return fail(ORVANE_ERR_SPI_OPEN, errno);
    // One process at a time drives a node: a second would interleave its
    // transfers and chip-select levels with the first's.
    struct stat node {};
    bool fresh_lock = false;
    if (const int err = lock_node(fd, &node, &fresh_lock); err != 0) {
        return fail_closing(fd, ORVANE_ERR_SPI_OPEN, err);
    }
    // A child forked from the process that captures leaves that process's
    // node and line alone, whether it holds their lock this moment or not:
    // a second driver would interleave its transfers and levels with its.
    if (parents && node.st_dev == parents_dev && node.st_ino == parents_ino) {
        if (fresh_lock) flock(fd, LOCK_UN);
        return fail_closing(fd, ORVANE_ERR_SPI_OPEN, EBUSY);
    }
    if (parents && cs_gpio == parents_line) {
        if (fresh_lock) flock(fd, LOCK_UN);
        return fail_closing(fd, ORVANE_ERR_CS_PIN_OPEN, EBUSY);
    }
    std::uint8_t mode = kSpiMode;
    if (ioctl(fd, SPI_IOC_WR_MODE, &mode) != 0) {
        return fail_closing(fd, ORVANE_ERR_SET_MODE, errno);
    }
    std::uint8_t bits = kBitsPerWord;
    if (ioctl(fd, SPI_IOC_WR_BITS_PER_WORD, &bits) != 0) {
        return fail_closing(fd, ORVANE_ERR_SET_NBITS, errno);
    }
    std::uint32_t speed = kMaxSpeedHz;
    if (ioctl(fd, SPI_IOC_WR_MAX_SPEED_HZ, &speed) != 0) {
        return fail_closing(fd, ORVANE_ERR_SET_SPEED, errno);
    }

    // The line number is formatted as a decimal integer: the commands can
    // hold nothing else.
    char command[256];
    std::memset(command, 0, sizeof command);
    std::snprintf(command, sizeof command, "echo %d 1> /sys/class/gpio/export 2>/dev/null",
                  cs_gpio);
    const int exported = std::system(command);
    std::snprintf(command, sizeof command, "echo out > /sys/class/gpio/gpio%d/direction", cs_gpio);
    const int directed = std::system(command);
    // The shell's result says nothing of the line: what counts is that it
    // became an output. A line still an input would frame no transfer.
    if (int err = line_is_output(cs_gpio); err != 0) {
        const int status = directed == -1 || (WIFEXITED(directed) && WEXITSTATUS(directed) == 127)
                               ? directed
                               : exported;
        if (const int why = why_not_an_output(cs_gpio, status); why != 0) err = why;
        return fail_closing(fd, ORVANE_ERR_CS_PIN_OPEN, err);
    }
    std::snprintf(command, sizeof command, "/sys/class/gpio/gpio%d/value", cs_gpio);
    const int gpiofd = open_high(command, O_RDWR);
    if (gpiofd < 0) return fail_closing(fd, ORVANE_ERR_CS_PIN_OPEN, errno);

    // A new node's lock is kept on a descriptor of its own, so that it
    // outlives this device when a later call re-opens the same node.
    int old_lock = -1;
    if (fresh_lock) {
        const int holder = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        if (holder < 0) {
            const int err = errno;
            close(gpiofd);
            return fail_closing(fd, ORVANE_ERR_SPI_OPEN, err);
        }
        old_lock = lock_fd;
        lock_fd = holder;
        lock_dev = node.st_dev;
        lock_ino = node.st_ino;
        lock_held = true;
    }

    // The pair goes to capture as a whole, from its next cycle on; the old
    // one is closed once no cycle uses it.
    m_spi_bufsiz.store(read_spidev_bufsiz(), std::memory_order_relaxed);
    const Device old = m_device.exchange(Device{fd, gpiofd});
    retire(old, old_lock);
    inited.store(true, std::memory_order_release);
    return ORVANE_SUCCESS;
}

}  // namespace

extern "C" ORVANE_API int orvane_init(const char* device, int cs_gpio,
                                      orvane_voice_callback callback) {
    using namespace orvane;
    watch_forks();
    m_callback.store(callback, std::memory_order_release);
    m_cs_gpio_id.store(cs_gpio, std::memory_order_relaxed);
    pthread_mutex_lock(&init_lock);
    const int code = init_locked(device, cs_gpio);
    const int err = errno;
    pthread_mutex_unlock(&init_lock);
    errno = err;
    return code;
}
