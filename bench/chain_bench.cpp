// SPDX-License-Identifier: MIT
// Cost of the signal chain per input sample: the library's filter and both
// doublings; the same code built as scalar code (no vectorisation, no
// clones); the same algorithm written plainly (one pass, the six neighbours
// sorted by min and max, only the samples the next frame needs kept); the
// project's first, naive form of it (an exchange sort, the whole history
// moved every frame, two passes), labelled as such; libsamplerate's linear
// converter doing the 4x alone; and memcpy of the output as the floor.
// Inputs: speech (16 kHz, from --speech=FILE, raw S32_LE), a 440 Hz tone and
// white noise (the exchange sort's worst case: it mispredicts); frames of 40,
// 160 and 1000 samples; warm, and cold (caches flushed before each frame, as
// when a board polls once every 10 ms).
//
// Every figure is the median of the repetitions (run interleaved, in random
// order, so that a slow moment of the machine does not fall on one
// benchmark), less the harness's own cost, which an empty stage measures the
// same way; the spread is the lowest and highest repetition. Before timing,
// the library, the baseline and both references must agree on every input.
#include <benchmark/benchmark.h>
#include <samplerate.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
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

// The project's first, naive form: a three-frame history shifted per call,
// an exchange sort of the six neighbours for every sample, the doublers as
// two more passes.
struct NaiveReference {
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

std::int32_t average(std::int64_t a, std::int64_t b) {
    return static_cast<std::int32_t>((a + b) / 2);
}

std::int32_t extrapolate(std::int64_t last, std::int64_t before) {
    return static_cast<std::int32_t>(
        std::clamp<std::int64_t>(2 * last - before, INT32_MIN, INT32_MAX));
}

// The same algorithm written plainly: a frame is filtered once the next one
// has come (its last samples need three neighbours on the right); the six
// neighbours are sorted by compare-and-exchange (min and max), and each
// filtered sample is doubled twice as soon as the next is known, in the one
// pass. Kept between frames:
// the frame waiting for its right neighbours and the three samples before
// it. Frames of equal length, at least three samples, as in this bench.
struct PlainReference {
    static constexpr int kReach = 3;
    // The three samples before the held frame, the frame, the three after.
    std::int32_t w[kReach + orvane::kMaxFrameSamples + kReach] = {};
    int held = 0;  // samples of the held frame
    int calls = 0;
    std::int32_t x4[4 * orvane::kMaxFrameSamples];

    static std::int32_t median_or_sample(const std::int32_t* at) {
        std::int32_t b[6] = {at[-1], at[-2], at[-3], at[1], at[2], at[3]};
        for (int i = 0; i < 6; ++i) {
            for (int j = i + 1; j < 6; ++j) {
                const std::int32_t lo = std::min(b[i], b[j]), hi = std::max(b[i], b[j]);
                b[i] = lo;
                b[j] = hi;
            }
        }
        const std::int64_t m = (static_cast<std::int64_t>(b[2]) + b[3]) / 2;
        const std::int64_t mag = std::abs(static_cast<std::int64_t>(at[0]));
        return mag > std::abs(2 * m) || mag < std::abs(m / 2) ? static_cast<std::int32_t>(m)
                                                              : at[0];
    }

    // The four outputs of filtered sample i, y, given the next one; the
    // frame's last extrapolates from the one before it.
    void emit(int i, std::int32_t y, std::int32_t next, bool last, std::int32_t before) {
        const std::int32_t mid = last ? extrapolate(y, before) : average(y, next);
        std::int32_t* o = x4 + 4 * i;
        o[0] = y;
        o[1] = average(y, mid);
        o[2] = mid;
        o[3] = last ? extrapolate(mid, y) : average(mid, next);
    }

