// SPDX-License-Identifier: MIT
// orvane-sim end to end: it plays any sound file, streamed, at its own
// level, refuses outputs that would destroy its input, and starts its
// command clean, passing on its exit status.
#include "tool_run.h"

namespace {

using namespace tools;

struct Input {
    const char* name;
    int format;
    int channels;
};

void PrintTo(const Input& i, std::ostream* os) {
    *os << i.name;
}

class SimInput : public testing::TestWithParam<Input> {};

// Any file libsndfile reads plays at full scale: what the peripheral sends
// is the file's tone, at its amplitude.
TEST_P(SimInput, PlaysItsSamplesAtFullScale) {
    const Input& in = GetParam();
    const std::string source = scratch("source.wav"), sent = scratch("sent.wav"),
                      wav = scratch("capture.wav");
    // Long enough to outlast a slow start (valgrind) and its warm-up.
    write_tone(source, in.format, in.channels, 4000, 200, 0.25, 8);
    const Result r =
        run(sim({"--input", source, "--record-sent", sent}) + record({"-q", "-d", "1", wav}));
    ASSERT_EQ(r.status, 0) << r.err;
    if (in.channels > 1) {
        EXPECT_NE(r.err.find("has 2 channels, mixed down to one"), std::string::npos) << r.err;
    }
    const Wav s = read_wav(sent);
    ASSERT_GT(s.samples.size(), 3000u);
    std::int64_t peak = 0;
    for (std::int32_t v : s.samples) peak = std::max<std::int64_t>(peak, std::llabs(v));
    EXPECT_NEAR(static_cast<double>(peak) / 2147483648.0, 0.25, 0.003);
    const Wav w = read_wav(wav);
    ASSERT_EQ(w.samples.size(), 16000u);
    EXPECT_NEAR(dominant_frequency(w.samples, 4000, 8000, 16000), 200.0, 4.0);
    unlink(source.c_str());
    unlink(sent.c_str());
    unlink(wav.c_str());
}

INSTANTIATE_TEST_SUITE_P(Table, SimInput,
                         testing::Values(Input{"Pcm16", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1},
                                         Input{"Float", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1},
                                         Input{"Double", SF_FORMAT_WAV | SF_FORMAT_DOUBLE, 1},
                                         Input{"StereoFloat", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2}),
                         [](const testing::TestParamInfo<Input>& info) {
                             return std::string(info.param.name);
                         });

// A file at another rate than the peripheral's is converted, not played
// faster: a 1 kHz tone at 22,050 Hz played by a 32 kHz peripheral is sent as
// a 1 kHz tone at 32 kHz, at its level. What was sent is judged against that
// tone (amplitude and phase fitted), so a pitch or a length that changed, a
// gap or a click shows as error.
TEST(Sim, AFileAtAnotherRateKeepsItsPitchAndLength) {
    // A build that slows every poll down (sanitizers, valgrind, emulation)
    // cannot carry 32 kHz: it converts down to 8 kHz instead.
#if ORVANE_SLOW_BUILD
    const int rate = 8000;
#else
    const int rate = 32000;
#endif
    const std::string source = scratch("tone-22050.wav"), sent = scratch("sent.wav"),
                      wav = scratch("capture.wav");
    // Long enough to outlast a slow start (valgrind), as the peripheral
    // samples it in real time from the start.
    write_tone(source, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 22050, 1000, 0.25, 20);
    const Result r =
        run(sim({"--rate", std::to_string(rate), "--input", source, "--record-sent", sent}) +
            record({"-q", "-r", std::to_string(4 * rate), "-d", "1", wav}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("is 22050 Hz, converted to " + std::to_string(rate) + " Hz"),
              std::string::npos)
        << r.err;
#if ORVANE_SLOW_BUILD
    // A slowed build may not keep up with the peripheral: a stream with gaps
    // cannot be judged against a tone; the full-speed build judges it.
    if (r.err.find("input underruns") != std::string::npos ||
        r.err.find("samples dropped 0,") == std::string::npos) {
        GTEST_SKIP() << "the slowed build did not keep up: " << r.err;
    }
#endif
    const Wav s = read_wav(sent);
    ASSERT_EQ(s.rate, rate);
    ASSERT_GT(s.samples.size(), static_cast<std::size_t>(rate));
    // Least squares of a*sin + b*cos at 1 kHz, away from the converter's edges.
    const double w = 2 * M_PI * 1000 / rate;
    double ss = 0, cc = 0, sc = 0, ys = 0, yc = 0;
    const std::size_t from = 200, to = s.samples.size() - 200;
    for (std::size_t n = from; n < to; ++n) {
        const double y = s.samples[n] / 2147483648.0, sn = std::sin(w * n), cs = std::cos(w * n);
        ss += sn * sn, cc += cs * cs, sc += sn * cs, ys += y * sn, yc += y * cs;
    }
    const double det = ss * cc - sc * sc;
    const double a = (ys * cc - yc * sc) / det, b = (yc * ss - ys * sc) / det;
    double signal = 0, error = 0;
    for (std::size_t n = from; n < to; ++n) {
        const double y = s.samples[n] / 2147483648.0;
        const double model = a * std::sin(w * n) + b * std::cos(w * n);
        signal += model * model;
        error += (y - model) * (y - model);
    }
    EXPECT_NEAR(std::hypot(a, b), 0.25, 0.005);
    EXPECT_GT(10 * std::log10(signal / error), 60.0) << "dB against a 1 kHz tone";
    unlink(source.c_str());
    unlink(sent.c_str());
    unlink(wav.c_str());
}

// A gigabyte of input (a sparse file: it costs no disk) is streamed, not read
// whole: the simulator's memory stays far below the file's size.
TEST(Sim, AHugeInputKeepsTheSimulatorsMemoryFlat) {
    const std::string big = scratch("big.wav");
    constexpr std::uint32_t kBytes = 1u << 30;
    {
        const std::string header = wav16_header(4000, kBytes);
        const int fd = open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, header.data(), header.size()), 44);
        ASSERT_EQ(ftruncate(fd, 44 + static_cast<off_t>(kBytes)), 0);
        close(fd);
    }
    const Result r = run(sim({"--input", big}) + Words{"true"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_LT(r.max_rss_kib, (kBytes / 1024) / 4) << "KiB";
    unlink(big.c_str());
}

// A FIFO fed a WAV as a stream (its data length unknown) plays as a file does.
TEST(Sim, AFifoPlaysAsAStream) {
    const std::string fifo = scratch("input.fifo"), sent = scratch("fifo-sent.wav"),
                      wav = scratch("fifo.wav");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::thread feeder([&] {
        const int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return;
        const std::string header = wav16_header(4000, 0xffffffff);  // length unknown
        bool ok = write(fd, header.data(), header.size()) == 44;
        for (int i = 0; ok && i < 4000 * 8; ++i) {
            const auto v = static_cast<std::int16_t>(
                std::lround(8192 * std::sin(2 * M_PI * 200 * i / 4000.0)));
            ok = write(fd, &v, 2) == 2;
        }
        close(fd);
    });
    const Result r =
        run(sim({"--input", fifo, "--record-sent", sent}) + record({"-q", "-d", "1", wav}));
    feeder.join();
    EXPECT_EQ(r.status, 0) << r.err;
    const Wav w = read_wav(wav);
    ASSERT_EQ(w.samples.size(), 16000u);
    EXPECT_NEAR(dominant_frequency(w.samples, 4000, 8000, 16000), 200.0, 4.0);
    EXPECT_GT(read_wav(sent).samples.size(), 3000u);
    unlink(fifo.c_str());
    unlink(sent.c_str());
    unlink(wav.c_str());
}

TEST(Sim, SaysWhenNoProgramOpenedTheBus) {
    const Result r = run(sim({}) + Words{"true"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("orvane-sim: bus: not opened;"), std::string::npos) << r.err;
}

TEST(Sim, ChecksItsOutputBeforeTheCommandRuns) {
    const std::string marker = scratch("ran");
    const Result r = run(sim({"--record-sent", "/nonexistent/folder/sent.wav"}) +
                         Words{"sh", "-c", "touch " + shell({marker})});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot write /nonexistent/folder/sent.wav"), std::string::npos) << r.err;
    EXPECT_NE(access(marker.c_str(), F_OK), 0) << "the command ran";
}

// A signal mask line of /proc/PID/status ("SigIgn:\t0000000000001000"), for
// the standard signals 1 to 31; the C library keeps two of the real-time
// ones to itself.
unsigned long standard_signals(const std::string& status, const std::string& field) {
    const std::size_t at = status.find(field + ":\t");
    if (at == std::string::npos) return ~0ul;
    return std::stoul(status.substr(at + field.size() + 2, 16), nullptr, 16) & 0x7ffffffful;
}

// Started from a shell that ignores SIGPIPE and SIGUSR1, the simulator still
// starts its command with default dispositions and an empty mask.
TEST(Sim, StartsItsCommandWithCleanSignals) {
    const Result r =
        sh("trap '' PIPE USR1; exec " + shell(sim({}) + Words{"cat", "/proc/self/status"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(standard_signals(r.out, "SigIgn"), 0ul) << r.out;
    EXPECT_EQ(standard_signals(r.out, "SigBlk"), 0ul) << r.out;
}

// The command is told when the peripheral began sampling, on its own clock:
// after the simulator started and before the command ran; never a value it
// inherited.
TEST(Sim, TellsItsCommandWhenSamplingBegan) {
    const long long before = monotonic_ns();
    const Result r = run(Words{"env", "ORVANE_SIM_SAMPLING_START_NS=1"} + sim({}) +
                         Words{"sh", "-c", "echo $ORVANE_SIM_SAMPLING_START_NS"});
    const long long after = monotonic_ns();
    ASSERT_EQ(r.status, 0) << r.err;
    const long long start = std::stoll(r.out);
    EXPECT_GT(start, before) << r.out;
    EXPECT_LT(start, after) << r.out;
}

TEST(Sim, PassesOnTheCommandsExitStatus) {
    EXPECT_EQ(run(sim({}) + Words{"sh", "-c", "exit 7"}).status, 7);
    EXPECT_EQ(run(tool(ORVANE_SIM) + Words{"true"}).status, 0);
    EXPECT_EQ(run(sim({}) + Words{"/nonexistent/program"}).status, 127);
    EXPECT_EQ(run(sim({}) + Words{"sh", "-c", "kill -TERM $$"}).status, 128 + SIGTERM);
}

// The sent record must not overwrite the input it records, however the two
// are spelled; the input is left as it was and the command never runs.
TEST(Sim, RefusesToRecordOverItsInput) {
    const std::string dir = scratch("same");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    const std::string take = dir + "/take.wav", link = dir + "/link.wav";
    write_tone(take, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 4000, 200, 0.25, 1);
    ASSERT_EQ(::link(take.c_str(), link.c_str()), 0);
    const std::string before = slurp(take);
    for (const std::string& other : {take, dir + "/./take.wav", link}) {
        const std::string marker = dir + "/ran";
        const Result r = run(sim({"--input", take, "--record-sent", other}) +
                             Words{"sh", "-c", "touch " + shell({marker})});
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find("--record-sent names the --input file"), std::string::npos) << r.err;
        EXPECT_NE(access(marker.c_str(), F_OK), 0) << "the command ran";
        EXPECT_EQ(slurp(take), before) << other;
    }
    sh("rm -rf " + shell({dir}));
}

// NaN in a float input plays as silence: neither full negative scale nor
// anything else a cast of NaN would make.
TEST(Sim, PlaysNaNAsSilence) {
    const std::string source = scratch("nan.wav"), sent = scratch("nan-sent.wav");
    SF_INFO info{};
    info.samplerate = 4000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(source.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    std::vector<float> samples(32000, std::nanf(""));
    for (std::size_t i = 2000; i < samples.size(); ++i) samples[i] = 0.25f;
    sf_write_float(f, samples.data(), static_cast<sf_count_t>(samples.size()));
    sf_close(f);
    const Result r = run(sim({"--input", source, "--record-sent", sent}) +
                         record({"-q", "-d", "1", scratch("nan-capture.wav")}));
    ASSERT_EQ(r.status, 0) << r.err;
    const Wav s = read_wav(sent);
    ASSERT_GE(s.samples.size(), 4000u);
    for (std::size_t i = 0; i < 2000; ++i) ASSERT_EQ(s.samples[i], 0) << "sample " << i;
    EXPECT_EQ(s.samples[3000], 536870912);  // 0.25 of full scale: the file's level
    unlink(source.c_str());
    unlink(sent.c_str());
    unlink(scratch("nan-capture.wav").c_str());
}

class UsageError : public testing::TestWithParam<Words> {};

TEST_P(UsageError, GetsAOneLineMessageAndTheUsage) {
    expect_usage_error("orvane-sim", ORVANE_SIM, GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Errors, UsageError,
    testing::Values(Words{}, Words{"--rate", "fast", "true"}, Words{"--rate"},
                    Words{"--frames=0", "true"}, Words{"--frames", "2001", "true"},
                    Words{"--bogus", "true"}, Words{"--input", "x.wav", "--tone", "440", "true"},
                    Words{"--input", "", "true"}, Words{"--record-sent=", "true"}));

TEST(Sim, HelpAndVersionBeginWithUsageAndTheLibrarysVersion) {
    expect_help_and_version("orvane-sim", ORVANE_SIM);
}

}  // namespace
