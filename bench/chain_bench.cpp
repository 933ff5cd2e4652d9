// SPDX-License-Identifier: MIT
// Cost of the signal chain per input sample: the library's filter and both
// doublings, the same code built as scalar code (no vectorisation, no
// clones), a plain exchange-sort reference of the same work, libsamplerate's
// linear converter doing the 4x alone, and memcpy of the output as the
// floor. Inputs: speech (16 kHz, from --speech=FILE, raw S32_LE), a 440 Hz
// tone and white noise (the reference's worst case: its sort mispredicts);
// frames of 40, 160 and 1000 samples; warm, and cold (caches flushed before
// each frame, as when a board polls once every 10 ms). Before timing, the
// library, the baseline and the reference must agree on every input.
#include <benchmark/benchmark.h>
#include <samplerate.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "rate_doubler.h"
#include "scalar_baseline.h"
#include "spike_filter.h"

namespace {

constexpr int kFrame = 1000;          // libsamplerate and memcpy
constexpr std::size_t kPool = 16000;  // one second at 16 kHz, cycled through
enum Input { kSpeech = 0, kTone = 1, kNoise = 2 };
const char* const kInputNames[] = {"speech", "tone", "noise"};
std::string speech_path;

std::vector<std::int32_t> make_noise() {
    std::mt19937 rng(7);
    std::normal_distribution<double> voice(0.0, 3.0e8);
    std::uniform_int_distribution<int> spike(0, 199);
    std::vector<std::int32_t> pool(kPool);
    for (auto& s : pool) {
        double v = voice(rng);
        if (spike(rng) == 0) v *= 6.0;
        if (v > INT32_MAX) v = INT32_MAX;
        if (v < INT32_MIN) v = INT32_MIN;
        s = static_cast<std::int32_t>(v);
    }
    return pool;
}

std::vector<std::int32_t> make_tone() {
    std::vector<std::int32_t> pool(kPool);
    for (std::size_t i = 0; i < kPool; ++i) {
        pool[i] = static_cast<std::int32_t>(
            std::lround(0.25 * 2147483647.0 * std::sin(2 * M_PI * 440.0 * i / 16000.0)));
    }
    return pool;
}

// The speech file's first second (raw S32_LE); empty when there is none.
std::vector<std::int32_t> load_speech() {
    std::vector<std::int32_t> pool(kPool);
    std::ifstream in(speech_path, std::ios::binary);
    in.read(reinterpret_cast<char*>(pool.data()), static_cast<std::streamsize>(kPool * 4));
    if (in.gcount() != static_cast<std::streamsize>(kPool * 4)) pool.clear();
    return pool;
}

const std::vector<std::int32_t>& input(int kind) {
    static const std::vector<std::int32_t> pools[] = {load_speech(), make_tone(), make_noise()};
    return pools[kind];
}

const std::vector<std::int32_t>& frames() {
    return input(kNoise);
}

struct Library {
    orvane::SpikeFilter filter;
    int run(std::int32_t* samples, int n, const std::int32_t** out) {
        const orvane::FilterResult r = filter.filterVoice(samples, n);
        const orvane::DoublerOutput x4 = orvane::multiplierX4(samples, r.count);
        *out = x4.samples;
        return x4.count;
    }
};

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
    int run(std::int32_t* samples, int n, const std::int32_t** out) {
        *out = x4;
        return run(samples, n);
    }
};

// Evicts the caches: what a frame meets when the board polls once every
// 10 ms and other work ran in between.
void flush_caches() {
    static std::vector<std::int32_t> sweep(8 << 20);
    for (std::size_t i = 0; i < sweep.size(); i += 16) ++sweep[i];
    benchmark::DoNotOptimize(sweep.data());
}

// One frame of `args` (input, frame length) per iteration, warm or cold.
template <class Impl, bool kCold>
void chain(benchmark::State& state) {
    const int kind = static_cast<int>(state.range(0));
    const int n = static_cast<int>(state.range(1));
    const std::vector<std::int32_t>& pool = input(kind);
    if (pool.empty()) {
        state.SkipWithError("no speech input: run scripts/bench");
        return;
    }
    static Impl impl;
    std::vector<std::int32_t> buffer(orvane::kMaxFrameSamples);
    std::size_t at = 0;
    for (auto _ : state) {
        if (kCold) {
            state.PauseTiming();
            flush_caches();
            state.ResumeTiming();
        }
        if (at + static_cast<std::size_t>(n) > pool.size()) at = 0;
        std::memcpy(buffer.data(), pool.data() + at, static_cast<std::size_t>(n) * 4);
        at += static_cast<std::size_t>(n);
        const std::int32_t* out = nullptr;
        benchmark::DoNotOptimize(impl.run(buffer.data(), n, &out));
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * n);
    state.counters["frame"] = n;
    state.SetLabel(kInputNames[kind]);
}

