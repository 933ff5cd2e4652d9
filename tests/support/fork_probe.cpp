// SPDX-License-Identifier: MIT
// A program that captures and forks, as an application may: the child does
// what a child may do with the library it inherited, and the parent goes
// on capturing. Run against a board (the simulator, the kernel's test
// board); what each call returned goes to standard output, one line each,
// and what the parent captured to a raw file of signed 32-bit samples in
// the host's byte order.
//   fork_probe capture DEVICE LINE OTHER_LINE SECONDS OUT [OTHER_DEVICE]
//              [-- COMMAND...]
//       the main thread forks at the 30th delivery, while the capture
//       thread waits in its callback (so that it holds nothing the child
//       could wait for); the child stops capture, inits the parent's node on
//       its line, another node (OTHER_DEVICE) on the parent's line and the
//       parent's node on another line, starts, and ends by exit() with a
//       destructor that stops capture; then a third process (this program,
//       executed: by COMMAND, the words that run it, where it runs under an
//       emulator) inits the node
//   fork_probe inited DEVICE LINE OTHER_LINE SECONDS OUT
//       the parent inits, forks before it starts; the child starts and
//       inits; then the parent starts
//   fork_probe third DEVICE LINE
//       only inits, and says what it got
//   fork_probe starved DEVICE LINE FREE
//       inits with FREE descriptors left, no more, and says what it got and
//       what the dump says
//   fork_probe alsa PCM SECONDS
//       opens the ALSA PCM and reads from it; forks; the child reads from
//       the PCM it inherited and opens one of its own
#include <alsa/asoundlib.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orvane.h"

extern char** environ;

