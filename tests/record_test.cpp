// SPDX-License-Identifier: MIT
// orvane-record end to end, under orvane-sim: it records what the simulated
// peripheral plays, without its spikes, counts -d exactly at any rate, and
// loses nothing and destroys nothing when the device, the disk, a signal,
// its standard output or the peripheral itself fails it.
#include <dirent.h>

#include "align.h"
#include "tool_run.h"

namespace {

using namespace tools;

TEST(Record, RecordsAToneAtTheStatedRateWithoutItsSpikes) {
    const std::string wav = scratch("tone.wav"), sent = scratch("sent.wav");
    const Result r =
        run(sim({"--tone", "440", "--amplitude", "0.25", "--spikes", "40", "--record-sent", sent}) +
            record({"--duration=2", "--quiet", wav}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("bus: mode 3, 8 bits per word, 3000000 Hz; chip-select faults 0"),
              std::string::npos)
        << r.err;

    const Wav w = read_wav(wav);
    EXPECT_EQ(w.rate, 16000);
    EXPECT_EQ(w.channels, 1);
    // Exactly two seconds of samples, counted from the first delivery.
    ASSERT_EQ(w.samples.size(), 32000u);
    EXPECT_EQ(python_frames(wav), 32000);
    // Every field of the header, which players read as they like.
    EXPECT_EQ(slurp(wav).substr(0, 44), wav_header(16000, 32, 32000 * 4));
    EXPECT_NEAR(dominant_frequency(w.samples, 0, 8000, 16000), 440.0, 4.0);

    // The peripheral sent its spikes; none reaches the recording. Every
    // fourth output sample is a sent sample after the filter: align the two
    // streams, then look at each spike's place.
    const Wav s = read_wav(sent);
    ASSERT_EQ(s.rate, 4000);
    ASSERT_GT(s.samples.size(), 4000u);
    const align::Start found = align::capture_start(s.samples, w.samples, 1000, 2000);
    // The filter leaves a tone's samples near its zero crossings changed
    // (their neighbours' median is far from them): a fifth of them match,
    // where a wrong place matches none.
    EXPECT_GT(found.matches, 100);
    const std::size_t start = found.at;
    int spikes = 0;
    for (std::size_t j = start; j < s.samples.size() && 4 * (j - start) < w.samples.size(); ++j) {
        if (std::llabs(static_cast<long long>(s.samples[j])) < 1900000000) continue;
        ++spikes;
        EXPECT_LT(std::llabs(static_cast<long long>(w.samples[4 * (j - start)])), 700000000)
            << "spike at sent sample " << j;
    }
    EXPECT_GT(spikes, 20);
    unlink(wav.c_str());
    unlink(sent.c_str());
}

TEST(Record, WithoutADeviceFailsWithTheDump) {
    const std::string wav = scratch("none.wav");
    const Result r = run(record({"-D", "/nonexistent/spidev0.0", "-d", "1", wav}));
    EXPECT_EQ(r.status, 1);
    const std::string dump = std::string(
                                 "----------------orvane_dump_last_error-----------------\n"
                                 "- module error: init spi error open fail(5)\n"
                                 "- sys_ error  : ") +
                             std::strerror(ENOENT) + "(2)\n-\n";
    EXPECT_EQ(r.out, dump);
    EXPECT_NE(r.err.find("cannot open /nonexistent/spidev0.0 (No such file or directory): check "
                         "that it exists"),
              std::string::npos)
        << r.err;
    EXPECT_NE(access(wav.c_str(), F_OK), 0);  // nothing created
}

// Each cause gets the hint that explains its code, and nothing is created.
struct InitCause {
    const char* name;
    const char* device;
    const char* cs_gpio;
    const char* says;
};

void PrintTo(const InitCause& c, std::ostream* os) {
    *os << c.name;
}

class RecorderTells : public testing::TestWithParam<InitCause> {};

TEST_P(RecorderTells, WhatToCheckForEachCause) {
    const std::string wav = scratch("cause.wav");
    const Result r = run(sim({}) + record({"-D", GetParam().device, "--cs-gpio", GetParam().cs_gpio,
                                           "-d", "1", wav}));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(GetParam().says), std::string::npos) << r.err;
    EXPECT_NE(access(wav.c_str(), F_OK), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RecorderTells,
    testing::Values(InitCause{"NoNode", "/nonexistent/spidev0.0", "25",
                              "check that it exists (is spidev enabled"},
                    InitCause{"NotSpidev", "/dev/null", "25",
                              "/dev/null refused its bus settings (code 8): check that it is a "
                              "spidev node"},
                    InitCause{"NoSuchLine", "/dev/spidev0.0", "99",
                              "cannot use GPIO line 99 as chip select (code 4)"}),
    [](const testing::TestParamInfo<InitCause>& info) { return std::string(info.param.name); });

// What stands at the output path before the recorder runs.
enum class Before { File, LinkToDevice, Fifo, Directory, DashFile };

struct Untouched {
    const char* name;
    Before before;
    bool device;  // whether the device is there (under the simulator)
};

void PrintTo(const Untouched& u, std::ostream* os) {
    *os << u.name;
}

class RecorderLeaves : public testing::TestWithParam<Untouched> {};

// A recorder that cannot record, or may not write where it is told, leaves
// whatever stood there as it was.
TEST_P(RecorderLeaves, WhatStandsAtTheOutputPathAlone) {
    const Untouched& u = GetParam();
    const std::string dir = scratch("leave");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    std::string path = dir + "/take1.wav";
    switch (u.before) {
        case Before::File:
            std::ofstream(path) << "keep\n";
            break;
        case Before::LinkToDevice:
            ASSERT_EQ(symlink("/dev/null", path.c_str()), 0);
            break;
        case Before::Fifo:
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
            break;
        case Before::Directory:
            ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
            break;
        case Before::DashFile:
            path = dir + "/-";
            std::ofstream(path) << "keep\n";
            break;
    }
    const std::string output = u.before == Before::DashFile ? "-" : path;
    const Words recorder = record({"-q", "-d", "1", output}) +
                           (u.device ? Words{} : Words{"-D", "/nonexistent/spidev0.0"});
    const std::string script = "cd " + shell({dir}) + " && exec " +
                               shell(u.device ? sim({}) + recorder : recorder) + " >/dev/null";
    const Result r = sh(script);
    EXPECT_EQ(r.status, 1) << r.err;
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0) << path << " is gone";
    switch (u.before) {
        case Before::File:
        case Before::DashFile:
            EXPECT_EQ(slurp(path), "keep\n");
            break;
        case Before::LinkToDevice:
            EXPECT_TRUE(S_ISLNK(st.st_mode));
            EXPECT_NE(r.err.find("not a regular file"), std::string::npos) << r.err;
            break;
        case Before::Fifo:
            EXPECT_TRUE(S_ISFIFO(st.st_mode));
            EXPECT_NE(r.err.find("not a regular file"), std::string::npos) << r.err;
            break;
        case Before::Directory:
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            break;
    }
    sh("rm -rf " + shell({dir}));
}

INSTANTIATE_TEST_SUITE_P(
    Table, RecorderLeaves,
    testing::Values(Untouched{"AnExistingFileWhenTheDeviceIsMissing", Before::File, false},
                    Untouched{"ALinkToADeviceNode", Before::LinkToDevice, true},
                    Untouched{"AFifo", Before::Fifo, true},
                    Untouched{"ADirectory", Before::Directory, true},
                    Untouched{"AFileNamedDashWhenTheDeviceIsMissing", Before::DashFile, false}),
    [](const testing::TestParamInfo<Untouched>& info) { return std::string(info.param.name); });

// A full filesystem: a 64 KiB tmpfs in a mount namespace of its own where
// the test may make one, else a file size limit with SIGXFSZ ignored. The
// recorder fails with exit 1 and one line, and the file holds exactly the
// whole samples that reached it, with a header that says so.
TEST(Record, AFullDiskIsAFailureAndTheFileStaysValid) {
    const std::string dir = scratch("full");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    const std::string path = dir + "/take.wav";
    const std::string recorder = shell(record({"-q", "-d", "5", path}));
    const bool tmpfs = sh("unshare -m true").status == 0;
    const std::string script =
        tmpfs ? "unshare -m sh -c 'mount -t tmpfs -o size=64k tmpfs " + dir + " && exec " +
                    shell(sim({})) + " \"$0\" \"$@\"' " + recorder
              : shell(sim({})) + " sh -c 'ulimit -f 128; trap \"\" XFSZ; exec \"$0\" \"$@\"' " +
                    recorder;
    const Result r = sh(script);
    EXPECT_EQ(r.status, 1) << r.err;
    const std::string line = "orvane-record: cannot write " + path + ": ";
    ASSERT_NE(r.err.find(line), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(tmpfs ? std::strerror(ENOSPC) : std::strerror(EFBIG)), std::string::npos)
        << r.err;
    const std::size_t at = r.err.find("it holds ");
    ASSERT_NE(at, std::string::npos) << r.err;
    const long held = std::atol(r.err.c_str() + at + 9);
    if (!tmpfs) {
        // The file is still there to look at (the tmpfs went with its namespace).
        EXPECT_GT(held, 1000);
        EXPECT_EQ(file_size(path), 44 + 4 * held);
        EXPECT_EQ(header_samples(path), held);
        EXPECT_EQ(python_frames(path), held);
        EXPECT_EQ(read_wav(path).samples.size(), static_cast<std::size_t>(held));
    } else {
        EXPECT_GT(held, 10000);  // 64 KiB less the header
        EXPECT_LE(held, 16373);
    }
    sh("rm -rf " + shell({dir}));
}

// The line a failed write leaves tells what the file holds. A raw file under
// a file size limit (SIGXFSZ ignored) holds its whole samples, and the line
// has no word of a header.
TEST(Record, AFullDiskTellsWhatARawFileHolds) {
    const std::string path = scratch("full.raw");
    const Result r =
        run(sim({}) + Words{"sh", "-c", "ulimit -f 128; trap '' XFSZ; exec \"$0\" \"$@\""} +
            record({"-q", "-d", "5", "-t", "raw", path}));
    EXPECT_EQ(r.status, 1) << r.err;
    const std::string line =
        "orvane-record: cannot write " + path + ": " + std::strerror(EFBIG) + "; it holds ";
    const std::size_t at = r.err.find(line);
    ASSERT_NE(at, std::string::npos) << r.err;
    const long held = std::atol(r.err.c_str() + at + line.size());
    EXPECT_GT(held, 1000);
    EXPECT_EQ(file_size(path), 4 * held);  // whole samples, nothing else
    EXPECT_EQ(r.err.find("header"), std::string::npos) << r.err;
}

// A filesystem with no room even for a WAV's header (a one-page tmpfs that a
// file fills, in a mount namespace of its own): the file is left empty, not
// as a header of zeros, and the line says so.
TEST(Record, AFullDiskBeforeTheHeaderLeavesAnEmptyFile) {
    if (sh("unshare -m true").status != 0) GTEST_SKIP() << "needs a mount namespace (root)";
    const std::string dir = scratch("no-room");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    const std::string path = dir + "/take.wav";
    const std::string inside =
        "mount -t tmpfs -o nr_blocks=1 tmpfs " + shell({dir}) + " && head -c 4096 /dev/zero > " +
        shell({dir + "/filler"}) + "; " + shell(sim({}) + record({"-q", "-d", "5", path})) +
        "; rc=$?; stat -c 'left %s bytes' " + shell({path}) + " >&2; exit $rc";
    const Result r = sh("unshare -m sh -c " + shell({inside}));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("orvane-record: cannot write " + path + ": " + std::strerror(ENOSPC) +
                         "; not even its header fitted: the file is left empty"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("left 0 bytes"), std::string::npos) << r.err;
}

// The recorder killed while it records: under the simulator, a shell that
// notes its pid and becomes the recorder.
struct Recording {
    Child child;
    std::string path, pidfile;
    pid_t recorder = -1;
};

Recording start_recording(const std::string& name, const Words& options) {
    Recording rec;
    rec.path = scratch(name);
    rec.pidfile = rec.path + ".pid";
    rec.child = start(sim({}) + Words{"sh", "-c",
                                      "echo $$ > " + shell({rec.pidfile}) + "; exec " +
                                          shell(record(options)) + " " + shell({rec.path})});
    return rec;
}

bool wait_recorded(Recording& rec, long samples) {
    return wait_for([&] {
        if (rec.recorder <= 0) rec.recorder = std::atoi(slurp(rec.pidfile).c_str());
        return rec.recorder > 0 && header_samples(rec.path) >= samples;
    });
}

// Whether process `pid` holds a descriptor whose target ends with `suffix`.
bool holds_descriptor(pid_t pid, const std::string& suffix) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return false;
    bool found = false;
    while (dirent* e = readdir(d)) {
        char target[4096] = {};
        const ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
        const std::string t(target, n > 0 ? static_cast<std::size_t>(n) : 0);
        found = found || (t.size() >= suffix.size() &&
                          t.compare(t.size() - suffix.size(), suffix.size(), suffix) == 0);
    }
    closedir(d);
    return found;
}