    int run(std::int32_t* samples, int n, const std::int32_t** out) {
        *out = x4;
        int produced = 0;
        if (calls++ >= 2) {
            std::memcpy(w + kReach + held, samples, kReach * sizeof(std::int32_t));
            std::int32_t y_prev = 0, y_before = 0;
            for (int i = 0; i < held; ++i) {
                const std::int32_t y = median_or_sample(w + kReach + i);
                if (i > 0) emit(i - 1, y_prev, y, false, 0);
                y_before = y_prev;
                y_prev = y;
            }
            emit(held - 1, y_prev, 0, true, held > 1 ? y_before : 0);
            produced = 4 * held;
        }
        std::memcpy(w, w + held, kReach * sizeof(std::int32_t));
        std::memcpy(w + kReach, samples, static_cast<std::size_t>(n) * sizeof(std::int32_t));
        held = n;
        return produced;
    }
};

// The harness alone: what taking a frame costs without any stage, taken out
// of every other figure.
struct Empty {
    int run(std::int32_t* samples, int n, const std::int32_t** out) {
        *out = samples;
        return n;
    }
};

// Evicts the caches: what a frame meets when the board polls once every
// 10 ms and other work ran in between.
// The bytes a sweep must touch to leave no frame in any cache: four times
// the largest cache the system lists, 16 MB at least (past a board's).
std::size_t sweep_bytes() {
    std::size_t largest = 0;
    for (int index = 0; index < 16; ++index) {
        std::ifstream in("/sys/devices/system/cpu/cpu0/cache/index" + std::to_string(index) +
                         "/size");
        std::string text;
        if (!(in >> text)) break;
        char* end = nullptr;
        std::size_t size = std::strtoul(text.c_str(), &end, 10);
        if (*end == 'K') size <<= 10;
        if (*end == 'M') size <<= 20;
        largest = std::max(largest, size);
    }
    return std::max<std::size_t>(16u << 20, 4 * largest);
}

void flush_caches() {
    static std::vector<std::int32_t> sweep(sweep_bytes() / sizeof(std::int32_t));
    for (std::size_t i = 0; i < sweep.size(); i += 16) ++sweep[i];
    benchmark::DoNotOptimize(sweep.data());
}

// The frames of a benchmark's input (args: input, frame length), one after
// another, as a capture thread takes them, each copied into the buffer the
// stage works in.
struct FrameSource {
    int kind, n;
    const std::vector<std::int32_t>& pool;
    std::vector<std::int32_t> buffer = std::vector<std::int32_t>(orvane::kMaxFrameSamples);
    std::size_t at = 0;

