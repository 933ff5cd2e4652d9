// SPDX-License-Identifier: MIT
// Compares a capture made under the simulator with the clean source and with
// what the peripheral sent: where the capture starts in the stream, spikes
// left in it, the share of samples the spike filter replaced, and the
// signal-to-noise ratio with and without the filter. Writes the data for the
// demo's plot, and one line of figures for scripts.
//   orvane-demo-analyze SOURCE.wav SENT.wav CAPTURE.wav OUTDIR
// With --tone, the level a tone keeps: delivered RMS over sent RMS, in dB;
// and how far the frame ends overshoot it: the peak delivered over the peak
// sent, and the longest run of samples beyond the peak sent.
//   orvane-demo-analyze --tone SENT.wav CAPTURE.wav
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "align.h"
#include "demo_wav.h"

namespace {

using Samples = std::vector<std::int32_t>;

bool load(const std::string& path, Samples* out, int* rate) {
    return wav::read_mono("orvane-demo-analyze", path, out, rate);
}

double full_scale(std::int64_t v) {
    return static_cast<double>(v) / 2147483648.0;
}

// Linear interpolation to four times the rate.
std::vector<double> upsample4(const Samples& in, std::size_t from, std::size_t count) {
    std::vector<double> out(count * 4);
    for (std::size_t k = 0; k < count; ++k) {
        const double a = full_scale(in[from + k]);
        const double b = from + k + 1 < in.size() ? full_scale(in[from + k + 1]) : a;
        for (int r = 0; r < 4; ++r) out[4 * k + r] = a + (b - a) * r / 4.0;
    }
    return out;
}

double snr_db(const std::vector<double>& reference, const std::vector<double>& signal) {
    double s = 0, n = 0;
    for (std::size_t i = 0; i < reference.size(); ++i) {
        s += reference[i] * reference[i];
        n += (signal[i] - reference[i]) * (signal[i] - reference[i]);
    }
    return n > 0 ? 10.0 * std::log10(s / n) : INFINITY;
}

double rms(const Samples& s, std::size_t from) {
    double sum = 0;
    for (std::size_t i = from; i < s.size(); ++i) sum += full_scale(s[i]) * full_scale(s[i]);
    return s.size() > from ? std::sqrt(sum / static_cast<double>(s.size() - from)) : 0;
}

// The level of a tone through the chain: the capture's RMS (its first
// 50 ms aside) over the RMS of what was sent.
int tone_level(const char* sent_path, const char* capture_path) {
    Samples sent, capture;
    int sent_rate = 0, capture_rate = 0;
    if (!load(sent_path, &sent, &sent_rate) || !load(capture_path, &capture, &capture_rate)) {
        return 1;
    }
    const auto skip = static_cast<std::size_t>(capture_rate / 20);
    if (sent.empty() || capture.size() <= skip) {
        std::fprintf(stderr, "orvane-demo-analyze: nothing was captured\n");
        return 1;
    }
    const double ratio = rms(capture, skip) / rms(sent, 0);
    std::printf("level: %.2f dB\n", ratio > 0 ? 20.0 * std::log10(ratio) : -INFINITY);
    // The overshoot at frame ends: the capture's peak over the tone's, and
    // the longest run of samples beyond the tone's peak.
    std::int64_t sent_peak = 0, peak = 0;
    for (std::int32_t v : sent) sent_peak = std::max<std::int64_t>(sent_peak, std::llabs(v));
    std::size_t run = 0, longest = 0;
    for (std::size_t i = skip; i < capture.size(); ++i) {
        const std::int64_t m = std::llabs(static_cast<std::int64_t>(capture[i]));
        peak = std::max(peak, m);
        run = m > sent_peak ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    std::printf("peak: %.3f of the tone's; at most %zu samples in a row beyond it\n",
                sent_peak > 0 ? static_cast<double>(peak) / static_cast<double>(sent_peak) : 0.0,
                longest);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--tone") return tone_level(argv[2], argv[3]);
    if (argc != 5) {
        std::fprintf(stderr,
                     "Usage: orvane-demo-analyze SOURCE.wav SENT.wav CAPTURE.wav OUTDIR\n"
                     "       orvane-demo-analyze --tone SENT.wav CAPTURE.wav\n");
        return 2;
    }
    Samples source, sent, capture;
    int source_rate = 0, sent_rate = 0, capture_rate = 0;
    if (!load(argv[1], &source, &source_rate) || !load(argv[2], &sent, &sent_rate) ||
        !load(argv[3], &capture, &capture_rate)) {
        return 1;
    }
    const std::string outdir = argv[4];
    if (source.empty() || sent.empty() || capture.size() < 4) {
        std::fprintf(stderr, "orvane-demo-analyze: nothing was captured\n");
        return 1;
    }

    // Sent sample j is source sample j (the peripheral plays the source from
    // its start, looping if asked), except where a spike was injected.
    Samples clean(sent.size());
    std::vector<bool> spike(sent.size(), false);
    long spikes_sent = 0;
    for (std::size_t j = 0; j < sent.size(); ++j) {
        clean[j] = source[j % source.size()];
        spike[j] = sent[j] != clean[j];
        spikes_sent += spike[j];
    }

    // Where the capture starts in the sent stream: within the first second
    // (warm-up and start-up).
    const std::size_t start =
        align::capture_start(sent, capture, 4000, static_cast<std::size_t>(sent_rate)).at;
    const std::size_t count = std::min(capture.size() / 4, sent.size() - start) - 1;

    const std::vector<double> reference = upsample4(clean, start, count);
    std::vector<double> output(count * 4);
    const std::vector<double> unfiltered = upsample4(sent, start, count);
    for (std::size_t i = 0; i < count * 4; ++i) output[i] = full_scale(capture[i]);

    long spikes_in_window = 0, spikes_left = 0, changed = 0;
    for (std::size_t k = 0; k < count; ++k) {
        if (!spike[start + k]) {
            changed += capture[4 * k] != sent[start + k];
            continue;
        }
        ++spikes_in_window;
        if (std::fabs(output[4 * k] - reference[4 * k]) > 0.25) ++spikes_left;
    }
    const double changed_share =
        static_cast<double>(changed) /
        static_cast<double>(count - static_cast<std::size_t>(spikes_in_window));
    const double snr_filtered = snr_db(reference, output),
                 snr_unfiltered = snr_db(reference, unfiltered);

    // The plot: 10 ms around the first spike where the voice is loud enough.
    std::size_t centre = count / 2;
    for (std::size_t k = 0; k < count; ++k) {
        if (spike[start + k] && std::fabs(reference[4 * k]) > 0.1) {
            centre = k;
            break;
        }
    }
    const std::size_t half = static_cast<std::size_t>(0.005 * sent_rate);
    const std::size_t from = centre > half ? centre - half : 0;
    const std::size_t to = std::min(count, centre + half);
    FILE* dat = std::fopen((outdir + "/plot.dat").c_str(), "w");
    FILE* out16 = std::fopen((outdir + "/plot-output.dat").c_str(), "w");
    if (dat == nullptr || out16 == nullptr) {
        std::fprintf(stderr, "orvane-demo-analyze: cannot write to %s\n", outdir.c_str());
        return 1;
    }
    for (std::size_t k = from; k < to; ++k) {
        const double t = static_cast<double>(start + k) / sent_rate;
        std::fprintf(dat, "%.6f %.6f %.6f\n", t, full_scale(clean[start + k]),
                     full_scale(sent[start + k]));
        for (int r = 0; r < 4; ++r) {
            std::fprintf(out16, "%.6f %.6f\n", t + r / (4.0 * sent_rate), output[4 * k + r]);
        }
    }
    std::fclose(dat);
    std::fclose(out16);

    std::printf("capture: %zu samples at %d Hz, starting at sent sample %zu (%.3f s)\n",
                capture.size(), capture_rate, start, static_cast<double>(start) / sent_rate);
    std::printf(
        "spikes injected: %ld in all, %ld in the captured stretch, %ld left in the output\n",
        spikes_sent, spikes_in_window, spikes_left);
    std::printf("SNR against the clean source: %.1f dB with the spike filter, %.1f dB without\n",
                snr_filtered, snr_unfiltered);
    std::printf("samples the filter replaced, spikes aside: %.1f %%\n", 100.0 * changed_share);
    std::printf(
        "figures: snr_filtered=%.2f snr_unfiltered=%.2f spikes_injected=%ld spikes_window=%ld "
        "spikes_left=%ld changed_share=%.4f\n",
        snr_filtered, snr_unfiltered, spikes_sent, spikes_in_window, spikes_left, changed_share);
    return 0;
}