// Library, baseline and reference give the same samples for every input
// and frame length (each a fresh history; equal lengths, as the reference
// assumes).
bool outputs_agree() {
    for (int kind = 0; kind < 3; ++kind) {
        const std::vector<std::int32_t>& pool = input(kind);
        if (pool.empty()) continue;
        for (int n : {40, 160, 1000}) {
            Library library;
            scalar_baseline::Chain baseline;
            static Reference reference;
            reference = Reference{};
            for (std::size_t at = 0; at + static_cast<std::size_t>(n) <= pool.size();
                 at += static_cast<std::size_t>(n)) {
                std::vector<std::int32_t> a(pool.begin() + static_cast<long>(at),
                                            pool.begin() + static_cast<long>(at) + n);
                std::vector<std::int32_t> b = a, c = a;
                const std::int32_t *oa = nullptr, *ob = nullptr, *oc = nullptr;
                const int na = library.run(a.data(), n, &oa);
                const int nb = baseline.run(b.data(), n, &ob);
                const int nc = reference.run(c.data(), n, &oc);
                if (na != nb || na != nc ||
                    std::memcmp(oa, ob, static_cast<std::size_t>(na) * 4) != 0 ||
                    std::memcmp(oa, oc, static_cast<std::size_t>(na) * 4) != 0) {
                    std::fprintf(stderr, "chain_bench: outputs differ on %s, %d-sample frames\n",
                                 kInputNames[kind], n);
                    return false;
                }
            }
        }
    }
    return true;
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
            if (run.iterations == 0 || run.error_occurred) continue;
            const auto frame = run.counters.find("frame");
            const double n = frame != run.counters.end() ? frame->second.value : kFrame;
            ns_per_sample[run.benchmark_name()] = run.GetAdjustedRealTime() / n;  // ns
        }
    }
};

void all_inputs_and_frames(benchmark::internal::Benchmark* b) {
    b->ArgsProduct({{kSpeech, kTone, kNoise}, {40, 160, 1000}});
}

BENCHMARK_TEMPLATE(chain, Library, false)->Name("library")->Apply(all_inputs_and_frames);
BENCHMARK_TEMPLATE(chain, scalar_baseline::Chain, false)
    ->Name("scalar_baseline")
    ->Apply(all_inputs_and_frames);
BENCHMARK_TEMPLATE(chain, Reference, false)->Name("reference")->Apply(all_inputs_and_frames);
// Flushing is slow: a fixed number of frames.
BENCHMARK_TEMPLATE(chain, Library, true)
    ->Name("library_cold")
    ->Args({kSpeech, 160})
    ->Args({kSpeech, 1000})
    ->Iterations(2000);
BENCHMARK(libsamplerate_linear);
BENCHMARK(memcpy_output);

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--speech=", 9) == 0) {
            speech_path = argv[i] + 9;
            for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
            --argc;
            --i;
        }
    }
    if (!outputs_agree()) return 1;
    benchmark::Initialize(&argc, argv);
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const auto& ns = reporter.ns_per_sample;
    for (const auto& [name, value] : ns)
        std::printf("ns_per_input_sample %s: %.3f\n", name.c_str(), value);
    // The headline: speech in 1000-sample frames, warm.
    const std::string lib = "library/0/1000";
    if (ns.count(lib) && ns.count("reference/0/1000") && ns.count("scalar_baseline/0/1000") &&
        ns.count("libsamplerate_linear")) {
        const double l = ns.at(lib);
        std::printf("speedup_vs_reference: %.2f\n", ns.at("reference/0/1000") / l);
        std::printf("speedup_vs_libsamplerate_linear: %.2f\n", ns.at("libsamplerate_linear") / l);
        std::printf("speedup_vs_scalar_baseline: %.2f\n", ns.at("scalar_baseline/0/1000") / l);
    }
    return 0;
}
