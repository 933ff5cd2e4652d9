// SPDX-License-Identifier: MIT
// How old a sample is when it reaches the application: run under orvane-sim
// playing a ramp (sample k of the peripheral has the value 256 (k + 1)),
// from which every delivered sample tells which one it is. The steps of
// 256 survive the paths that carry samples as 24 bits in a float (JACK's,
// PipeWire's). The simulator says when sampling began
// (ORVANE_SIM_SAMPLING_START_NS), so sample k was taken at that time plus
// (k + 1) / rate; the age of a delivery's newest and oldest samples is the
// time it reached the application less that.
//
//   orvane-latency library SECONDS RATE        liborvane's callback
//   orvane-latency alsa DEVICE SECONDS RATE    an ALSA capture PCM, read a
//                                              period at a time, the
//                                              smallest period it offers
//   orvane-latency jack PORT SECONDS RATE      a JACK client's process
//                                              callback on a running server,
//                                              its input connected to PORT
// RATE is the peripheral's; the first second is not counted. Prints the
// median and the largest age of the newest and of the oldest sample of a
// delivery, in ms. Exit status 1 when the stream was not the ramp.
#include <alsa/asoundlib.h>

#ifdef ORVANE_LATENCY_JACK
#include <jack/jack.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "orvane.h"

namespace {

std::int64_t now_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// One delivery: when it came, and the values of its first and last samples
// that are the peripheral's own (every fourth of the stream; the doublers
// put theirs in between).
struct Delivery {
    std::int64_t at_ns;
    std::int32_t oldest;
    std::int32_t newest;
};

struct Record {
    std::int64_t sampling_start_ns = 0;
    double rate = 0;
    std::vector<Delivery> deliveries;  // reserved: the callback never allocates
    std::atomic<std::size_t> count{0};
    std::uint64_t stream_pos = 0;  // samples of the stream so far
    std::int32_t last = 0;         // the last peripheral sample seen
    long breaks = 0;               // places where the ramp did not go on by one
    std::int64_t first_at = 0;     // when the first delivery came

    void take(const std::int32_t* s, std::size_t n, std::int64_t at) {
        take_each([s](std::size_t i) { return s[i]; }, n, at);
    }

    // The same for samples that `sample(i)` gives.
    template <class Sample>
    void take_each(Sample sample, std::size_t n, std::int64_t at) {
        // The first of the peripheral's samples in this piece.
        std::size_t first = static_cast<std::size_t>((4 - stream_pos % 4) % 4);
        stream_pos += n;
        if (first >= n) return;
        // Like the ages, the ramp is judged from the second second on: a JACK
        // client may see a buffer twice as its connection is made.
        if (first_at == 0) first_at = at;
        const bool counted = at >= first_at + 1000000000;
        Delivery d{at, value(sample(first)), value(sample(first))};
        for (std::size_t i = first; i < n; i += 4) {
            const std::int32_t v = value(sample(i));
            if (last != 0 && v != last + 1 && counted) ++breaks;
            last = v;
            d.newest = v;
        }
        const std::size_t k = count.load(std::memory_order_relaxed);
        if (k < deliveries.size()) {
            deliveries[k] = d;
            count.store(k + 1, std::memory_order_release);
        }
    }

    // Which sample of the ramp a sample is: the nearest step of 256, as a
    // path through a float may leave it a little off.
    static std::int32_t value(std::int32_t s) {
        return static_cast<std::int32_t>((static_cast<std::int64_t>(s) + 128) >> 8);
    }

