// SPDX-License-Identifier: MIT
// The ALSA plugin under the programs that use it, each under orvane-sim with
// the plugin of this build: arecord (read/write and mmap, through plug: at
// the common rates, from a 4 kHz and a 40 kHz peripheral), GStreamer's
// alsasrc, ffmpeg and a PipeWire source node with WirePlumber. Each
// recording is judged against what the peripheral sent (--record-sent), at
// one alignment, window by window: a sample lost, repeated or made up
// anywhere shows. One process at a time captures; an overrun is told with a
// real length.
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>

#include "follows.h"
#include "stream_match.h"
#include "tool_run.h"

namespace {

using namespace tools;

// alsa-lib's configuration with pcm.orvane of this build; `fast`: at 160000;
// `extra`: one more file read after them.
Words alsa_env(bool fast, const std::string& extra = "") {
    std::string path = "ALSA_CONFIG_PATH=" ORVANE_ALSA_CONFIG;
    if (fast) path += ":" ORVANE_ALSA_FAST_CONFIG;
    if (!extra.empty()) path += ":" + extra;
    return Words{"env", path};
}

// The judge itself: a copy at four times the rate follows; the same copy
// with one delivery taken out, or a stretch played twice, does not, with
// or without the drift a converter is allowed.
TEST(StreamMatch, SeesALostDeliveryAndARepeatedStretch) {
    std::vector<double> ref(12000), up;
    for (std::size_t n = 0; n < ref.size(); ++n) ref[n] = match::voice_like(static_cast<long>(n));
    for (std::size_t j = 0; j + 4 < 4 * ref.size(); ++j) up.push_back(match::at(ref, j / 4.0));
    for (const double drift : {0.0, 0.25}) {
        EXPECT_TRUE(match::follow(ref, 4000, up, 16000, 30.0, 0.3, 2.0, drift).all());
        std::vector<double> lost = up, repeated = up;
        lost.erase(lost.begin() + 20000, lost.begin() + 20160);
        repeated.insert(repeated.begin() + 20000, up.begin() + 19900, up.begin() + 20000);
        EXPECT_FALSE(match::follow(ref, 4000, lost, 16000, 30.0, 0.3, 2.0, drift).all());
        EXPECT_FALSE(match::follow(ref, 4000, repeated, 16000, 30.0, 0.3, 2.0, drift).all());
    }
}

// Where the peripheral dropped samples, the signal jumps and the library
// carries the last slope on: the window over the jump is left out when the
// judge is told of the drop, and a delivery lost after it still shows.
TEST(StreamMatch, LeavesOutTheWindowOverADropAndNoMore) {
    std::vector<std::int32_t> input(20000), sent;
    for (std::size_t n = 0; n < input.size(); ++n) {
        input[n] =
            static_cast<std::int32_t>(match::voice_like(static_cast<long>(n)) * 2147483648.0);
    }
    sent.assign(input.begin(), input.begin() + 6000);
    sent.insert(sent.end(), input.begin() + 9000, input.end());
    const std::vector<std::size_t> dropped = match::drops(input, sent);
    ASSERT_EQ(dropped, std::vector<std::size_t>{6000});
    const std::vector<double> ref = match::channel(sent, 1, 0, 2147483648.0);
    std::vector<double> up;
    for (std::size_t j = 0; j + 4 < 4 * ref.size(); ++j) {
        const std::size_t i = j / 4;
        up.push_back(i + 1 == 6000 ? ref[i] + (ref[i] - ref[i - 1]) * static_cast<double>(j % 4) / 4
                                   : match::at(ref, j / 4.0));
    }
    const match::Follow told =
        match::follow(ref, 4000, up, 16000, 30.0, 0.3, 2.0, 0, 0.05, dropped);
    EXPECT_TRUE(told.all()) << told.describe();
    EXPECT_GE(told.at_drops, 1u);
    EXPECT_LE(told.at_drops, 2u);  // the windows that meet at the drop
    EXPECT_FALSE(match::follow(ref, 4000, up, 16000, 30.0, 0.3, 2.0).all());
    std::vector<double> lost = up;
    lost.erase(lost.begin() + 40000, lost.begin() + 40160);
    EXPECT_FALSE(match::follow(ref, 4000, lost, 16000, 30.0, 0.3, 2.0, 0, 0.05, dropped).all());
    // A recording that begins just before the drop, its first window over
    // it, is aligned where it began.
    const std::vector<double> early(up.begin() + 18900, up.end());
    const match::Follow begun =
        match::follow(ref, 4000, early, 16000, 30.0, 0.3, 6.0, 0, 0.05, dropped);
    EXPECT_TRUE(begun.all()) << begun.describe();
    EXPECT_NEAR(begun.offset, 18900 / 4.0, 0.1);
}

// A signal that repeats exactly fits one period on as well as where the
// recording began, give or take a float's rounding; there the recording's
// end runs past what was sent. The judge takes the lag the whole
// recording follows, though a later one fits its first half second better
// by a hair.
TEST(StreamMatch, TakesTheLagTheWholeRecordingFollowsOfExactRepeats) {
    const std::size_t period = 2500, start = 1000;
    std::vector<double> ref(40000), up;
    for (std::size_t n = 0; n < ref.size(); ++n) {
        ref[n] = match::voice_like(static_cast<long>(n % period));
    }
    for (std::size_t j = 4 * start; j + 4 < 4 * ref.size(); ++j)
        up.push_back(match::at(ref, j / 4.0));
    // Where the recording began, the reference is off by a rounding.
    for (std::size_t n = 0; n < start + period; ++n) ref[n] += 1e-9;
    const match::Follow f = match::follow(ref, 4000, up, 16000, 30.0, 0.3, 2.0);
    EXPECT_TRUE(f.all()) << f.describe();
}

// How arecord is asked to record.
struct Arecord {
    const char* device = "orvane";
    const char* format = "S32_LE";
    int rate = 16000;
    int channels = 1;
    bool mmap = false;
    bool fast = false;  // pcm.orvane at 160000 (a 40 kHz peripheral)
    bool quiet = true;
};

Words arecord(const Arecord& a, const std::string& seconds, const std::string& out) {
    Words w = alsa_env(a.fast) + Words{"arecord", "-D", a.device};
    if (a.quiet) w.push_back("-q");
    if (a.mmap) w.push_back("-M");
    return w + Words{"-f", a.format, "-r", std::to_string(a.rate), "-c", std::to_string(a.channels),
                     "-d", seconds,  out};
}

struct Client {
    const char* name;
    int peripheral_rate;  // 4000: pcm.orvane's 16000; 40000: its 160000 (others: the
                          // command says)
    int rate;             // what the client records at
    int channels;
    // arecord's device, format and access; or, with device null, another
    // client's command.
    const char* device;
    const char* format;
    bool mmap;
    Words (*command)(const std::string& out);
};

void PrintTo(const Client& c, std::ostream* os) {
    *os << c.name;
}

Words client_command(const Client& c, const std::string& out) {
    if (c.device == nullptr) return c.command(out);
    Arecord a;
    a.device = c.device;
    a.format = c.format;
    a.rate = c.rate;
    a.channels = c.channels;
    a.mmap = c.mmap;
    a.fast = c.peripheral_rate == 40000;
    return arecord(a, "3", out);
}

class AlsaClient : public testing::TestWithParam<Client> {};

TEST_P(AlsaClient, RecordsWhatThePeripheralSent) {
    const Client& c = GetParam();
    const std::string input = voice_input(c.peripheral_rate), sent = scratch("sent.wav"),
                      out = scratch("client.wav");
    const Result r = run(sim({"--rate", std::to_string(c.peripheral_rate), "--input", input,
                              "--record-sent", sent}) +
                         client_command(c, out));
    ASSERT_EQ(r.status, 0) << r.err;
    expect_follows(out, sent, c.peripheral_rate, c.rate, c.channels);
    unlink(input.c_str());
    unlink(sent.c_str());
    unlink(out.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Table, AlsaClient,
    testing::Values(
        Client{"Arecord", 4000, 16000, 1, "orvane", "S32_LE", false, nullptr},
        Client{"ArecordMmap", 4000, 16000, 1, "orvane", "S32_LE", true, nullptr},
        // The README's example.
        Client{"ArecordPlug48kStereo", 4000, 48000, 2, "plug:orvane", "S16_LE", false, nullptr},
        Client{"ArecordPlug8k", 4000, 8000, 1, "plug:orvane", "S16_LE", false, nullptr},
        // The README's 40 kHz peripheral.
        Client{"ArecordPlugMmap48kFrom40kHz", 40000, 48000, 2, "plug:orvane", "S16_LE", true,
               nullptr},
        Client{"ArecordPlug44kFrom40kHz", 40000, 44100, 1, "plug:orvane", "S32_LE", false, nullptr},
        Client{"GStreamerAlsasrcPlug48k", 4000, 48000, 1, nullptr, nullptr, false,
               [](const std::string& o) {
                   return alsa_env(false) + Words{"gst-launch-1.0",
                                                  "-q",
                                                  "alsasrc",
                                                  "device=plug:orvane",
                                                  "num-buffers=300",
                                                  "!",
                                                  "audio/x-raw,format=S16LE,rate=48000,channels=1",
                                                  "!",
                                                  "wavenc",
                                                  "!",
                                                  "filesink",
                                                  "location=" + o};
               }},
        Client{"Ffmpeg", 4000, 16000, 1, nullptr, nullptr, false,
               [](const std::string& o) {
                   return alsa_env(false) +
                          Words{"ffmpeg",    "-nostdin", "-loglevel", "error",        "-f",
                                "alsa",      "-c:a",     "pcm_s32le", "-sample_rate", "16000",
                                "-channels", "1",        "-i",        "orvane",       "-t",
                                "3",         "-c:a",     "pcm_s32le", "-y",           o};
               }},
        // The README's rec recipe.
        Client{"SoxRec", 4000, 16000, 1, nullptr, nullptr, false,
               [](const std::string& o) {
                   return alsa_env(false) + Words{"env",
                                                  "AUDIODRIVER=alsa",
                                                  "AUDIODEV=plug:orvane",
                                                  "rec",
                                                  "-q",
                                                  "-r",
                                                  "16000",
                                                  "-c",
                                                  "1",
                                                  o,
                                                  "trim",
                                                  "0",
                                                  "3"};
               }},
        // JACK at a 10 ms period, one period a wake-up.
        Client{"JackdTenMillisecondPeriod", 4000, 16000, 1, nullptr, nullptr, false,
               [](const std::string& o) {
                   return alsa_env(false) + Words{"sh", ORVANE_JACK_RECORD, "16000", "160", o, "3"};
               }},
        // The same from a 10 kHz peripheral (rate 40000: 400 frames a
        // period) and from a 40 kHz one, whose first seconds drain what it
        // held before capture started (1600 frames a period against
        // deliveries of up to 4000).
        Client{"JackdTenMillisecondPeriodFrom10kHz", 10000, 40000, 1, nullptr, nullptr, false,
               [](const std::string& o) {
                   return alsa_env(false, ORVANE_ALSA_40K_CONFIG) +
                          Words{"sh", ORVANE_JACK_RECORD, "40000", "400", o, "3"};
               }},
        Client{"JackdTenMillisecondPeriodFrom40kHz", 40000, 160000, 1, nullptr, nullptr, false,
               [](const std::string& o) {
                   return alsa_env(true) +
                          Words{"sh", ORVANE_JACK_RECORD, "160000", "1600", o, "3"};
               }},
        // JACK's usual periods at 16 kHz, two and three of them a buffer:
        // 32 ms to 192 ms.
        Client{"JackdPeriod256x2", 4000, 16000, 1, nullptr, nullptr, false,
               [](const std::string& o) {
                   return alsa_env(false) +
                          Words{"sh", ORVANE_JACK_RECORD, "16000", "256", o, "3", "2"};
               }},
        Client{"JackdPeriod512x2", 4000, 16000, 1, nullptr, nullptr, false,
               [](const std::string& o) {
                   return alsa_env(false) +
                          Words{"sh", ORVANE_JACK_RECORD, "16000", "512", o, "3", "2"};
               }},
        Client{"JackdPeriod1024x3", 4000, 16000, 1, nullptr, nullptr, false,
               [](const std::string& o) {
                   return alsa_env(false) +
                          Words{"sh", ORVANE_JACK_RECORD, "16000", "1024", o, "3", "3"};
               }},
        // PulseAudio's own daemon, its ALSA source with its defaults.
        Client{"PulseAudio", 4000, 16000, 1, nullptr, nullptr, false,
               [](const std::string& o) {
                   return alsa_env(false) +
                          Words{"sh", ORVANE_PULSEAUDIO_RECORD, ORVANE_PULSEAUDIO_ROOT, "16000", o,
                                "3"};
               }},
        // A PipeWire source node with PipeWire's defaults (mmap on), the
        // snippet the package ships, and WirePlumber.
        Client{"PipeWire", 4000, 16000, 1, nullptr, nullptr, false,
               [](const std::string& o) {
                   return alsa_env(false) +
                          Words{"dbus-run-session",      "--",    "sh", ORVANE_PIPEWIRE_RECORD,
                                ORVANE_PIPEWIRE_SNIPPET, "16000", o,    "3"};
               }}),
    [](const testing::TestParamInfo<Client>& info) { return std::string(info.param.name); });

// PipeWire's estimate of the node's rate against its own clock, from the
// "rate:" of each timing line its ALSA node logs, with the line's time in
// seconds (PipeWire 0.3 stamps seconds, 1.x the time of day).
struct RateEstimate {
    double at, rate;
};

std::vector<RateEstimate> rate_estimates(const std::string& log) {
    std::vector<RateEstimate> estimates;
    static const std::regex line(
        R"(\[[A-Z]\]\[ *(?:([0-9]+):([0-9]+):)?([0-9.]+)\].*update_time.* rate:([0-9.]+) )");
    std::istringstream in(slurp(log));
    std::smatch m;
    for (std::string l; std::getline(in, l);) {
        if (!std::regex_search(l, m, line)) continue;
        double at = std::stod(m[3]);
        if (m[1].matched) at += 3600.0 * std::stod(m[1]) + 60.0 * std::stod(m[2]);
        estimates.push_back({at, std::stod(m[4])});
    }
    return estimates;
}

// The daemon's major version, from "pipewire --version".
int pipewire_major() {
    const Result r = run(Words{"pipewire", "--version"});
    std::smatch m;
    return std::regex_search(r.out, m, std::regex("libpipewire ([0-9]+)\\.")) ? std::stoi(m[1])
                                                                              : -1;
}

// Five minutes of PipeWire with its defaults and the shipped snippet (which
// keeps the graph's quantum while the node records): a low-latency client
// joins after 100 s and leaves after 60 more, and the first recording
// follows what was sent throughout, nothing lost at the join or the leave.
// From PipeWire 1.0 on, its estimate of the node's rate stays within 0.5 %
// of the nominal rate after the first 10 s and does not drift (its mean
// over the last 100 s within 0.05 % of that over the 100 s before).
// PipeWire 0.3 (Debian 12) wakes its capture timer early and counts only
// the frames it finds beyond its target as an error, so its estimate can
// only climb, whatever the device: the test shows it.
TEST(AlsaClientsLong, PipeWireFollowsTheNodeAndAJoiningClientCostsNothing) {
    const int seconds = 300, join_at = 100, join_for = 60;
    const std::string input = voice_input(4000, seconds + 60), sent = scratch("sent.wav"),
                      out = scratch("pipewire.wav"), log = scratch("pipewire.log");
    const Result r = run(sim({"--input", input, "--record-sent", sent}) + alsa_env(false) +
                         Words{"dbus-run-session", "--", "sh", ORVANE_PIPEWIRE_RECORD,
                               ORVANE_PIPEWIRE_SNIPPET, "16000", out, std::to_string(seconds),
                               std::to_string(join_at), std::to_string(join_for), log});
    ASSERT_EQ(r.status, 0) << r.err;
    expect_follows(out, sent, 4000, 16000, 1);

    const std::vector<RateEstimate> all = rate_estimates(log);
    ASSERT_GT(all.size(), static_cast<std::size_t>(seconds / 6)) << slurp(log);
    const double start = all.front().at;
    double low = 2, high = 0, sum[3] = {0, 0, 0};
    int count[3] = {0, 0, 0};
    for (const RateEstimate& e : all) {
        const double t = e.at - start;
        if (t < 10) continue;
        low = std::min(low, e.rate);
        high = std::max(high, e.rate);
        const int third = t < 100 ? 0 : t < 200 ? 1 : 2;
        sum[third] += e.rate;
        ++count[third];
    }
    const double middle = sum[1] / std::max(count[1], 1), last = sum[2] / std::max(count[2], 1);
    std::cout << "PipeWire's rate estimate after 10 s: " << low << " to " << high
              << "; mean of the middle third " << middle << ", of the last " << last << "\n";
    ASSERT_GT(count[1], 5);
    ASSERT_GT(count[2], 5);
    if (pipewire_major() < 1) {
        std::cout << "PipeWire 0.3: the estimate is shown, not judged\n";
    } else {
        EXPECT_GT(low, 0.995);
        EXPECT_LT(high, 1.005);
        EXPECT_NEAR(last, middle, 0.0005);
    }
    for (const std::string& f : {input, sent, out, log}) unlink(f.c_str());
}

// The same from a 40 kHz peripheral (the graph at 160 kHz), over a minute:
// a low-latency client at 48 kHz joins after 20 s and leaves after 20 more,
// and the first recording loses nothing.
TEST(AlsaClientsLong, PipeWireAt160kHzLosesNothingWhenAClientJoins) {
    const int seconds = 60;
    const std::string input = voice_input(40000, seconds + 30), sent = scratch("sent.wav"),
                      out = scratch("pipewire.wav");
    const Result r =
        run(sim({"--rate", "40000", "--input", input, "--record-sent", sent}) + alsa_env(true) +
            Words{"dbus-run-session", "--", "sh", ORVANE_PIPEWIRE_RECORD, ORVANE_PIPEWIRE_SNIPPET,
                  "160000", out, std::to_string(seconds), "20", "20"});
    ASSERT_EQ(r.status, 0) << r.err;
    expect_follows(out, sent, 40000, 160000, 1);
    for (const std::string& f : {input, sent, out}) unlink(f.c_str());
}

// zita-a2j bridges the PCM into a JACK server that runs on a clock of its
// own, as JACK users add a second card: with JACK's usual period and three
// of them, it opens the device and what it records follows what was sent,
// through its resampler's slow drift between the two clocks, from the
// moment it has locked onto them (silence before, some 0.5 s).
// Three periods of 10 ms leave no room for a host too busy to run the bridge
// for 30 ms, and a CI host building beside it is: as JACK users run it, the
// whole chain (the simulated board, the library, zita-a2j, jackd) runs in
// real time where it may, as root.
TEST(AlsaClients, ZitaA2jBridgesItIntoJack) {
    const std::string input = voice_input(4000), sent = scratch("sent.wav"),
                      out = scratch("zita.wav");
    const Words realtime = geteuid() == 0 ? Words{"chrt", "--rr", "10"} : Words{};
    const Result r =
        run(realtime + sim({"--input", input, "--record-sent", sent}) + alsa_env(false) +
            Words{"sh", ORVANE_ZITA_RECORD, "16000", "160", "3", out, "4"});
    ASSERT_EQ(r.status, 0) << r.err;
    expect_follows(out, sent, 4000, 16000, 1, 0.25, 1.0);
    for (const std::string& f : {input, sent, out}) unlink(f.c_str());
}

// A PipeWire recording is one run of what was sent, judged at one lag from
// its first sample to its last: at 16 and 160 kHz, with the node opened at
// the daemon's start and later, when the peripheral has held a full
// backlog meanwhile and dropped what it sampled beyond it. The recording
// mostly begins after the backlog; where it holds the drop, the signal
// jumps there, and the window over the jump is left out.
struct PipeWireTake {
    const char* name;
    int peripheral_rate, rate;
    int start_after;  // seconds after the node appeared
};

void PrintTo(const PipeWireTake& t, std::ostream* os) {
    *os << t.name;
}

class PipeWireRecording : public testing::TestWithParam<PipeWireTake> {};

TEST_P(PipeWireRecording, IsOneRunOfWhatWasSent) {
    const PipeWireTake& t = GetParam();
    const int seconds = 8;
    const std::string input = voice_input(t.peripheral_rate, seconds + t.start_after + 20),
                      sent = scratch("sent.wav"), out = scratch("pipewire.wav");
    const Result r =
        run(sim({"--rate", std::to_string(t.peripheral_rate), "--input", input, "--record-sent",
                 sent}) +
            alsa_env(t.rate == 160000) +
            Words{"env", "PW_START_AFTER=" + std::to_string(t.start_after), "dbus-run-session",
                  "--", "sh", ORVANE_PIPEWIRE_RECORD, ORVANE_PIPEWIRE_SNIPPET,
                  std::to_string(t.rate), out, std::to_string(seconds)});
    ASSERT_EQ(r.status, 0) << r.err;
    expect_follows(out, sent, t.peripheral_rate, t.rate, 1, -1, 0.3, input);
    for (const std::string& f : {input, sent, out}) unlink(f.c_str());
}

INSTANTIATE_TEST_SUITE_P(Table, PipeWireRecording,
                         testing::Values(PipeWireTake{"At16kOpenedAtTheStart", 4000, 16000, 0},
                                         PipeWireTake{"At160kOpenedAtTheStart", 40000, 160000, 0},
                                         PipeWireTake{"At16kOpenedLater", 4000, 16000, 5},
                                         PipeWireTake{"At160kOpenedLater", 40000, 160000, 3}),
                         [](const testing::TestParamInfo<PipeWireTake>& info) {
                             return std::string(info.param.name);
                         });

// One process at a time captures from the device, whoever it is: the plugin
// (arecord) or the library itself (orvane-record). A second one is refused
// with EBUSY and a line that says why, the first records on, whole, and the
// bus sees no fault.
enum class Capturer { Arecord, Recorder };

struct Pair {
    const char* name;
    Capturer first, second;
};

void PrintTo(const Pair& p, std::ostream* os) {
    *os << p.name;
}

class OneCapturer : public testing::TestWithParam<Pair> {};

Words capturer(Capturer c, const std::string& seconds, const std::string& out) {
    return c == Capturer::Arecord ? arecord({}, seconds, out) : record({"-q", "-d", seconds, out});
}

TEST_P(OneCapturer, ASecondProcessIsRefusedAndTheFirstRecordsOn) {
    const Pair& p = GetParam();
    const std::string input = voice_input(4000), sent = scratch("sent.wav"),
                      first = scratch("first.wav"), second = scratch("second.wav");
    const std::string script =
        shell(capturer(p.first, "3", first)) + " & a=$!; n=0; until [ \"$(stat -c %s " +
        shell({first}) + " 2>/dev/null || echo 0)\" -gt 20000 ] || [ $n -gt 300 ]; do " +
        "n=$((n+1)); sleep 0.1; done; " + shell(capturer(p.second, "1", second)) +
        "; echo \"second: $?\" >&2; wait $a";
    const Result r =
        run(sim({"--input", input, "--record-sent", sent}) + Words{"sh", "-c", script});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("second: 1"), std::string::npos) << r.err;
    const std::string says = p.second == Capturer::Arecord ? "orvane: " : "orvane-record: ";
    EXPECT_NE(r.err.find(says + "/dev/spidev0.0 is captured by another process: one process at "
                                "a time may capture from it"),
              std::string::npos)
        << r.err;
    EXPECT_NE((r.out + r.err).find("Device or resource busy"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("chip-select faults 0, protocol faults 0"), std::string::npos) << r.err;
    expect_follows(first, sent, 4000, 16000, 1);
    struct stat st {};
    EXPECT_NE(stat(second.c_str(), &st), 0) << "the refused one wrote " << second;
    for (const std::string& f : {input, sent, first, second}) unlink(f.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Table, OneCapturer,
    testing::Values(Pair{"TwoArecords", Capturer::Arecord, Capturer::Arecord},
                    Pair{"TwoRecorders", Capturer::Recorder, Capturer::Recorder},
                    Pair{"ARecorderBesideArecord", Capturer::Arecord, Capturer::Recorder},
                    Pair{"ArecordBesideARecorder", Capturer::Recorder, Capturer::Arecord}),
    [](const testing::TestParamInfo<Pair>& info) { return std::string(info.param.name); });

// What orvane-probe suggests, pasted as it says: pcm.orvane in a
// configuration file and orvane-record's -r. Both record a 10 kHz
// peripheral at the right speed, judged against what was sent.
TEST(AlsaClients, TheProbesConfigurationRecordsAtTheRightSpeed) {
    const Result p = run(sim({"--rate", "10000"}) + tool(ORVANE_PROBE));
    ASSERT_EQ(p.status, 0) << p.out << p.err;
    const std::size_t begin = p.out.find("pcm.orvane {"), end = p.out.find("}\n", begin);
    ASSERT_NE(end, std::string::npos) << p.out;
    const std::string pasted = scratch("pasted.conf");
    {
        std::ofstream conf(pasted);
        conf << p.out.substr(begin, end + 2 - begin);
    }
    const std::string marker = "orvane-record ";
    const std::size_t line = p.out.rfind(marker);
    ASSERT_NE(line, std::string::npos);
    Words suggested;  // its options, without the file name
    std::istringstream words(p.out.substr(line + marker.size()));
    for (std::string w; words >> w && w != "take.wav";) suggested.push_back(w);

    const std::string input = voice_input(10000), sent = scratch("sent.wav"),
                      by_alsa = scratch("pasted-alsa.wav"), by_recorder = scratch("pasted.wav");
    const Words arecord =
        alsa_env(false, pasted) + Words{"arecord", "-q", "-D", "orvane", "-f", "S32_LE", "-r",
                                        "40000",   "-c", "1",  "-d",     "2",  by_alsa};
    const std::string script =
        shell(arecord) + " && " + shell(record(Words{"-d", "2"} + suggested + Words{by_recorder}));
    const Result r = run(sim({"--rate", "10000", "--input", input, "--record-sent", sent}) +
                         Words{"sh", "-c", script});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
    expect_follows(by_alsa, sent, 10000, 40000, 1);
    expect_follows(by_recorder, sent, 10000, 40000, 1);
    for (const std::string& f : {pasted, input, sent, by_alsa, by_recorder}) unlink(f.c_str());
}

// A peripheral at 10 kHz behind the default rate 16000: the samples come at
// 40,000 a second, labelled 16,000. The plugin says so once, with the rate it
// measured and the line that mends it; at the right rate it says nothing
// (the probe's pasted configuration above records without a warning).
class WrongRate : public testing::TestWithParam<const char*> {};

// A 10 kHz peripheral behind rate 16000, in a recording of 5 s and in one
// of 3 s, which has all its samples after 1.2 s: told once, as soon as it
// is known, with the rate measured (within what a short measure may be off
// by) and the line that mends it.
TEST_P(WrongRate, IsToldOnceWithTheLineThatMendsIt) {
    const std::string out = scratch("wrong-rate.wav");
    const Result r = run(sim({"--rate", "10000"}) + arecord({}, GetParam(), out));
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string told = "orvane: warning: the samples arrive at about ";
    const std::size_t at = r.err.find(told);
    ASSERT_NE(at, std::string::npos) << r.err;
    const double measured = std::atof(r.err.c_str() + at + told.size());
    EXPECT_NEAR(measured / 40000, 1.0, 0.15) << r.err;
    EXPECT_NE(r.err.find("but pcm.orvane says rate 16000: recordings play at the wrong speed; "
                         "put \"rate 40000\" in its configuration"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find(told, at + 1), std::string::npos) << "told twice: " << r.err;
    unlink(out.c_str());
}

INSTANTIATE_TEST_SUITE_P(Seconds, WrongRate, testing::Values("5", "3"));

// A 40 kHz peripheral whose buffer filled before the client came: for its
// first seconds the library delivers faster than the peripheral samples,
// as it drains what it held. That is no wrong rate, and the recording
// follows what was sent (across the place where the full peripheral
// dropped samples, where a recording that begins early holds it).
TEST(AlsaClients, ABacklogDrainedAtTheStartIsNoWrongRate) {
    const std::string input = voice_input(40000), sent = scratch("sent.wav"),
                      out = scratch("late.wav");
    Arecord a;
    a.rate = 160000;
    a.fast = true;
    const Result r = run(sim({"--rate", "40000", "--input", input, "--record-sent", sent}) +
                         Words{"sh", "-c", "sleep 2 && " + shell(arecord(a, "5", out))});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
    expect_follows(out, sent, 40000, 160000, 1, -1, 0.3, input);
    for (const std::string& f : {input, sent, out}) unlink(f.c_str());
}

// arecord with its standard error closed, and a peripheral that announces
// frames too long to hold: the library's warning has no descriptor of the
// node's to land on, so nothing is written to the node, and the bus sees no
// fault.
TEST(AlsaClients, AClosedStandardErrorKeepsTheWarningOffTheBus) {
    const std::string out = scratch("closed-stderr.wav");
    const std::string script = shell(arecord({}, "2", out)) + " 2>&-; echo \"arecord: $?\"";
    const Result r = run(sim({"--bad-length-every", "3"}) + Words{"sh", "-c", script});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("arecord: 0"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.err.find("chip-select faults 0, protocol faults 0"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("bytes written to the node 0"), std::string::npos) << r.err;
    EXPECT_GT(read_wav(out).samples.size(), 16000u);
    unlink(out.c_str());
}

// Processes one after the other each capture the whole of their turn: the
// node is free once the one before has ended, and the line's levels of the
// two never read as a fault.
TEST(AlsaClients, ProcessesOneAfterTheOtherEachCapture) {
    const std::string input = voice_input(4000), sent = scratch("sent.wav"),
                      first = scratch("first.wav"), second = scratch("second.wav");
    const std::string script = shell(capturer(Capturer::Recorder, "2", first)) + " && " +
                               shell(capturer(Capturer::Arecord, "2", second));
    const Result r =
        run(sim({"--input", input, "--record-sent", sent}) + Words{"sh", "-c", script});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("chip-select faults 0, protocol faults 0"), std::string::npos) << r.err;
    expect_follows(first, sent, 4000, 16000, 1);
    expect_follows(second, sent, 4000, 16000, 1);
    for (const std::string& f : {input, sent, first, second}) unlink(f.c_str());
}

// arecord, its output held up, overruns: it says so with a length measured
// on the clock the PCM reports, not the difference of two clocks.
TEST(AlsaClients, AnOverrunIsToldWithARealLength) {
    Arecord loud;
    loud.quiet = false;  // the overrun message
    const Words a = arecord(loud, "5", "-");
    const Result r =
        run(sim({}) + Words{"sh", "-c", shell(a) + " | { sleep 3; cat > /dev/null; }"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::smatch m;
    ASSERT_TRUE(
        std::regex_search(r.err, m, std::regex("overrun!!! \\(at least ([0-9.]+) ms long\\)")))
        << r.err;
    const double ms = std::stod(m[1]);
    EXPECT_GT(ms, 100.0);
    EXPECT_LT(ms, 60000.0);
}

struct Periods {
    const char* name;
    bool fast;          // pcm.orvane at 160000 (a 40 kHz peripheral), else 16000
    int rate;           // what the client records at through plug
    const char* asked;  // arecord's --period-time, microseconds; empty: its default
    bool exact;         // that period is a whole number of frames at both rates
};

void PrintTo(const Periods& p, std::ostream* os) {
    *os << p.name;
}

class PlugPeriods : public testing::TestWithParam<Periods> {};

// A period whose time is a whole number of frames at both rates (10 ms at
// 44.1 and 48 kHz, 20 ms at 22.05 kHz, 40 ms at 11.025 kHz) holds the same
// stretch of time in plug and in the card, so that the conversion keeps
// the rate exactly; any other is rounded to whole frames, as alsa-lib does
// with every card: arecord's own 125 ms at 44.1 kHz is 5512 frames against
// the card's 2000, 90 ppm slow, and never more than a frame a period. Read
// from the setup arecord -v prints, plug with alsa-lib's linear converter.
TEST_P(PlugPeriods, HoldTheSameTimeAsTheCardsPeriod) {
    const Periods& c = GetParam();
    const std::string conf = scratch("linear-plug.conf"), out = scratch("periods.wav");
    {
        std::ofstream f(conf);
        f << "pcm.linear_plug { type plug slave.pcm \"orvane\" rate_converter \"linear\" }\n";
    }
    Words a = alsa_env(c.fast, conf) + Words{"arecord", "-v",     "-D", "linear_plug",
                                             "-f",      "S16_LE", "-r", std::to_string(c.rate),
                                             "-c",      "1",      "-d", "1"};
    if (*c.asked) a.push_back(std::string("--period-time=") + c.asked);
    const Result r = run(sim({"--no-bus-time"}) + a + Words{out});
    ASSERT_EQ(r.status, 0) << r.err;
    std::smatch m;
    // arecord -v prints the setup on standard error.
    const std::regex setup(
        "rate *: ([0-9]+)\n[\\s\\S]*?period_size *: ([0-9]+)\n[\\s\\S]*?Slave: [\\s\\S]*?"
        "rate *: ([0-9]+)\n[\\s\\S]*?period_size *: ([0-9]+)\n");
    ASSERT_TRUE(std::regex_search(r.err, m, setup)) << r.err;
    const long rate = std::stol(m[1]), period = std::stol(m[2]), card_rate = std::stol(m[3]),
               card_period = std::stol(m[4]);
    EXPECT_EQ(rate, c.rate);
    EXPECT_EQ(card_rate, c.fast ? 160000 : 16000);
    if (c.exact) {
        EXPECT_EQ(period * card_rate, card_period * rate)
            << period << " frames at " << rate << " Hz against " << card_period << " at "
            << card_rate;
    } else {
        EXPECT_LE(std::labs(period * card_rate - card_period * rate), card_rate)
            << period << " frames at " << rate << " Hz against " << card_period << " at "
            << card_rate;
    }
    unlink(conf.c_str());
    unlink(out.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Table, PlugPeriods,
    testing::Values(Periods{"At44100", false, 44100, "", false},
                    Periods{"At22050", false, 22050, "", false},
                    Periods{"At48000", false, 48000, "", true},
                    Periods{"At8000", false, 8000, "", true},
                    // arecord's own 125 ms is refused at 11.025 kHz (its
                    // buffer of 5512 frames is none at 16 kHz): a whole one.
                    Periods{"At11025Asked120ms", false, 11025, "120000", true},
                    Periods{"At44100Asked120ms", false, 44100, "120000", true},
                    Periods{"At22050Asked60ms", false, 22050, "60000", true},
                    Periods{"At22050Asked33ms", false, 22050, "33333", false},
                    Periods{"At44100From160000", true, 44100, "", false},
                    Periods{"At44100From160000Asked10ms", true, 44100, "10000", true},
                    Periods{"At22050From160000Asked60ms", true, 22050, "60000", true}),
    [](const testing::TestParamInfo<Periods>& info) { return std::string(info.param.name); });

// One 10 ms poll is still a period of its own, JACK's usual one.
TEST(AlsaClients, ATenMillisecondPeriodIsOffered) {
    const std::string out = scratch("ten-ms.wav");
    const Result r = run(sim({"--no-bus-time"}) + alsa_env(false) +
                         Words{"arecord", "-v", "-D", "orvane", "-f", "S32_LE", "-r", "16000", "-c",
                               "1", "--period-size=160", "--buffer-size=4000", "-d", "1", out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("period_size  : 160\n"), std::string::npos) << r.err;
    unlink(out.c_str());
}

// The shipped Python example `file` (of examples/), which the README shows
// after `marker` as it stands there, less its licence line; copied to
// `dir`/take.py.
void take_example(const std::string& file, const std::string& marker, const std::string& dir) {
    const std::string readme = slurp(ORVANE_README);
    const std::size_t section = readme.find(marker);
    ASSERT_NE(section, std::string::npos) << marker;
    const std::size_t begin = readme.find("```python\n", section);
    const std::size_t end = readme.find("\n```\n", begin);
    ASSERT_NE(end, std::string::npos) << marker;
    const std::string shipped = slurp(std::string(ORVANE_EXAMPLES_DIR) + "/" + file);
    const std::string licence = "# SPDX-License-Identifier: MIT\n";
    ASSERT_EQ(shipped.rfind(licence, 0), 0u) << file;
    EXPECT_EQ(readme.substr(begin + 10, end + 1 - (begin + 10)), shipped.substr(licence.size()))
        << "the README shows " << file << " otherwise";
    std::ofstream script(dir + "/take.py");
    script << shipped;
}

// The Python examples, run under the simulator as shipped and as the README
// shows them:
// the library through ctypes, against this build's library, and PyAudio on
// the sound card. Each take follows what was sent. PyAudio is Debian's, for
// Debian's own interpreter, whichever python3 comes first on PATH.
struct PythonExample {
    const char* name;
    const char* file;
    const char* marker;
    std::string run;  // in the example's folder
};

void PrintTo(const PythonExample& e, std::ostream* os) {
    *os << e.name;
}

class ReadmesPython : public testing::TestWithParam<PythonExample> {};

TEST_P(ReadmesPython, ExampleRecordsWhatWasSent) {
    const PythonExample& e = GetParam();
    const std::string dir = scratch(std::string("python-") + e.name);
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    take_example(e.file, e.marker, dir);
    const std::string input = voice_input(4000), sent = dir + "/sent.wav";
    const Result r = run(sim({"--input", input, "--record-sent", sent}) + alsa_env(false) +
                         Words{"sh", "-c", "cd " + shell({dir}) + " && " + e.run});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    expect_follows(dir + "/take.wav", sent, 4000, 16000, 1);
    for (const std::string& f : {dir + "/take.py", dir + "/take.wav", sent, input})
        unlink(f.c_str());
    rmdir(dir.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Clients, ReadmesPython,
    testing::Values(PythonExample{"Ctypes", "take-ctypes.py", "**From Python**",
                                  "LD_LIBRARY_PATH=" + shell({ORVANE_LIBRARY_DIR}) +
                                      " python3 take.py"},
                    PythonExample{"PyAudio", "take-pyaudio.py", "**Or through PortAudio**",
                                  "/usr/bin/python3 take.py"}),
    [](const testing::TestParamInfo<PythonExample>& info) { return std::string(info.param.name); });

}  // namespace
