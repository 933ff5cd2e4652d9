// SPDX-License-Identifier: MIT
// Runs the signal chain over FRAMES frames of SAMPLES samples, for counting
// the instructions it executes (under qemu, where instruction counts do not
// vary from run to run): the count over 2N frames less the count over N
// frames, divided by N x SAMPLES, is the chain's cost per input sample, with
// start-up and the first frames' warming cancelled out. With --copy-only it
// only copies each frame in, as the chain's runs do: that cost is the
// harness's, taken off the chain's.
//   chain_count FRAMES SAMPLES [--copy-only]
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "rate_doubler.h"
#include "spike_filter.h"

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "Usage: chain_count FRAMES SAMPLES [--copy-only]\n");
        return 2;
    }
    const bool copy_only = argc == 4;
    const int frames = std::atoi(argv[1]);
    const int samples = std::atoi(argv[2]);
    if (frames < 0 || samples < 1 || samples > orvane::kMaxFrameSamples) return 2;
    // A voice-like signal: two tones and a little noise, an isolated spike
    // now and then; made once, whatever FRAMES, so that its cost cancels.
    constexpr int kPool = 16;
    std::vector<std::int32_t> pool(static_cast<std::size_t>(kPool * samples));
    std::uint32_t noise = 12345;
    for (std::size_t t = 0; t < pool.size(); ++t) {
        noise = noise * 1664525u + 1013904223u;
        const double v = 4e8 * std::sin(0.031 * static_cast<double>(t)) +
                         2e8 * std::sin(0.177 * static_cast<double>(t)) +
                         static_cast<double>(static_cast<std::int32_t>(noise) >> 8);
        pool[t] = t % 397 == 0 ? 2000000000 : static_cast<std::int32_t>(v);
    }
    std::vector<std::int32_t> buffer(static_cast<std::size_t>(orvane::kMaxFrameSamples));
    orvane::SpikeFilter filter;
    std::int64_t sum = 0;
    for (int f = 0; f < frames; ++f) {
        const std::int32_t* from = pool.data() + static_cast<std::size_t>((f % kPool) * samples);
        std::copy(from, from + samples, buffer.begin());
        if (copy_only) {
            sum += buffer[static_cast<std::size_t>(f % samples)];
            continue;
        }
        const orvane::FilterResult r = filter.filterVoice(buffer.data(), samples);
        const orvane::DoublerOutput x4 = orvane::multiplierX4(buffer.data(), r.count);
        if (x4.count > 0) sum += x4.samples[x4.count - 1];
    }
    std::printf("%lld\n", static_cast<long long>(sum));
    return 0;
}