    // How long before `at` the sample of value v was taken, in ms.
    double age_ms(std::int32_t v, std::int64_t at) const {
        const double taken_ns = static_cast<double>(sampling_start_ns) + v / rate * 1e9;
        return (static_cast<double>(at) - taken_ns) / 1e6;
    }
};

Record record;

void on_samples(const std::int32_t* samples, int count) {
    const std::int64_t at = now_ns();
    if (count > 0) record.take(samples, static_cast<std::size_t>(count), at);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

int report(const char* what, double seconds) {
    const std::size_t n = record.count.load(std::memory_order_acquire);
    std::vector<double> newest, oldest;
    const std::int64_t from = n > 0 ? record.deliveries[0].at_ns + 1000000000 : 0;
    for (std::size_t i = 0; i < n; ++i) {
        const Delivery& d = record.deliveries[i];
        if (d.at_ns < from) continue;
        newest.push_back(record.age_ms(d.newest, d.at_ns));
        oldest.push_back(record.age_ms(d.oldest, d.at_ns));
    }
    if (newest.empty()) {
        std::fprintf(stderr, "orvane-latency: nothing came in %.0f s\n", seconds);
        return 1;
    }
    std::printf(
        "%s: %zu deliveries; newest sample %.1f ms old (median), at most %.1f ms; oldest "
        "sample %.1f ms (median), at most %.1f ms\n",
        what, newest.size(), median(newest), *std::max_element(newest.begin(), newest.end()),
        median(oldest), *std::max_element(oldest.begin(), oldest.end()));
    if (record.breaks != 0 || record.last <= 0) {
        std::fprintf(stderr,
                     "orvane-latency: the stream is not the ramp (%ld breaks): play one with "
                     "orvane-sim --input\n",
                     record.breaks);
        return 1;
    }
    return 0;
}

int run_library(double seconds) {
    int rc = orvane_init("/dev/spidev0.0", 25, on_samples);
    if (rc == ORVANE_SUCCESS) rc = orvane_start_capture();
    if (rc != ORVANE_SUCCESS) {
        std::fprintf(stderr, "orvane-latency: liborvane failed with code %d\n", rc);
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    orvane_stop_capture();
    return report("liborvane's callback", seconds);
}

int run_alsa(const char* device, double seconds) {
    snd_pcm_t* pcm = nullptr;
    int err = snd_pcm_open(&pcm, device, SND_PCM_STREAM_CAPTURE, 0);
    snd_pcm_hw_params_t* hw = nullptr;
    snd_pcm_hw_params_alloca(&hw);
    snd_pcm_uframes_t period = 0;
    if (err >= 0) err = snd_pcm_hw_params_any(pcm, hw);
    if (err >= 0) err = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED);
    if (err >= 0) err = snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S32);
    if (err >= 0) err = snd_pcm_hw_params_set_channels(pcm, hw, 1);
    if (err >= 0)
        err = snd_pcm_hw_params_set_rate(pcm, hw, static_cast<unsigned>(4 * record.rate), 0);
    if (err >= 0) err = snd_pcm_hw_params_set_period_size_first(pcm, hw, &period, nullptr);
    if (err >= 0) err = snd_pcm_hw_params(pcm, hw);
    if (err >= 0) err = snd_pcm_start(pcm);
    if (err < 0) {
        std::fprintf(stderr, "orvane-latency: %s: %s\n", device, snd_strerror(err));
        return 1;
    }
    std::printf("period: %lu frames (%.1f ms)\n", static_cast<unsigned long>(period),
                period / (4 * record.rate) * 1e3);
    std::vector<std::int32_t> buffer(period);
    const std::int64_t end = now_ns() + static_cast<std::int64_t>(seconds * 1e9);
    while (now_ns() < end) {
        const snd_pcm_sframes_t got = snd_pcm_readi(pcm, buffer.data(), period);
        const std::int64_t at = now_ns();
        if (got < 0) {
            std::fprintf(stderr, "orvane-latency: %s: %s\n", device,
                         snd_strerror(static_cast<int>(got)));
            snd_pcm_close(pcm);
            return 1;
        }
        record.take(buffer.data(), static_cast<std::size_t>(got), at);
    }
    snd_pcm_close(pcm);
    return report(device, seconds);
}

#ifdef ORVANE_LATENCY_JACK
jack_port_t* jack_input = nullptr;

// A float of JACK's is a sample over 2^31 (its ALSA driver keeps the top 24
// bits), near enough for value() to find the step.
int on_jack_process(jack_nframes_t frames, void*) {
    const std::int64_t at = now_ns();
    const auto* f = static_cast<const float*>(jack_port_get_buffer(jack_input, frames));
    record.take_each(
        [f](std::size_t i) {
            const double s =
                std::clamp(static_cast<double>(f[i]) * 2147483648.0, -2147483648.0, 2147483647.0);
            return static_cast<std::int32_t>(std::lrint(s));
        },
        frames, at);
    return 0;
}

int run_jack(const char* port, double seconds) {
    jack_status_t status{};
    jack_client_t* client = jack_client_open("orvane-latency", JackNoStartServer, &status);
    if (client == nullptr) {
        std::fprintf(stderr, "orvane-latency: no JACK server to join (status 0x%x)\n",
                     static_cast<unsigned>(status));
        return 1;
    }
    jack_input = jack_port_register(client, "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    if (jack_input == nullptr || jack_set_process_callback(client, on_jack_process, nullptr) != 0 ||
        jack_activate(client) != 0 || jack_connect(client, port, jack_port_name(jack_input)) != 0) {
        std::fprintf(stderr, "orvane-latency: could not connect a JACK input to %s\n", port);
        jack_client_close(client);
        return 1;
    }
    const jack_nframes_t period = jack_get_buffer_size(client);
    std::printf("period: %u frames (%.1f ms)\n", period, period / (4 * record.rate) * 1e3);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    jack_deactivate(client);
    jack_client_close(client);
    return report(port, seconds);
}
#endif

}  // namespace

int main(int argc, char** argv) {
    const bool alsa = argc == 5 && std::strcmp(argv[1], "alsa") == 0;
#ifdef ORVANE_LATENCY_JACK
    const bool jack = argc == 5 && std::strcmp(argv[1], "jack") == 0;
#else
    const bool jack = false;
#endif
    const bool library = argc == 4 && std::strcmp(argv[1], "library") == 0;
    const char* start = std::getenv("ORVANE_SIM_SAMPLING_START_NS");
    if (!alsa && !jack && !library) {
        std::fprintf(stderr,
                     "usage: orvane-latency library SECONDS RATE\n"
                     "       orvane-latency alsa DEVICE SECONDS RATE\n"
                     "       orvane-latency jack PORT SECONDS RATE (where built with JACK)\n");
        return 2;
    }
    if (start == nullptr) {
        std::fprintf(stderr,
                     "orvane-latency: run it under orvane-sim, which tells when "
                     "sampling began\n");
        return 2;
    }
    const double seconds = std::atof(argv[library ? 2 : 3]);
    record.rate = std::atof(argv[library ? 3 : 4]);
    record.sampling_start_ns = std::atoll(start);
    if (seconds <= 1 || record.rate <= 0) {
        std::fprintf(stderr, "orvane-latency: SECONDS over 1 and a RATE, please\n");
        return 2;
    }
    record.deliveries.resize(static_cast<std::size_t>(seconds * 1000) + 1000);
#ifdef ORVANE_LATENCY_JACK
    if (jack) return run_jack(argv[2], seconds);
#endif
    return alsa ? run_alsa(argv[2], seconds) : run_library(seconds);
}
