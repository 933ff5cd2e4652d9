// SPDX-License-Identifier: MIT
// The capture thread and its frame cycle.
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "module_state.h"
#include "rate_doubler.h"
#include "spike_filter.h"

namespace orvane {

namespace {

constexpr int voiceBufSize = 8000;  // bytes of one frame's payload, at most
constexpr int kWarmUpFrames = 9;
constexpr long kPollPauseNs = 10000000;
constexpr char kCaptureThreadName[] = "orvane-capture";  // at most 15 characters

// The wire is little-endian, the host need not be: the length word and
// the samples are turned to the host's order as they come in.
constexpr bool kLittleEndianHost = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

inline std::int32_t from_wire(std::int32_t v) {
    if constexpr (kLittleEndianHost) {
        return v;
    } else {
        return static_cast<std::int32_t>(__builtin_bswap32(static_cast<std::uint32_t>(v)));
    }
}

alignas(64) std::int32_t voicebuf[voiceBufSize / sizeof(std::int32_t)];
int count = 0;  // frames accepted, counted up to one past the warm-up

// Reads `size` bytes in consecutive reads of at most `piece` bytes (0: in
// one read), all within the caller's chip-select low phase. True only when
// every read came back whole.
bool read_payload(int fd, std::uint8_t* into, std::size_t size, std::size_t piece) {
    if (piece == 0 || piece > size) piece = size;
    for (std::size_t done = 0; done < size;) {
        const std::size_t want = size - done < piece ? size - done : piece;
        if (read(fd, into + done, want) != static_cast<ssize_t>(want)) return false;
        done += want;
    }
    return true;
}

// Runs on the capture thread only. A transfer that does not deliver exactly
// what was asked for ends the cycle: nothing is made up to fill it.
void readvoice() {
    std::int32_t rxdatabytesize = 0;
    std::memset(voicebuf, 0, sizeof voicebuf);

    // One device and one chip-select line for the whole cycle, even if
    // orvane_init replaces them meanwhile: the line driven low is the line
    // driven high, and both reads go to the same device. Marked in use
    // before it is used, and loaded again to be sure orvane_init did not
    // retire it in between: a device it retires is then closed only once
    // this cycle is over.
    Device device = m_device.load();
    for (;;) {
        m_in_use.store(device);
        const Device now = m_device.load();
        if (now == device) break;
        device = now;
    }
    const int fd = device.fd;
    const int cs = device.gpiofd;
    if (fd < 0) return;
    const auto piece = static_cast<std::size_t>(m_spi_bufsiz.load(std::memory_order_relaxed));
    gpio_set_value(cs, 0);
    if (read(fd, &rxdatabytesize, sizeof rxdatabytesize) !=
        static_cast<ssize_t>(sizeof rxdatabytesize)) {
        gpio_set_value(cs, 1);
        return;
    }
    rxdatabytesize = from_wire(rxdatabytesize);
    if (rxdatabytesize <= 0) {
        gpio_set_value(cs, 1);
        return;
    }
    if (rxdatabytesize > voiceBufSize) {
        // Standard error, in one write: standard output is the
        // application's, and may be carrying its data.
        char warning[64];
        const int n =
            std::snprintf(warning, sizeof warning, "WARNING: rxdatabytesize(%d) > voiceBufSize \n",
                          rxdatabytesize);
        [[maybe_unused]] ssize_t written =
            write(STDERR_FILENO, warning, static_cast<std::size_t>(n));
        gpio_set_value(cs, 1);
        return;
    }
    const bool whole = read_payload(fd, reinterpret_cast<std::uint8_t*>(voicebuf),
                                    static_cast<std::size_t>(rxdatabytesize), piece);
    gpio_set_value(cs, 1);
    if (!whole) return;

    if (count <= kWarmUpFrames) {
        ++count;
        if (count <= kWarmUpFrames) return;
    }

    const int n = rxdatabytesize / static_cast<int>(sizeof(std::int32_t));
    if constexpr (!kLittleEndianHost) {
        for (int i = 0; i < n; ++i) voicebuf[i] = from_wire(voicebuf[i]);
    }
    const FilterResult filtered = filterVoice(voicebuf, n);
    if (!filtered.ready) return;
    // Both doublings in one pass: the second stage's output, exactly.
    const DoublerOutput x4 = multiplierX4(voicebuf, filtered.count);

    const orvane_voice_callback callback = m_callback.load(std::memory_order_acquire);
    if (callback != nullptr) callback(x4.samples, x4.count);
}

// A full 10 ms after the end of each cycle: the sleep runs to a deadline and
// resumes after an interruption.
void pause_after_cycle() {
    timespec until{};
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_nsec += kPollPauseNs;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_nsec -= 1000000000L;
        ++until.tv_sec;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

// Set by orvane_stop_capture; the thread ends after the cycle it is in.
std::atomic<bool> stop_requested{false};
// Serialises orvane_start_capture and orvane_stop_capture, which join the
// thread under it; never taken by the capture thread.
pthread_mutex_t run_lock = PTHREAD_MUTEX_INITIALIZER;
thread_local bool on_capture_thread = false;

// Under run_lock, with a thread started: ends it and joins it; then closes
// what it left to close and frees the node for other processes.
void end_capture() {
    stop_requested.store(true, std::memory_order_release);
    pthread_join(sound_read_thread, nullptr);
    started.store(false, std::memory_order_release);
    close_retired();
    release_device_lock();
}

void* sound_read_thread_func(void*) {
    on_capture_thread = true;
    // Named for ps -L, top -H and debuggers (set from the thread itself, which
    // takes no descriptor).
    pthread_setname_np(pthread_self(), kCaptureThreadName);
    // A new capture starts afresh: warm-up and filter history.
    count = 0;
    resetFilter();
    for (;;) {
        readvoice();
        m_in_use.store(kNoDevice);
        close_retired();
        if (stop_requested.load(std::memory_order_acquire)) break;
        pause_after_cycle();
    }
    return nullptr;
}

}  // namespace

void forget_capture_in_child() {
    pthread_mutex_init(&run_lock, nullptr);
    stop_requested.store(false);
    started.store(false);
    sound_read_thread = pthread_t{};
    // A callback that forked: the child's one thread is not a capture
    // thread of its own.
    on_capture_thread = false;
}

}  // namespace orvane

extern "C" ORVANE_API int orvane_start_capture(void) {
    using namespace orvane;
    if (!inited.load(std::memory_order_acquire)) return ORVANE_ERR_NOT_INITED;
    // The callback runs on a capture thread that is running by definition.
    if (on_capture_thread) return ORVANE_ERR_HAS_STARTED;
    pthread_mutex_lock(&run_lock);
    // A thread that the callback asked to stop is joined first.
    if (started.load(std::memory_order_acquire) && stop_requested.load(std::memory_order_acquire)) {
        end_capture();
    }
    int rc = ORVANE_SUCCESS;
    if (started.load(std::memory_order_acquire)) {
        rc = ORVANE_ERR_HAS_STARTED;
    } else if (const int err = take_device_lock(); err != 0) {
        // Only after orvane_stop_capture: another process took the node.
        // Recorded as a failed orvane_init is, so that the dump says so.
        m_sys_error.store(err, std::memory_order_relaxed);
        m_last_error.store(ORVANE_ERR_SPI_OPEN, std::memory_order_relaxed);
        rc = ORVANE_ERR_SPI_OPEN;
    } else {
        stop_requested.store(false, std::memory_order_release);
        // The thread inherits the mask in force at its creation: with every
        // signal blocked, the application's handlers never run on it.
        sigset_t all, callers;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &callers);
        const int created =
            pthread_create(&sound_read_thread, nullptr, sound_read_thread_func, nullptr);
        pthread_sigmask(SIG_SETMASK, &callers, nullptr);
        if (created != 0) {
            m_sys_error.store(created, std::memory_order_relaxed);
            rc = ORVANE_ERR_CREATE_THREAD;
        } else {
            started.store(true, std::memory_order_release);
        }
    }
    const int err = rc == ORVANE_ERR_SPI_OPEN ? EBUSY : errno;
    pthread_mutex_unlock(&run_lock);
    errno = err;
    return rc;
}

extern "C" ORVANE_API int orvane_stop_capture(void) {
    using namespace orvane;
    if (on_capture_thread) {
        // From the callback: the thread ends once the callback has returned;
        // the next orvane_stop_capture or orvane_start_capture joins it.
        stop_requested.store(true, std::memory_order_release);
        return ORVANE_SUCCESS;
    }
    pthread_mutex_lock(&run_lock);
    if (started.load(std::memory_order_acquire)) end_capture();
    pthread_mutex_unlock(&run_lock);
    return ORVANE_SUCCESS;
}
