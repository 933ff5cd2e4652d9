// SPDX-License-Identifier: MIT
// Cost of the signal chain per input sample on 1000-sample frames: the
// library's filter and both doublers, a plain scalar reference of the same
// work, libsamplerate's linear converter doing the 4x alone, and memcpy of
// the output as the floor.
#include <benchmark/benchmark.h>
#include <samplerate.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "rate_doubler.h"
#include "spike_filter.h"

namespace {

constexpr int kFrame = 1000;

std::vector<std::int32_t> make_frames(int count) {
    std::mt19937 rng(7);
    std::normal_distribution<double> voice(0.0, 3.0e8);
    std::uniform_int_distribution<int> spike(0, 199);
    std::vector<std::int32_t> frames(static_cast<std::size_t>(count) * kFrame);
    for (auto& s : frames) {
        double v = voice(rng);
        if (spike(rng) == 0) v *= 6.0;
        if (v > INT32_MAX) v = INT32_MAX;
        if (v < INT32_MIN) v = INT32_MIN;
        s = static_cast<std::int32_t>(v);
    }
    return frames;
}

const std::vector<std::int32_t>& frames() {
    static const std::vector<std::int32_t> f = make_frames(16);
    return f;
}

void library_chain(benchmark::State& state) {
    orvane::SpikeFilter filter;
    std::vector<std::int32_t> buffer(orvane::kMaxFrameSamples);
    std::size_t next = 0;
    for (auto _ : state) {
        std::memcpy(buffer.data(), frames().data() + next * kFrame, kFrame * sizeof(std::int32_t));
        next = (next + 1) % 16;
        const orvane::FilterResult r = filter.filterVoice(buffer.data(), kFrame);
        const orvane::DoublerOutput x2 = orvane::multiplierX2(buffer.data(), r.count);
        const orvane::DoublerOutput x4 = orvane::multiplierX2_2(x2.samples, x2.count);
        benchmark::DoNotOptimize(x4.samples);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kFrame);
}

// The straightforward form: a three-frame history shifted per call, an
// exchange sort of the six neighbours for every sample, scalar doublers.
struct Reference {
    std::int32_t vbuf[6000] = {};
    int vbufnum = 0;
    std::int32_t x2[4000];
    std::int32_t x4[8000];

    static std::int32_t filter(std::int32_t a, std::int32_t b[6]) {
        for (int i = 0; i < 6; ++i) {
            for (int j = i + 1; j < 6; ++j) {
                if (b[j] < b[i]) {
                    std::int32_t t = b[i];
                    b[i] = b[j];
                    b[j] = t;
                }
            }
        }
        const std::int64_t m = (static_cast<std::int64_t>(b[2]) + b[3]) / 2;
        const std::int64_t mag = a < 0 ? -static_cast<std::int64_t>(a) : a;
        const std::int64_t twice = m < 0 ? -2 * m : 2 * m;
        const std::int64_t half = m / 2 < 0 ? -(m / 2) : m / 2;
        return mag > twice || mag < half ? static_cast<std::int32_t>(m) : a;
    }

    static int double_rate(const std::int32_t* in, int n, std::int32_t* out) {
        for (int i = 0; i < n; ++i) {
            out[2 * i] = in[i];
            if (i + 1 < n) {
                out[2 * i + 1] =
                    static_cast<std::int32_t>((static_cast<std::int64_t>(in[i]) + in[i + 1]) / 2);
            } else {
                const std::int64_t prev = n > 1 ? in[i - 1] : 0;
                std::int64_t v = 2 * static_cast<std::int64_t>(in[i]) - prev;
                v = v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : v;
                out[2 * i + 1] = static_cast<std::int32_t>(v);
            }
        }
        return 2 * n;
    }

    int run(std::int32_t* samples, int n) {
        ++vbufnum;
        std::memmove(vbuf, vbuf + n, 2 * n * sizeof(std::int32_t));
        std::memcpy(vbuf + 2 * n, samples, n * sizeof(std::int32_t));
        if (vbufnum <= 2) return 0;
        for (int i = 0; i < n; ++i) {
            const int p = n + i;
            std::int32_t b[6] = {vbuf[p - 1], vbuf[p - 2], vbuf[p - 3],
                                 vbuf[p + 1], vbuf[p + 2], vbuf[p + 3]};
            samples[i] = filter(vbuf[p], b);
        }
        const int c2 = double_rate(samples, n, x2);
        return double_rate(x2, c2 > 2000 ? 2000 : c2, x4);
    }
};

void scalar_reference(benchmark::State& state) {
    static Reference reference;
    std::vector<std::int32_t> buffer(orvane::kMaxFrameSamples);
    std::size_t next = 0;
    for (auto _ : state) {
        std::memcpy(buffer.data(), frames().data() + next * kFrame, kFrame * sizeof(std::int32_t));
        next = (next + 1) % 16;
        benchmark::DoNotOptimize(reference.run(buffer.data(), kFrame));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kFrame);
}

void libsamplerate_linear(benchmark::State& state) {
    std::vector<float> in(kFrame * 16);
    for (std::size_t i = 0; i < in.size(); ++i)
        in[i] = static_cast<float>(frames()[i] / 2147483648.0);
    std::vector<float> out(4 * kFrame + 16);
    int error = 0;
    SRC_STATE* src = src_new(SRC_LINEAR, 1, &error);
    std::size_t next = 0;
    for (auto _ : state) {
        SRC_DATA data{};
        data.data_in = in.data() + next * kFrame;
        data.input_frames = kFrame;
        data.data_out = out.data();
        data.output_frames = static_cast<long>(out.size());
        data.src_ratio = 4.0;
        src_process(src, &data);
        next = (next + 1) % 16;
        benchmark::DoNotOptimize(data.output_frames_gen);
        benchmark::ClobberMemory();
    }
    src_delete(src);
    state.SetItemsProcessed(state.iterations() * kFrame);
}

void memcpy_output(benchmark::State& state) {
    std::vector<std::int32_t> from(4 * kFrame, 1), to(4 * kFrame);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), 4 * kFrame * sizeof(std::int32_t));
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kFrame);
}

// Console output as usual, plus ns per input sample of each benchmark.
class Reporter : public benchmark::ConsoleReporter {
  public:
    std::map<std::string, double> ns_per_sample;
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.iterations == 0) continue;
            ns_per_sample[run.benchmark_name()] =
                run.GetAdjustedRealTime() / kFrame;  // time unit: ns
        }
    }
};

}  // namespace

BENCHMARK(library_chain);
BENCHMARK(scalar_reference);
BENCHMARK(libsamplerate_linear);
BENCHMARK(memcpy_output);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const auto& ns = reporter.ns_per_sample;
    for (const auto& [name, value] : ns)
        std::printf("ns_per_input_sample %s: %.3f\n", name.c_str(), value);
    if (ns.count("library_chain") && ns.count("scalar_reference") &&
        ns.count("libsamplerate_linear")) {
        const double lib = ns.at("library_chain");
        std::printf("speedup_vs_reference: %.2f\n", ns.at("scalar_reference") / lib);
        std::printf("speedup_vs_libsamplerate_linear: %.2f\n", ns.at("libsamplerate_linear") / lib);
    }
    return 0;
}