// A FIFO put at the output path after the recorder looked at it and before
// the first samples came (the recorder is stopped once it holds the line,
// the FIFO made, the recorder let go on): the final open does not wait for a
// reader, and the recorder refuses what it opened.
TEST(Record, AFifoPutInPlaceLaterIsRefusedWithoutBlocking) {
    const std::string target = scratch("later.fifo");
    ASSERT_EQ(symlink(target.c_str(), scratch("later.wav").c_str()), 0);  // dangling for now
    Recording rec = start_recording("later.wav", {"-q", "-d", "1"});
    ASSERT_TRUE(wait_for([&] {
        if (rec.recorder <= 0) rec.recorder = std::atoi(slurp(rec.pidfile).c_str());
        // The line's value file: opened by orvane_init, after the device.
        return rec.recorder > 0 && holds_descriptor(rec.recorder, "/gpio25/value");
    }));
    ASSERT_EQ(kill(rec.recorder, SIGSTOP), 0);
    ASSERT_EQ(mkfifo(target.c_str(), 0600), 0);
    ASSERT_EQ(kill(rec.recorder, SIGCONT), 0);
    const bool ended = wait_for([&] { return kill(rec.recorder, 0) != 0; }, 10s);
    if (!ended) kill(rec.recorder, SIGKILL);
    EXPECT_TRUE(ended) << "the open of the FIFO blocked";
    const Result r = finish(rec.child);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(rec.path + " is not a regular file: refused"), std::string::npos) << r.err;
    struct stat st {};
    ASSERT_EQ(stat(rec.path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST(Record, AKilledRecordingOpensWithAllButItsLastSecond) {
    Recording rec = start_recording("killed.wav", {"-q"});
    // The header is brought up to date every second: once it says 1.5 s,
    // the recorder has run for about 2 s.
    ASSERT_TRUE(wait_recorded(rec, 24000));
    ASSERT_EQ(kill(rec.recorder, SIGKILL), 0);
    const Result r = finish(rec.child);
    EXPECT_EQ(r.status, 128 + SIGKILL) << r.err;
    EXPECT_GE(python_frames(rec.path), 16000);
    const Wav w = read_wav(rec.path);
    EXPECT_EQ(w.rate, 16000);
    EXPECT_GE(w.samples.size(), 16000u);
    unlink(rec.path.c_str());
    unlink(rec.pidfile.c_str());
}

TEST(Record, SighupEndsARecordingLikeSigint) {
    Recording rec = start_recording("hangup.wav", {"-q", "--"});
    ASSERT_TRUE(wait_recorded(rec, 8000));
    ASSERT_EQ(kill(rec.recorder, SIGHUP), 0);
    const Result r = finish(rec.child);
    EXPECT_EQ(r.status, 0) << r.err;
    const long held = header_samples(rec.path);
    EXPECT_GE(held, 8000);
    EXPECT_EQ(file_size(rec.path), 44 + 4 * held);
    EXPECT_EQ(python_frames(rec.path), held);
    unlink(rec.path.c_str());
    unlink(rec.pidfile.c_str());
}

// The peripheral announces a frame too long at every fifth poll, so the
// library writes its warning all through the recording.
const Words kWarnings = {"--bad-length-every", "5"};
const std::string kWarning = "WARNING: rxdatabytesize(8004) > voiceBufSize";

TEST(Record, WithStandardOutputClosedTheAudioStaysInTheFile) {
    const std::string path = scratch("closed.wav");
    const Result r = sh("exec " + shell(sim(kWarnings) + record({"-q", "-d", "1", path})) + " >&-");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(file_size(path), 44 + 4 * 16000);
    EXPECT_EQ(python_frames(path), 16000);
    EXPECT_EQ(slurp(path).find("WARNING"), std::string::npos);
    unlink(path.c_str());
}

TEST(Record, WithStandardOutputAClosedPipeTheRecorderLives) {
    const std::string path = scratch("pipe.wav"), status = scratch("pipe.status");
    const Result r = sh("{ " + shell(sim(kWarnings) + record({"-q", "-d", "1", path})) +
                        "; echo $? > " + shell({status}) + "; } | true");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(std::atoi(slurp(status).c_str()), 0) << r.err;
    EXPECT_EQ(python_frames(path), 16000);
    unlink(path.c_str());
    unlink(status.c_str());
}

struct Stream {
    const char* name;
    Words options;
    std::size_t bytes;  // on standard output
    bool wav;
};

void PrintTo(const Stream& s, std::ostream* os) {
    *os << s.name;
}

class ToStandardOutput : public testing::TestWithParam<Stream> {};

// "-" streams the audio into a pipe; the library's text goes to standard
// error and never into the audio.
TEST_P(ToStandardOutput, StreamsTheAudioIntoAPipe) {
    const std::string path = scratch("stream.out");
    const Result r = sh(shell(sim(kWarnings) + record(GetParam().options + Words{"-q", "-"})) +
                        " | cat > " + shell({path}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(static_cast<std::size_t>(file_size(path)), GetParam().bytes);
    EXPECT_NE(r.err.find(kWarning), std::string::npos) << r.err;
    EXPECT_EQ(slurp(path).find("WARNING"), std::string::npos);
    EXPECT_EQ(read_wav(path).samples.size(), GetParam().wav ? 16000u : 0u);
    unlink(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Table, ToStandardOutput,
                         testing::Values(Stream{"Wav", {"-d", "1"}, 44 + 4 * 16000, true},
                                         Stream{"Raw", {"-d", "1", "-t", "raw"}, 4 * 16000, false}),
                         [](const testing::TestParamInfo<Stream>& info) {
                             return std::string(info.param.name);
                         });

TEST(Record, AStreamWithItsReaderGoneEndsWithAMessage) {
    const std::string status = scratch("gone.status");
    const Result r = sh("{ " + shell(sim({}) + record({"-q", "-"})) + "; echo $? > " +
                        shell({status}) + "; } | head -c 1000 > /dev/null");
    EXPECT_EQ(std::atoi(slurp(status).c_str()), 1) << r.err;
    EXPECT_NE(r.err.find("orvane-record: standard output was closed"), std::string::npos) << r.err;
    unlink(status.c_str());
}

struct Stated {
    const char* name;
    const char* rate;  // --rate; the samples arrive at 16000 a second
    bool told;         // more than 5 % off: a warning
};

void PrintTo(const Stated& s, std::ostream* os) {
    *os << s.name;
}

class RateWarning : public testing::TestWithParam<Stated> {};

// The warning's threshold: 5 % either side of the rate the samples come at.
// A slowed build (sanitizers, valgrind, emulation) delays polls at will, and
// with them the rate the samples arrive at: the threshold is judged at full
// speed.
TEST_P(RateWarning, IsGivenBeyondFivePercent) {
#if ORVANE_SLOW_BUILD
    GTEST_SKIP() << "a slowed build: the rate is judged at full speed";
#endif
    const std::string path = scratch("threshold.wav");
    const Result r = run(sim({}) + record({"-q", "-r", GetParam().rate, "-d", "3", path}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("warning: the samples arrived at about ") != std::string::npos,
              GetParam().told)
        << r.err;
    unlink(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Table, RateWarning,
                         testing::Values(Stated{"SevenPercentLow", "15000", true},
                                         Stated{"ThreePercentLow", "15500", false},
                                         Stated{"ThreePercentHigh", "16500", false},
                                         Stated{"SevenPercentHigh", "17100", true}),
                         [](const testing::TestParamInfo<Stated>& info) {
                             return std::string(info.param.name);
                         });

TEST(Record, AWrongRateIsToldWithTheRateMeasured) {
    const std::string path = scratch("rate.wav");
    const Result r = run(sim({}) + record({"-q", "-r", "8000", "-d", "3", path}));
    EXPECT_EQ(r.status, 0) << r.err;
    const std::size_t at = r.err.find("warning: the samples arrived at about ");
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_NEAR(std::atof(r.err.c_str() + at + 38), 16000, 1600) << r.err;
    EXPECT_NE(r.err.find("says 8000 Hz"), std::string::npos) << r.err;
#if !ORVANE_SLOW_BUILD
    // At the right rate, nothing; judged at full speed, as a slowed build
    // delays polls at will (a start's backlog then reads as 10 % fast).
    const Result right = run(sim({}) + record({"-q", "-d", "1.5", path}));
    EXPECT_EQ(right.err.find("warning"), std::string::npos) << right.err;
#endif
    unlink(path.c_str());
}

// No sample ever comes: the peripheral announces only frames too long, or
// plays an input that holds no sample or too few to pass the warm-up. The
// recorder gives up with exit 4 and one line, and the file that stood at the
// path is exactly as it was.
struct Silent {
    const char* name;
    Words sim_options;
    std::string input;  // the input file's bytes; empty: none
};

void PrintTo(const Silent& s, std::ostream* os) {
    *os << s.name;
}

class NoSampleComes : public testing::TestWithParam<Silent> {};

TEST_P(NoSampleComes, LeavesTheFileAsItWasAndGivesUp) {
    const Silent& s = GetParam();
    const std::string keep = scratch("keep.wav"), input = scratch("input.wav");
    std::string original(320080, '\0');
    for (std::size_t i = 0; i < original.size(); ++i) original[i] = static_cast<char>(i * 7);
    std::ofstream(keep, std::ios::binary) << original;
    Words options = s.sim_options;
    if (!s.input.empty()) {
        std::ofstream(input, std::ios::binary) << s.input;
        options = options + Words{"--input", input};
    }
    const Result r = run(sim(options) + record({"-q", "-d", "2", keep}));
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_NE(r.err.find("orvane-record: no samples came within 5 s of the start of capture"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(keep + " was not touched"), std::string::npos) << r.err;
    EXPECT_EQ(slurp(keep), original);
    unlink(keep.c_str());
    unlink(input.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Table, NoSampleComes,
    testing::Values(Silent{"OnlyFramesTooLong", {"--bad-length-every", "1"}, ""},
                    Silent{"AHeaderOnlyInput", {}, wav16_header(4000, 0)},
                    Silent{"ATruncatedInput", {}, wav16_header(4000, 8000) + std::string(6, '\1')}),
    [](const testing::TestParamInfo<Silent>& info) { return std::string(info.param.name); });

// An input shorter than -d: the samples stop, and the recorder ends 5 s
// later with exit 4, the file holding what came, with a header that says so.
TEST(Record, SamplesThatStopEndTheRecording) {
    const std::string input = scratch("short.wav"), wav = scratch("stopped.wav");
    write_tone(input, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 4000, 200, 0.25, 6);
    const Result r = run(sim({"--input", input}) + record({"-q", "-d", "30", wav}));
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_NE(r.err.find("no samples came for 5 s: the peripheral stopped sending"),
              std::string::npos)
        << r.err;
    const long held = header_samples(wav);
    // Most of the six seconds, at four times the rate: the warm-up takes
    // frames of whatever the peripheral buffered while the recorder started.
    EXPECT_GT(held, 16000);
    EXPECT_LT(held, 6 * 16000);
    EXPECT_EQ(python_frames(wav), held);
    EXPECT_EQ(file_size(wav), 44 + 4 * held);
    unlink(input.c_str());
    unlink(wav.c_str());
}

// "-" is standard output: when that is closed, the audio has nowhere to go,
// and the recorder says so before capture starts.
TEST(Record, AClosedStandardOutputIsRefusedAsTheOutput) {
    if (std::string(ORVANE_TOOL_PREFIX).find("valgrind") != std::string::npos) {
        GTEST_SKIP() << "valgrind, started with descriptor 1 closed, takes it for itself";
    }
    const Result r = sh("exec " + shell(sim({}) + record({"-d", "0.5", "-"})) + " >&-");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("orvane-record: standard output is closed"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("bus: not opened"), std::string::npos) << r.err;  // before capture
    EXPECT_EQ(r.err.find("written to standard output"), std::string::npos) << r.err;
}

// -d counts samples at the rate given, rounded, and never none: a duration
// shorter than one sample is one sample, not "until interrupted".
struct Duration {
    const char* rate;
    const char* seconds;
    long samples;
};

void PrintTo(const Duration& d, std::ostream* os) {
    *os << "-r " << d.rate << " -d " << d.seconds;
}

class DurationIsHonoured : public testing::TestWithParam<Duration> {};

TEST_P(DurationIsHonoured, AtAnyRate) {
    const std::string wav = scratch("short.wav");
    const Result r =
        run(sim({}) + record({"-q", "-r", GetParam().rate, "-d", GetParam().seconds, wav}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(header_samples(wav), GetParam().samples);
    EXPECT_EQ(python_frames(wav), GetParam().samples);
    unlink(wav.c_str());
}

INSTANTIATE_TEST_SUITE_P(Table, DurationIsHonoured,
                         testing::Values(Duration{"400", "0.001", 1}, Duration{"1000", "0.0015", 2},
                                         Duration{"16000", "0.5", 8000}),
                         [](const testing::TestParamInfo<Duration>& info) {
                             return std::string("Rate") + info.param.rate;
                         });

class UsageError : public testing::TestWithParam<Words> {};

TEST_P(UsageError, GetsAOneLineMessageAndTheUsage) {
    expect_usage_error("orvane-record", ORVANE_RECORD, GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Errors, UsageError,
    testing::Values(Words{}, Words{"--cs-gpio", "-3", "x.wav"}, Words{"--cs-gpio=many", "x.wav"},
                    Words{"-d", "0", "x.wav"}, Words{"--duration=1e9", "x.wav"},
                    Words{"-d", "nan", "x.wav"}, Words{"-r", "0", "x.wav"},
                    Words{"-f", "S16_LE", "x.wav"}, Words{"-t", "mp3", "x.wav"}, Words{"-D"},
                    Words{"--bogus", "x.wav"}, Words{"a.wav", "b.wav"}));

TEST(Record, HelpAndVersionBeginWithUsageAndTheLibrarysVersion) {
    expect_help_and_version("orvane-record", ORVANE_RECORD);
}

}  // namespace

namespace {

using namespace tools;

// A 40 kHz peripheral whose buffer filled before the recorder came sends
// its backlog faster than it samples: the rate check begins after that
// drain, so the right rate is not told wrong.
TEST(Record, TellsABacklogsDrainFromTheStreamsPace) {
#if ORVANE_SLOW_BUILD
    GTEST_SKIP() << "a slowed build: the rate is judged at full speed";
#endif
    const std::string path = scratch("late.wav");
    const Result r = run(
        sim({"--rate", "40000"}) +
        Words{"sh", "-c", "sleep 2 && " + shell(record({"-q", "-r", "160000", "-d", "3", path}))});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
    unlink(path.c_str());
}

// Samples lost because the writer fell behind (a reader of standard output
// that stops reading for longer than the ring holds) are exit 3, with a
// line that says how many.
TEST(Record, LostSamplesAreExitThree) {
    const Result piped =
        run(sim({"--rate", "40000"}) +
            Words{"sh", "-c",
                  "{ " + shell(record({"-q", "-r", "160000", "-d", "8", "-"})) +
                      "; echo \"recorder: $?\" >&2; } | { sleep 6; cat > /dev/null; }"});
    EXPECT_NE(piped.err.find("recorder: 3"), std::string::npos) << piped.err;
    EXPECT_NE(piped.err.find("orvane-record: warning: "), std::string::npos) << piped.err;
    EXPECT_NE(piped.err.find("lost: the writer fell behind"), std::string::npos) << piped.err;
}

}  // namespace