    explicit FrameSource(benchmark::State& state)
        : kind(static_cast<int>(state.range(0))),
          n(static_cast<int>(state.range(1))),
          pool(input(kind)) {
        if (pool.empty()) state.SkipWithError("no speech input: run scripts/bench");
    }
    std::int32_t* next() {
        if (at + static_cast<std::size_t>(n) > pool.size()) at = 0;
        std::memcpy(buffer.data(), pool.data() + at, static_cast<std::size_t>(n) * 4);
        at += static_cast<std::size_t>(n);
        return buffer.data();
    }
    void report(benchmark::State& state) const {
        state.SetItemsProcessed(state.iterations() * n);
        state.counters["frame"] = n;
        state.SetLabel(kInputNames[kind]);
    }
};

// One frame per iteration, warm.
template <class Impl>
void chain(benchmark::State& state) {
    FrameSource frames(state);
    if (frames.pool.empty()) return;
    auto impl = std::make_unique<Impl>();
    for (auto _ : state) {
        std::int32_t* frame = frames.next();
        const std::int32_t* out = nullptr;
        benchmark::DoNotOptimize(impl->run(frame, frames.n, &out));
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    frames.report(state);
}

// The same, cold: the caches flushed and the frame copied in (as spidev's
// read leaves it) before each, and only the stage timed, by the clock read
// around it; the empty stage measures what those two clock reads cost.
template <class Impl>
void chain_cold(benchmark::State& state) {
    FrameSource frames(state);
    if (frames.pool.empty()) return;
    auto impl = std::make_unique<Impl>();
    for (auto _ : state) {
        flush_caches();
        std::int32_t* frame = frames.next();
        benchmark::ClobberMemory();
        const auto start = std::chrono::steady_clock::now();
        const std::int32_t* out = nullptr;
        benchmark::DoNotOptimize(impl->run(frame, frames.n, &out));
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
        const auto end = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    frames.report(state);
}

// Library, baseline and both references give the same samples for every
// input and frame length (each a fresh history; equal lengths, as the
// references assume).
bool outputs_agree() {
    for (int kind = 0; kind < 3; ++kind) {
        const std::vector<std::int32_t>& pool = input(kind);
        if (pool.empty()) continue;
        for (int n : {40, 160, 1000}) {
            auto library = std::make_unique<Library>();
            auto baseline = std::make_unique<scalar_baseline::Chain>();
            auto plain = std::make_unique<PlainReference>();
            auto naive = std::make_unique<NaiveReference>();
            for (std::size_t at = 0; at + static_cast<std::size_t>(n) <= pool.size();
                 at += static_cast<std::size_t>(n)) {
                const std::vector<std::int32_t> frame(pool.begin() + static_cast<long>(at),
                                                      pool.begin() + static_cast<long>(at) + n);
                std::vector<std::int32_t> a = frame, b = frame, c = frame, d = frame;
                const std::int32_t *oa = nullptr, *ob = nullptr, *oc = nullptr, *od = nullptr;
                const int na = library->run(a.data(), n, &oa);
                const int nb = baseline->run(b.data(), n, &ob);
                const int nc = plain->run(c.data(), n, &oc);
                const int nd = naive->run(d.data(), n, &od);
                const std::size_t bytes = static_cast<std::size_t>(na) * 4;
                if (na != nb || na != nc || na != nd || std::memcmp(oa, ob, bytes) != 0 ||
                    std::memcmp(oa, oc, bytes) != 0 || std::memcmp(oa, od, bytes) != 0) {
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

// The console shows each benchmark's aggregates; every repetition's ns per
// input sample is kept for the summary.
class Reporter : public benchmark::ConsoleReporter {
  public:
    std::map<std::string, std::vector<double>> ns_per_sample;
    void ReportRuns(const std::vector<Run>& runs) override {
        std::vector<Run> shown;
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Aggregate) {
                if (run.aggregate_name == "median" || run.aggregate_name == "cv")
                    shown.push_back(run);
                continue;
            }
            if (run.iterations == 0 || run.error_occurred) continue;
            const auto frame = run.counters.find("frame");
            const double n = frame != run.counters.end() ? frame->second.value : kFrame;
            // The name without the options it was run with.
            std::string name = run.run_name.str();
            for (const char* option : {"/iterations:", "/manual_time"}) {
                const std::size_t at = name.find(option);
                if (at != std::string::npos) name.erase(at, name.find('/', at + 1) - at);
            }
            ns_per_sample[name].push_back(run.GetAdjustedRealTime() / n);  // ns
        }
        if (!shown.empty()) ConsoleReporter::ReportRuns(shown);
    }
};

void all_inputs_and_frames(benchmark::internal::Benchmark* b) {
    b->ArgsProduct({{kSpeech, kTone, kNoise}, {40, 160, 1000}});
}

// Flushing is slow: a fixed number of frames, speech only.
void cold_frames(benchmark::internal::Benchmark* b) {
    b->Args({kSpeech, 160})->Args({kSpeech, 1000})->Iterations(300)->UseManualTime();
}

BENCHMARK_TEMPLATE(chain, Empty)->Name("harness")->Apply(all_inputs_and_frames);
BENCHMARK_TEMPLATE(chain, Library)->Name("library")->Apply(all_inputs_and_frames);
BENCHMARK_TEMPLATE(chain, scalar_baseline::Chain)
    ->Name("scalar_baseline")
    ->Apply(all_inputs_and_frames);
BENCHMARK_TEMPLATE(chain, PlainReference)->Name("plain_reference")->Apply(all_inputs_and_frames);
BENCHMARK_TEMPLATE(chain, NaiveReference)->Name("naive_reference")->Apply(all_inputs_and_frames);
BENCHMARK_TEMPLATE(chain_cold, Empty)->Name("harness_cold")->Apply(cold_frames);
BENCHMARK_TEMPLATE(chain_cold, Library)->Name("library_cold")->Apply(cold_frames);
BENCHMARK_TEMPLATE(chain_cold, scalar_baseline::Chain)
    ->Name("scalar_baseline_cold")
    ->Apply(cold_frames);
BENCHMARK_TEMPLATE(chain_cold, PlainReference)->Name("plain_reference_cold")->Apply(cold_frames);
BENCHMARK(libsamplerate_linear);
BENCHMARK(memcpy_output);

struct Figure {
    double median = 0, low = 0, high = 0;
};

double median_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t k = v.size() / 2;
    return v.size() % 2 ? v[k] : (v[k - 1] + v[k]) / 2;
}

// The harness's median for a benchmark of the chain; 0 for the others.
double harness_of(const std::map<std::string, std::vector<double>>& all, const std::string& name) {
    const std::size_t slash = name.find('/');
    if (slash == std::string::npos || slash < 5) return 0;
    const bool cold = name.compare(slash - 5, 5, "_cold") == 0;
    const auto h = all.find((cold ? "harness_cold" : "harness") + name.substr(slash));
    return h != all.end() ? median_of(h->second) : 0;
}

// A benchmark's figure, less the harness's median where it has one.
Figure figure(const std::map<std::string, std::vector<double>>& all, const std::string& name) {
    const std::vector<double>& v = all.at(name);
    const double harness = harness_of(all, name);
    Figure f;
    f.median = median_of(v) - harness;
    f.low = *std::min_element(v.begin(), v.end()) - harness;
    f.high = *std::max_element(v.begin(), v.end()) - harness;
    return f;
}

// How many times faster `fast` is than `slow`: the median of the ratios of
// the repetitions run in the same round (interleaved, each round runs every
// benchmark once), and the lowest and highest of them.
void ratio(const std::map<std::string, std::vector<double>>& all, const char* label,
           const std::string& slow, const std::string& fast) {
    if (!all.count(slow) || !all.count(fast)) return;
    const std::vector<double>&s = all.at(slow), &f = all.at(fast);
    const double s0 = harness_of(all, slow), f0 = harness_of(all, fast);
    std::vector<double> ratios;
    for (std::size_t k = 0; k < s.size() && k < f.size(); ++k) {
        if (f[k] - f0 > 0) ratios.push_back((s[k] - s0) / (f[k] - f0));
    }
    if (ratios.empty()) return;
    std::printf("%s: %.1f (%.1f to %.1f)\n", label, median_of(ratios),
                *std::min_element(ratios.begin(), ratios.end()),
                *std::max_element(ratios.begin(), ratios.end()));
}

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
    const auto& all = reporter.ns_per_sample;
    std::printf(
        "\nns per input sample: median (lowest to highest of %zu repetitions), less the "
        "harness\n",
        all.empty() ? std::size_t{0} : all.begin()->second.size());
    for (const auto& entry : all) {
        if (entry.first.rfind("harness", 0) == 0) continue;
        const Figure f = figure(all, entry.first);
        std::printf("ns_per_input_sample %s: %.2f (%.2f to %.2f)\n", entry.first.c_str(), f.median,
                    f.low, f.high);
    }
    for (const char* h : {"harness/0/1000", "harness_cold/0/1000"}) {
        if (all.count(h)) std::printf("ns_per_input_sample %s: %.2f\n", h, median_of(all.at(h)));
    }
    // The headline: speech, 1000-sample frames, warm and cold.
    ratio(all, "speedup_vs_plain_reference", "plain_reference/0/1000", "library/0/1000");
    ratio(all, "speedup_vs_naive_reference", "naive_reference/0/1000", "library/0/1000");
    ratio(all, "speedup_vs_libsamplerate_linear", "libsamplerate_linear", "library/0/1000");
    ratio(all, "speedup_vs_scalar_baseline", "scalar_baseline/0/1000", "library/0/1000");
    ratio(all, "cold_speedup_vs_scalar_baseline", "scalar_baseline_cold/0/1000",
          "library_cold/0/1000");
    ratio(all, "cold_speedup_vs_plain_reference", "plain_reference_cold/0/1000",
          "library_cold/0/1000");
    return 0;
}