namespace {

// The child writes past whatever the parent's other threads held at the
// fork: straight to the system.
void say(const std::string& line) {
    const std::string text = line + "\n";
    if (syscall(SYS_write, STDOUT_FILENO, text.data(), text.size()) < 0) {
    }
}

std::string result(const char* what, int rc) {
    return std::string(what) + " " + std::to_string(rc) + " " + std::strerror(errno);
}

// What orvane_dump_last_error prints, taken through a pipe.
std::string dump() {
    int fds[2];
    if (pipe(fds) != 0) return "";
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    dup2(fds[1], STDOUT_FILENO);
    orvane_dump_last_error();
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(fds[1]);
    std::string text;
    char buf[512];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    return text;
}

struct Options {
    std::string device;
    int line = 25, other_line = 26;
    double seconds = 2;
    std::string out;
    const char* self = nullptr;
    std::string other_device;          // empty: none
    std::vector<const char*> command;  // what runs this program; empty: itself
};
Options options;

std::vector<std::int32_t> captured;
std::atomic<long> deliveries{0};
std::atomic<bool> forked{false};
pid_t child = 0;
// The capture thread waits in its callback at the 30th delivery until the
// main thread has forked. Never destroyed: the child's exit() would wait
// for the waiter it copied.
std::mutex& fork_mu = *new std::mutex;
std::condition_variable& fork_cv = *new std::condition_variable;
bool at_fork = false, fork_done = false;

// A C++ wrapper's object: its destructor stops capture, in whichever
// process runs exit().
struct Capture {
    bool owned = false;
    ~Capture() {
        if (owned) say(result("destructor stop", orvane_stop_capture()));
    }
};
Capture wrapper;

void in_child_after_capture() {
    wrapper.owned = true;
    say(result("child stop", orvane_stop_capture()));
    say(result("child init", orvane_init(options.device.c_str(), options.line, nullptr)));
    if (!options.other_device.empty()) {
        say(result("child init other node",
                   orvane_init(options.other_device.c_str(), options.line, nullptr)));
    }
    say(result("child init other line",
               orvane_init(options.device.c_str(), options.other_line, nullptr)));
    say(result("child start", orvane_start_capture()));
    std::string d = dump();
    for (std::size_t at; (at = d.find('\n')) != std::string::npos; d.erase(0, at + 1)) {
        say("child dump: " + d.substr(0, at));
    }
    std::exit(0);
}

void on_samples(const std::int32_t* samples, int count) {
    captured.insert(captured.end(), samples, samples + count);
    if (deliveries.fetch_add(1) + 1 == 30 && !forked.load()) {
        std::unique_lock<std::mutex> lock(fork_mu);
        at_fork = true;
        fork_cv.notify_all();
        fork_cv.wait(lock, [] { return fork_done; });
    }
}

// On the main thread, with the capture thread parked in its callback; a
// capture that delivers nothing is a failure, not a wait for ever.
void fork_during_capture() {
    std::unique_lock<std::mutex> lock(fork_mu);
    if (!fork_cv.wait_for(lock, std::chrono::seconds(30), [] { return at_fork; })) {
        say("no 30th delivery within 30 s");
        std::_Exit(1);
    }
    const pid_t pid = fork();
    if (pid == 0) in_child_after_capture();
    child = pid;
    forked.store(true);
    fork_done = true;
    fork_cv.notify_all();
}

int spawn_third() {
    const std::string line = std::to_string(options.line);
    std::vector<const char*> argv = options.command;
    if (argv.empty()) argv.push_back(options.self);
    for (const char* word : {"third", options.device.c_str(), line.c_str()}) argv.push_back(word);
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv.data()), environ) !=
        0) {
        return -1;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool write_captured() {
    FILE* f = std::fopen(options.out.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(captured.data(), 4, captured.size(), f) == captured.size();
    return std::fclose(f) == 0 && ok;
}

void wait_child() {
    int status = 0;
    if (child > 0 && waitpid(child, &status, 0) == child) {
        say("child exit " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1));
    }
}

int run_capture() {
    say(result("init", orvane_init(options.device.c_str(), options.line, on_samples)));
    say(result("start", orvane_start_capture()));
    fork_during_capture();
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(options.seconds);
    bool third = false;
    while (std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (forked.load() && !third && deliveries.load() > 80) {
            third = true;
            say("third exit " + std::to_string(spawn_third()));
        }
    }
    say(result("stop", orvane_stop_capture()));
    wait_child();
    return write_captured() ? 0 : 1;
}

int run_inited() {
    say(result("init", orvane_init(options.device.c_str(), options.line, on_samples)));
    forked.store(true);  // the capture thread does not fork here
    const pid_t pid = fork();
    if (pid == 0) {
        say(result("child start", orvane_start_capture()));
        say(result("child init", orvane_init(options.device.c_str(), options.line, nullptr)));
        say(result("child stop", orvane_stop_capture()));
        std::_Exit(0);
    }
    child = pid;
    wait_child();
    say(result("start", orvane_start_capture()));
    std::this_thread::sleep_for(std::chrono::duration<double>(options.seconds));
    say(result("stop", orvane_stop_capture()));
    return write_captured() ? 0 : 1;
}

int run_starved(int free) {
    std::vector<int> held;
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
    for (int k = 0; k < free && !held.empty(); ++k) {
        close(held.back());
        held.pop_back();
    }
    const int rc = orvane_init(options.device.c_str(), options.line, nullptr);
    const int err = errno;
    for (const int fd : held) close(fd);
    errno = err;
    say(result("starved init", rc));
    std::string d = dump();
    for (std::size_t at; (at = d.find('\n')) != std::string::npos; d.erase(0, at + 1)) {
        say("dump: " + d.substr(0, at));
    }
    return 0;
}

int run_third() {
    const int rc = orvane_init(options.device.c_str(), options.line, nullptr);
    say(result("third init", rc));
    return rc;
}

int run_alsa(const char* name) {
    snd_pcm_t* pcm = nullptr;
    int err = snd_pcm_open(&pcm, name, SND_PCM_STREAM_CAPTURE, 0);
    if (err == 0) {
        err = snd_pcm_set_params(pcm, SND_PCM_FORMAT_S32, SND_PCM_ACCESS_RW_INTERLEAVED, 1, 16000,
                                 1, 100000);
    }
    say("open " + std::to_string(err));
    if (err != 0) return 1;
    std::vector<std::int32_t> piece(160);
    for (int k = 0; k < 20; ++k) {
        const snd_pcm_sframes_t n = snd_pcm_readi(pcm, piece.data(), piece.size());
        if (n < 0) {
            say("read " + std::to_string(n));
            return 1;
        }
    }
    const pid_t pid = fork();
    if (pid == 0) {
        const auto at = std::chrono::steady_clock::now();
        const snd_pcm_sframes_t n = snd_pcm_readi(pcm, piece.data(), piece.size());
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - at);
        say("child read " + std::to_string(n) + " in " + std::to_string(took.count()) + " ms");
        say("child recover " + std::to_string(snd_pcm_recover(pcm, static_cast<int>(n), 1)));
        std::_Exit(0);
    }
    child = pid;
    wait_child();
    long frames = 0;
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(options.seconds);
    while (std::chrono::steady_clock::now() < until) {
        const snd_pcm_sframes_t n = snd_pcm_readi(pcm, piece.data(), piece.size());
        if (n < 0) {
            say("read " + std::to_string(n));
            return 1;
        }
        frames += n;
    }
    say("parent read " + std::to_string(frames));
    snd_pcm_close(pcm);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: see the source\n");
        return 2;
    }
    const std::string mode = argv[1];
    options.self = argv[0];
    if (mode == "alsa" && argc == 4) {
        options.seconds = std::atof(argv[3]);
        return run_alsa(argv[2]);
    }
    options.device = argv[2];
    if (argc >= 4) options.line = std::atoi(argv[3]);
    if (mode == "third") return run_third();
    if (mode == "starved" && argc == 5) return run_starved(std::atoi(argv[4]));
    if (argc < 7 || (argc > 7 && mode != "capture")) return 2;
    options.other_line = std::atoi(argv[4]);
    options.seconds = std::atof(argv[5]);
    options.out = argv[6];
    int next = 7;
    if (next < argc && std::strcmp(argv[next], "--") != 0) options.other_device = argv[next++];
    if (next < argc && std::strcmp(argv[next++], "--") != 0) return 2;
    options.command.assign(argv + next, argv + argc);
    if (mode == "capture") return run_capture();
    if (mode == "inited") return run_inited();
    return 2;
}
