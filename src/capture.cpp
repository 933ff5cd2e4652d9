// The capture thread and its frame cycle.
#include <pthread.h>
#include <unistd.h>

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
constexpr useconds_t kPollPauseUs = 10000;

alignas(64) std::int32_t voicebuf[voiceBufSize / sizeof(std::int32_t)];
int count = 0;  // frames accepted, counted up to one past the warm-up

// Runs on the capture thread only. A transfer that does not deliver exactly
// what was asked for ends the cycle: nothing is made up to fill it.
void readvoice() {
    std::int32_t rxdatabytesize = 0;
    std::memset(voicebuf, 0, sizeof voicebuf);

    // Both reads of a frame go to the same device, even if orvane_init
    // replaces it meanwhile.
    const int fd = m_fd.load(std::memory_order_acquire);
    gpio_set_value(0);
    if (read(fd, &rxdatabytesize, sizeof rxdatabytesize) !=
        static_cast<ssize_t>(sizeof rxdatabytesize)) {
        gpio_set_value(1);
        return;
    }
    if (rxdatabytesize <= 0) {
        gpio_set_value(1);
        return;
    }
    if (rxdatabytesize > voiceBufSize) {
        std::printf("WARNING: rxdatabytesize(%d) > voiceBufSize \n", rxdatabytesize);
        gpio_set_value(1);
        return;
    }
    const ssize_t got = read(fd, voicebuf, static_cast<std::size_t>(rxdatabytesize));
    gpio_set_value(1);
    if (got != rxdatabytesize) return;

    if (count <= kWarmUpFrames) {
        ++count;
        if (count <= kWarmUpFrames) return;
    }

    const int n = rxdatabytesize / static_cast<int>(sizeof(std::int32_t));
    const FilterResult filtered = filterVoice(voicebuf, n);
    if (!filtered.ready) return;
    const DoublerOutput x2 = multiplierX2(voicebuf, filtered.count);
    const DoublerOutput x4 = multiplierX2_2(x2.samples, x2.count);

    const orvane_voice_callback callback = m_callback.load(std::memory_order_acquire);
    if (callback != nullptr) callback(x4.samples, x4.count);
}

void* sound_read_thread_func(void*) {
    for (;;) {
        readvoice();
        usleep(kPollPauseUs);
    }
    return nullptr;
}

}  // namespace

}  // namespace orvane

extern "C" ORVANE_API int orvane_start_capture(void) {
    using namespace orvane;
    if (!inited.load(std::memory_order_acquire)) return ORVANE_ERR_NOT_INITED;
    bool expected = false;
    if (!started.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
        return ORVANE_ERR_HAS_STARTED;
    }
    const int rc = pthread_create(&sound_read_thread, nullptr, sound_read_thread_func, nullptr);
    if (rc != 0) {
        m_sys_error.store(rc, std::memory_order_relaxed);
        started.store(false, std::memory_order_release);
        return ORVANE_ERR_CREATE_THREAD;
    }
    return ORVANE_SUCCESS;
}
