// SPDX-License-Identifier: MIT
// The tools end to end: orvane-record under orvane-sim records what the
// simulated peripheral plays, without its spikes, and loses nothing and
// destroys nothing when the device, the disk, a signal or its standard
// output fails it; orvane-sim plays any sound file, streamed, and starts its
// command clean.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sndfile.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Runs the recorder and the simulator as child processes and judges them by exit status, by the
// text they print and by the files they leave. A test builds a command as a list of words, with
// the simulator's words in front of the program it is to start, and hands it to run(), or quotes
// it with shell() and passes it to sh() when it needs pipes, redirections or traps. Either way
// start() spawns the child with its output going to scratch files, and finish() waits, collects a
// Result and deletes those files, so a Child is finished once. Recordings are then read back
// through libsndfile, Python's wave module and the raw header bytes.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using Words = std::vector<std::string>;

// The status stays -1 when the child could not be spawned. Otherwise it is the exit code, or 128
// plus the signal number as a shell reports it, for example 137 after SIGKILL (9).
struct Result {
    int status = -1;
    std::string out, err;
    long max_rss_kib = 0;
};

// A file that cannot be opened gives an empty string, the same as an empty file. wait_recorded()
// leans on this while it polls for files that do not exist yet.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Only builds a path; the caller creates the file and removes it. The process id keeps test
// processes that run side by side apart, while the same name within one process gives the same
// path again.
std::string scratch(const std::string& name) {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir != nullptr ? dir : "/tmp") + "/orvane-tools-" +
           std::to_string(getpid()) + "-" + name;
}

// How a tool of the build is started: directly, or under the emulator of a
// cross build (its words separated by '|').
Words tool(const char* path) {
    Words command;
    std::string prefix = ORVANE_TOOL_PREFIX;
    std::size_t at = 0;
    while (!prefix.empty() && at <= prefix.size()) {
        // With no further '|' find() returns npos, and min() turns that into the end of the text.
        // For "ab|c" the first round takes "ab" and sets at to 3, the second takes "c" and sets at
        // to 5, which is past the size of 4 and ends the loop.
        const std::size_t end = std::min(prefix.find('|', at), prefix.size());
        // Two separators in a row enclose an empty word, which is dropped and not passed on as an
        // empty argument.
        if (end > at) command.push_back(prefix.substr(at, end - at));
        at = end + 1;
    }
    command.push_back(path);
    return command;
}

Words operator+(Words a, const Words& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Words sim(const Words& options) {
    // The "--" ends the simulator's own options, so whatever is appended to this list is the
    // command it starts, dashes and all.
    return tool(ORVANE_SIM) + options + Words{"--"};
}
Words record(const Words& options) {
    return tool(ORVANE_RECORD) + options;
}

// The words as one shell command line.
std::string shell(const Words& words) {
    std::string line;
    for (const std::string& w : words) {
        std::string quoted = "'";
        // Nothing can be escaped inside single quotes, so a quote in the word closes them, adds an
        // escaped quote and opens them again: it's becomes 'it'\''s'. An empty word still comes
        // out as '' and so keeps its place in the command.
        for (char c : w) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        line += (line.empty() ? "" : " ") + quoted + "'";
    }
    return line;
}

// Here out and err are the paths of the files that take the child's output; in Result the same
// names hold the text itself.
struct Child {
    pid_t pid = -1;
    std::string out, err;
};

// The output goes to files and not to pipes, so a child that writes a lot never blocks on a full
// pipe, and finish() can wait for the exit first and read afterwards.
Child start(const Words& args) {
    Child c;
    c.out = scratch("stdout-" + std::to_string(reinterpret_cast<std::uintptr_t>(&c)));
    c.err = c.out + ".err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, c.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, c.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    std::vector<char*> argv;
    // The pointers refer to the strings in args, which outlive the spawn call. The cast is there
    // because posix_spawnp takes char* although it does not change the words.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The p variant looks the program up in PATH, which is what lets tests name sh, env or python3
    // without a folder. A failed spawn leaves pid at -1, and finish() then skips the wait.
    if (posix_spawnp(&c.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) c.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return c;
}

Result finish(const Child& c) {
    Result r;
    if (c.pid > 0) {
        int status = 0;
        rusage usage{};
        // wait4 is used for the resource usage it returns along with the status. On Linux
        // ru_maxrss is in KiB and is the largest figure among the child and the descendants it has
        // waited for, not their sum.
        wait4(c.pid, &status, 0, &usage);
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        r.max_rss_kib = usage.ru_maxrss;
    }
    r.out = slurp(c.out);
    r.err = slurp(c.err);
    unlink(c.out.c_str());
    unlink(c.err.c_str());
    return r;
}

Result run(const Words& args) {
    return finish(start(args));
}

Result sh(const std::string& script) {
    return run({"/bin/sh", "-c", script});
}

struct Wav {
    int rate = 0, channels = 0;
    std::vector<std::int32_t> samples;
};

Wav read_wav(const std::string& path) {
    Wav w;
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    // A file libsndfile refuses gives a Wav with rate 0 and no samples. The stream test counts on
    // that for raw output, which has no header to recognise.
    if (f == nullptr) return w;
    w.rate = info.samplerate;
    w.channels = info.channels;
    w.samples.resize(static_cast<std::size_t>(info.frames * info.channels));  // interleaved
    // libsndfile scales integer PCM to the full 32-bit range, so a 16-bit sample of 8192 would
    // read as 536870912. Levels can therefore be compared with 2147483648 whatever the file's
    // width.
    sf_readf_int(f, w.samples.data(), info.frames);
    sf_close(f);
    return w;
}

// The number of frames Python's wave module reads from a file; -1 when it
// refuses the file.
long python_frames(const std::string& path) {
    const Result r = run({"python3", "-c",
                          "import sys, wave\nw = wave.open(sys.argv[1])\n"
                          "print(len(w.readframes(w.getnframes())) // 4)",
                          path});
    // The script divides the byte count by 4, so the result is a frame count only for frames of
    // four bytes, such as mono 32-bit samples.
    return r.status == 0 ? std::atol(r.out.c_str()) : -1;
}

off_t file_size(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// The data length a WAV header announces, or -1.
long header_samples(const std::string& path) {
    const std::string head = slurp(path).substr(0, 44);
    // A file the recorder has only just created may still be shorter than its header. The -1 keeps
    // wait_recorded() polling, since it is below any count a test waits for.
    if (head.size() < 44) return -1;
    std::uint32_t bytes = 0;
    // In a 44-byte header the data chunk's size is the last field, at offset 40. It counts bytes,
    // and at four bytes a sample 128000 stands for 32000 samples.
    std::memcpy(&bytes, head.data() + 40, 4);
    return static_cast<long>(bytes / 4);
}

// The frequency with the most energy, by a scan of DFT bins.
double dominant_frequency(const std::vector<std::int32_t>& s, std::size_t from, std::size_t n,
                          int rate) {
    double best_f = 0, best_p = -1;
    // The scan runs from 50 to 3000 Hz in steps of 2, so 200 and 440 both fall exactly on a step
    // and the tests' tolerance of 4 Hz allows two steps either way. The caller must make sure that
    // from + n samples exist, as nothing here checks it.
    for (double f = 50; f <= 3000; f += 2) {
        double re = 0, im = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const double w = 2 * M_PI * f * static_cast<double>(i) / rate;
            re += s[from + i] * std::cos(w);
            im += s[from + i] * std::sin(w);
        }
        // The power is not divided by the window length, because it is only compared with that of
        // other frequencies over the same window.
        const double p = re * re + im * im;
        if (p > best_p) {
            best_p = p;
            best_f = f;
        }
    }
    return best_f;
}

// A tone as a sound file of libsndfile's `format`, `channels` alike.
void write_tone(const std::string& path, int format, int channels, int rate, double hz,
                double amplitude, double seconds) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    // A fatal assertion can only return from this function. The calling test records the failure
    // but carries on with its next line.
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    std::vector<double> frames;
    for (int i = 0; i < static_cast<int>(seconds * rate); ++i) {
        for (int c = 0; c < channels; ++c) {
            // Doubles written through libsndfile count 1.0 as full scale, so an amplitude of 0.25
            // means the same in a PCM file as in a float one.
            frames.push_back(amplitude * std::sin(2 * M_PI * hz * i / rate));
        }
    }
    sf_writef_double(f, frames.data(), static_cast<sf_count_t>(frames.size() / channels));
    sf_close(f);
}

// The condition is tested before the clock, so one that already holds returns at once, and one
// that comes true during the last sleep still counts.
bool wait_for(const std::function<bool()>& done, std::chrono::seconds timeout = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

TEST(Tools, RecordsAToneAtTheStatedRateWithoutItsSpikes) {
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
    EXPECT_NEAR(dominant_frequency(w.samples, 0, 8000, 16000), 440.0, 4.0);

    // The peripheral sent its spikes; none reaches the recording. Every
    // fourth output sample is a sent sample after the filter: align the two
    // streams, then look at each spike's place.
    const Wav s = read_wav(sent);
    ASSERT_EQ(s.rate, 4000);
    const std::size_t probe = 1000;
    ASSERT_GT(s.samples.size(), 4000u);
    std::size_t start = 0;
    long best = -1;
    // The rate doublers put three samples between each two filtered ones, so output sample 4k is
    // compared with sent sample j0 + k. The highest index used is 1999 + 999 = 2998, which the
    // assertion of more than 4000 sent samples covers.
    for (std::size_t j0 = 0; j0 < 2000; ++j0) {
        long matches = 0;
        // Equality is exact. The filter hands a sample on unchanged unless it judges it a spike,
        // so at the right offset nearly all of the 1000 probes match.
        for (std::size_t k = 0; k < probe; ++k) matches += w.samples[4 * k] == s.samples[j0 + k];
        if (matches > best) {
            best = matches;
            start = j0;
        }
    }
    int spikes = 0;
    for (std::size_t j = start; j < s.samples.size() && 4 * (j - start) < w.samples.size(); ++j) {
        // The tone peaks at a quarter of full scale, about 537 million, so a sent sample of 1.9
        // billion or more can only be a spike. The limit of 700 million for the recording lies
        // between the two.
        if (std::llabs(static_cast<long long>(s.samples[j])) < 1900000000) continue;
        ++spikes;
        EXPECT_LT(std::llabs(static_cast<long long>(w.samples[4 * (j - start)])), 700000000)
            << "spike at sent sample " << j;
    }
    // Guards against a run in which hardly any spikes were sent and the loop above had nothing to
    // check.
    EXPECT_GT(spikes, 20);
    unlink(wav.c_str());
    unlink(sent.c_str());
}

TEST(Tools, RecorderWithoutADeviceFailsWithTheDump) {
    const std::string wav = scratch("none.wav");
    // There is no simulator around this command, so the open fails with ENOENT, which is the 2 at
    // the end of the expected dump.
    const Result r = run(record({"-D", "/nonexistent/spidev0.0", "-d", "1", wav}));
    EXPECT_EQ(r.status, 1);
    const std::string dump = std::string(
                                 "----------------orvane_dump_last_error-----------------\n"
                                 "- module error: init spi error open fail(5)\n"
                                 "- sys_ error  : ") +
                             std::strerror(ENOENT) + "(2)\n-\n";
    EXPECT_EQ(r.out, dump);
    EXPECT_NE(r.err.find("check that /nonexistent/spidev0.0 exists"), std::string::npos) << r.err;
    EXPECT_NE(access(wav.c_str(), F_OK), 0);  // nothing created
}

// What stands at the output path before the recorder runs.
enum class Before { File, LinkToDevice, Fifo, Directory, DashFile };

struct Untouched {
    const char* name;
    Before before;
    bool device;  // whether the device is there (under the simulator)
};

// GoogleTest finds PrintTo by the argument's type and uses it in failure messages, where it would
// otherwise print the struct's raw bytes.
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
            // The file is really called "-", but the recorder is given the bare "-", which means
            // standard output. The test shows that a file of that name in the working directory is
            // not mistaken for the target.
            path = dir + "/-";
            std::ofstream(path) << "keep\n";
            break;
    }
    const std::string output = u.before == Before::DashFile ? "-" : path;
    const Words recorder = record({"-q", "-d", "1", output}) +
                           (u.device ? Words{} : Words{"-D", "/nonexistent/spidev0.0"});
    // The cd makes a bare "-" refer to the test's own folder. The exec replaces the shell, so the
    // status that comes back is the tool's.
    const std::string script = "cd " + shell({dir}) + " && exec " +
                               shell(u.device ? sim({}) + recorder : recorder) + " >/dev/null";
    const Result r = sh(script);
    EXPECT_EQ(r.status, 1) << r.err;
    struct stat st {};
    // lstat looks at the link itself; stat would follow it to /dev/null and could not tell whether
    // the link had been replaced.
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

// In the two rows without a device the missing device makes the recorder fail, and the file must
// survive that. In the other three the device is there and what stands at the path must be the
// reason.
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
TEST(Tools, AFullDiskIsAFailureAndTheFileStaysValid) {
    const std::string dir = scratch("full");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    const std::string path = dir + "/take.wav";
    const std::string recorder = shell(record({"-q", "-d", "5", path}));
    // A trial run is the simplest way to learn whether this user may create a mount namespace.
    const bool tmpfs = sh("unshare -m true").status == 0;
    // The recorder's words follow the quoted script, so the inner shell sees them as $0 and $@ and
    // can exec them unchanged. In the second form the limit and the trap are set inside the
    // simulator, since it starts its command with default signal dispositions. An ignored SIGXFSZ
    // survives exec, so the write fails with EFBIG and the recorder lives to report it. Five
    // seconds would need 320000 bytes, well past either limit.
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
    // The 9 is the length of "it holds ", so the conversion starts at the number.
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
        // 65536 bytes less the 44 of the header leave 65492, which is room for 16373 samples of
        // four bytes.
        EXPECT_LE(held, 16373);
    }
    sh("rm -rf " + shell({dir}));
}

// The recorder killed while it records: under the simulator, a shell that
// notes its pid and becomes the recorder.
struct Recording {
    Child child;
    std::string path, pidfile;
    // Not the same as child.pid, which is the simulator's. It stays -1 until wait_recorded() has
    // read the pid file, so a test must wait before it sends a signal.
    pid_t recorder = -1;
};

Recording start_recording(const std::string& name, const Words& options) {
    Recording rec;
    rec.path = scratch(name);
    rec.pidfile = rec.path + ".pid";
    // exec keeps the process id, so the $$ written to the pid file becomes the recorder's own. The
    // options are placed before the path.
    rec.child = start(sim({}) + Words{"sh", "-c",
                                      "echo $$ > " + shell({rec.pidfile}) + "; exec " +
                                          shell(record(options)) + " " + shell({rec.path})});
    return rec;
}

bool wait_recorded(Recording& rec, long samples) {
    return wait_for([&] {
        // The shell may not have written the file yet, or only created it. Both read as 0, and the
        // next poll tries again.
        if (rec.recorder <= 0) rec.recorder = std::atoi(slurp(rec.pidfile).c_str());
        return rec.recorder > 0 && header_samples(rec.path) >= samples;
    });
}

TEST(Tools, AKilledRecordingOpensWithAllButItsLastSecond) {
    Recording rec = start_recording("killed.wav", {"-q"});
    // The header is brought up to date every second: once it says 1.5 s,
    // the recorder has run for about 2 s.
    ASSERT_TRUE(wait_recorded(rec, 24000));
    // SIGKILL cannot be caught, so the recorder has no chance to finish the file; what can be read
    // afterwards is what it had already written.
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

TEST(Tools, SighupEndsARecordingLikeSigint) {
    // The "--" ends the options, so this run also covers a path given after it.
    Recording rec = start_recording("hangup.wav", {"-q", "--"});
    ASSERT_TRUE(wait_recorded(rec, 8000));
    ASSERT_EQ(kill(rec.recorder, SIGHUP), 0);
    const Result r = finish(rec.child);
    EXPECT_EQ(r.status, 0) << r.err;
    const long held = header_samples(rec.path);
    EXPECT_GE(held, 8000);
    // After an orderly end the header and the file length must agree to the byte, which a killed
    // recording is not held to.
    EXPECT_EQ(file_size(rec.path), 44 + 4 * held);
    EXPECT_EQ(python_frames(rec.path), held);
    unlink(rec.path.c_str());
    unlink(rec.pidfile.c_str());
}

// The peripheral announces a frame too long at every fifth poll, so the
// library writes its warning to standard output all through the recording.
const Words kWarnings = {"--bad-length-every", "5"};
const std::string kWarning = "WARNING: rxdatabytesize(8004) > voiceBufSize";

TEST(Tools, WithStandardOutputClosedTheAudioStaysInTheFile) {
    const std::string path = scratch("closed.wav");
    // The shell closes descriptor 1 before the exec. A newly opened file gets the lowest free
    // number, so without precautions the audio file could become descriptor 1 and take in the
    // library's warnings.
    const Result r = sh("exec " + shell(sim(kWarnings) + record({"-q", "-d", "1", path})) + " >&-");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(file_size(path), 44 + 4 * 16000);
    EXPECT_EQ(python_frames(path), 16000);
    EXPECT_EQ(slurp(path).find("WARNING"), std::string::npos);
    unlink(path.c_str());
}

TEST(Tools, WithStandardOutputAClosedPipeTheRecorderLives) {
    const std::string path = scratch("pipe.wav"), status = scratch("pipe.status");
    // true exits without reading, so writes to standard output meet a broken pipe. The shell
    // reports the status of the last command in a pipeline, which is true's, so the status of the
    // tools is saved to a file.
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
    // The warning must turn up on standard error: its absence from the audio means something only
    // if the library did print it.
    EXPECT_NE(r.err.find(kWarning), std::string::npos) << r.err;
    EXPECT_EQ(slurp(path).find("WARNING"), std::string::npos);
    EXPECT_EQ(read_wav(path).samples.size(), GetParam().wav ? 16000u : 0u);
    unlink(path.c_str());
}

// One second is 16000 samples of four bytes, 64000 in all; the WAV row adds the 44 bytes of its
// header.
INSTANTIATE_TEST_SUITE_P(Table, ToStandardOutput,
                         testing::Values(Stream{"Wav", {"-d", "1"}, 44 + 4 * 16000, true},
                                         Stream{"Raw", {"-d", "1", "-t", "raw"}, 4 * 16000, false}),
                         [](const testing::TestParamInfo<Stream>& info) {
                             return std::string(info.param.name);
                         });

TEST(Tools, AStreamWithItsReaderGoneEndsWithAMessage) {
    const std::string status = scratch("gone.status");
    // No duration is given, so the closed pipe is what ends the recording once head has taken its
    // 1000 bytes and gone.
    const Result r = sh("{ " + shell(sim({}) + record({"-q", "-"})) + "; echo $? > " +
                        shell({status}) + "; } | head -c 1000 > /dev/null");
    EXPECT_EQ(std::atoi(slurp(status).c_str()), 1) << r.err;
    EXPECT_NE(r.err.find("orvane-record: standard output was closed"), std::string::npos) << r.err;
    unlink(status.c_str());
}

TEST(Tools, AWrongRateIsToldWithTheRateMeasured) {
    const std::string path = scratch("rate.wav");
    const Result r = run(sim({}) + record({"-q", "-r", "8000", "-d", "3", path}));
    EXPECT_EQ(r.status, 0) << r.err;
    const std::size_t at = r.err.find("warning: the samples arrived at about ");
    ASSERT_NE(at, std::string::npos) << r.err;
    // The 38 is the length of the phrase searched for, so the number right after it is read. A
    // tenth of the rate is allowed as error, as this is a measurement over time.
    EXPECT_NEAR(std::atof(r.err.c_str() + at + 38), 16000, 1600) << r.err;
    EXPECT_NE(r.err.find("says 8000 Hz"), std::string::npos) << r.err;
    const Result right = run(sim({}) + record({"-q", "-d", "1.5", path}));
    EXPECT_EQ(right.err.find("warning"), std::string::npos) << right.err;
    unlink(path.c_str());
}

struct Input {
    const char* name;
    int format;
    int channels;
};

void PrintTo(const Input& i, std::ostream* os) {
    *os << i.name;
}

class SimulatorInput : public testing::TestWithParam<Input> {};

// Any file libsndfile reads plays at full scale: what the peripheral sends
// is the file's tone, at its amplitude.
TEST_P(SimulatorInput, PlaysItsSamplesAtFullScale) {
    const Input& in = GetParam();
    const std::string source = scratch("source.wav"), sent = scratch("sent.wav"),
                      wav = scratch("capture.wav");
    // At 4000 Hz a 200 Hz tone has 20 samples a cycle, and the fifth after each zero lies exactly
    // on the crest. The highest sample is therefore the amplitude itself, and the peak check below
    // can be tight.
    write_tone(source, in.format, in.channels, 4000, 200, 0.25, 3);
    const Result r =
        run(sim({"--input", source, "--record-sent", sent}) + record({"-q", "-d", "1", wav}));
    ASSERT_EQ(r.status, 0) << r.err;
    if (in.channels > 1) {
        EXPECT_NE(r.err.find("has 2 channels, mixed down to one"), std::string::npos) << r.err;
    }
    const Wav s = read_wav(sent);
    ASSERT_GT(s.samples.size(), 3000u);
    std::int64_t peak = 0;
    // The 64-bit absolute value is needed because -2147483648 has no positive counterpart in 32
    // bits.
    for (std::int32_t v : s.samples) peak = std::max<std::int64_t>(peak, std::llabs(v));
    EXPECT_NEAR(static_cast<double>(peak) / 2147483648.0, 0.25, 0.003);
    const Wav w = read_wav(wav);
    ASSERT_EQ(w.samples.size(), 16000u);
    EXPECT_NEAR(dominant_frequency(w.samples, 4000, 8000, 16000), 200.0, 4.0);
    unlink(source.c_str());
    unlink(sent.c_str());
    unlink(wav.c_str());
}

INSTANTIATE_TEST_SUITE_P(Table, SimulatorInput,
                         testing::Values(Input{"Pcm16", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1},
                                         Input{"Float", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1},
                                         Input{"Double", SF_FORMAT_WAV | SF_FORMAT_DOUBLE, 1},
                                         Input{"StereoFloat", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2}),
                         [](const testing::TestParamInfo<Input>& info) {
                             return std::string(info.param.name);
                         });

// The 44-byte header of a mono 16-bit PCM WAV.
std::string wav16_header(std::uint32_t rate, std::uint32_t data_bytes) {
    // The four dots hold the place of the RIFF size, which is written over them at offsets 4 to 7
    // further down.
    std::string h = "RIFF....WAVEfmt ";
    auto put = [&h](std::uint32_t v, int bytes) {
        // Writes the lowest byte first, as WAV requires, whatever the host's byte order: 4000 in
        // four bytes becomes a0 0f 00 00.
        for (int i = 0; i < bytes; ++i) h += static_cast<char>((v >> (8 * i)) & 0xff);
    };
    // The RIFF size counts the 36 header bytes that follow it as well as the data. For a data
    // length near the 32-bit limit the sum would wrap round to a small number, so it is held at
    // the maximum, as happens for the 0xffffffff of a stream.
    const std::uint32_t riff = data_bytes > 0xffffffffu - 36 ? 0xffffffffu : data_bytes + 36;
    for (int i = 0; i < 4; ++i)
        h[4 + static_cast<std::size_t>(i)] = static_cast<char>((riff >> (8 * i)) & 0xff);
    put(16, 4);  // fmt chunk size
    put(1, 2);   // PCM
    put(1, 2);   // mono
    put(rate, 4);
    // Bytes per second, at two bytes a sample and one channel; the next two fields are the bytes
    // per frame and the bits per sample.
    put(rate * 2, 4);
    put(2, 2);
    put(16, 2);
    h += "data";
    put(data_bytes, 4);
    return h;
}

// A gigabyte of input (a sparse file: it costs no disk) is streamed, not read
// whole: the simulator's memory stays far below the file's size.
TEST(Tools, AHugeInputKeepsTheSimulatorsMemoryFlat) {
    const std::string big = scratch("big.wav");
    constexpr std::uint32_t kBytes = 1u << 30;
    {
        const std::string header = wav16_header(4000, kBytes);
        const int fd = open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, header.data(), header.size()), 44);
        // Extends the file past the header without writing to it; the gap reads as zeros, that is,
        // as silence.
        ASSERT_EQ(ftruncate(fd, 44 + static_cast<off_t>(kBytes)), 0);
        close(fd);
    }
    const Result r = run(sim({"--input", big}) + Words{"true"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The limit is a quarter of the data: 1048576 KiB / 4 = 262144 KiB, or 256 MiB.
    EXPECT_LT(r.max_rss_kib, (kBytes / 1024) / 4) << "KiB";
    unlink(big.c_str());
}

// A FIFO fed a WAV as a stream (its data length unknown) plays as a file does.
TEST(Tools, AFifoPlaysAsAStream) {
    const std::string fifo = scratch("input.fifo"), sent = scratch("fifo-sent.wav"),
                      wav = scratch("fifo.wav");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO for writing blocks until a reader opens it, and run() blocks until the
    // simulator ends, so the two need separate threads, with the feeder started first.
    std::thread feeder([&] {
        const int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return;
        const std::string header = wav16_header(4000, 0xffffffff);  // length unknown
        bool ok = write(fd, header.data(), header.size()) == 44;
        for (int i = 0; ok && i < 4000 * 3; ++i) {
            // 8192 of 32768 is the same quarter of full scale that the other tests play.
            const auto v = static_cast<std::int16_t>(
                std::lround(8192 * std::sin(2 * M_PI * 200 * i / 4000.0)));
            ok = write(fd, &v, 2) == 2;
        }
        // Since the header gives no length, closing the write end is what tells the reader that
        // the stream is over.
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

TEST(Tools, SimulatorSaysWhenNoProgramOpenedTheBus) {
    const Result r = run(sim({}) + Words{"true"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("orvane-sim: bus: not opened;"), std::string::npos) << r.err;
}

TEST(Tools, SimulatorChecksItsOutputBeforeTheCommandRuns) {
    const std::string marker = scratch("ran");
    // The command leaves a file behind as proof that it ran, so the file's absence shows the
    // simulator gave up first.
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
    // All bits set can never equal the 0 the test expects, so a missing field counts as a failure
    // and not as an empty mask.
    if (at == std::string::npos) return ~0ul;
    // Skips the name, the colon and the tab, then reads 16 hex digits. Signal n is bit n - 1, so
    // SIGPIPE (13) is 0x1000, and the mask keeps bits 0 to 30.
    return std::stoul(status.substr(at + field.size() + 2, 16), nullptr, 16) & 0x7ffffffful;
}

// Started from a shell that ignores SIGPIPE and SIGUSR1, the simulator still
// starts its command with default dispositions and an empty mask.
TEST(Tools, SimulatorStartsItsCommandWithCleanSignals) {
    // A signal ignored by a shell stays ignored across exec, so the simulator itself begins with
    // both ignored and has to undo that for its command.
    const Result r =
        sh("trap '' PIPE USR1; exec " + shell(sim({}) + Words{"cat", "/proc/self/status"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(standard_signals(r.out, "SigIgn"), 0ul) << r.out;
    EXPECT_EQ(standard_signals(r.out, "SigBlk"), 0ul) << r.out;
}

// The values follow the shell's convention: the command's own code, 127 when it cannot be found,
// and 128 plus the signal, here 143. The second line also leaves out the "--" before the command.
TEST(Tools, SimulatorPassesOnTheCommandsExitStatus) {
    EXPECT_EQ(run(sim({}) + Words{"sh", "-c", "exit 7"}).status, 7);
    EXPECT_EQ(run(tool(ORVANE_SIM) + Words{"true"}).status, 0);
    EXPECT_EQ(run(sim({}) + Words{"/nonexistent/program"}).status, 127);
    EXPECT_EQ(run(sim({}) + Words{"sh", "-c", "kill -TERM $$"}).status, 128 + SIGTERM);
}

#ifdef ORVANE_ALSA_CONFIG
// arecord records from the peripheral as from a sound card, through the
// plugin: pcm.orvane as installed, and plug:orvane converting.
Words arecord(const Words& options) {
    // env sets the variable for arecord alone, so the test process and the simulator keep their
    // own ALSA configuration.
    return Words{"env", "ALSA_CONFIG_PATH=" ORVANE_ALSA_CONFIG, "arecord", "-q"} + options;
}

double rms_from(const std::vector<std::int32_t>& s, std::size_t from, std::size_t step = 1) {
    double sum = 0;
    std::size_t n = 0;
    for (std::size_t i = from; i < s.size(); i += step, ++n)
        sum += static_cast<double>(s[i]) * s[i];
    return n > 0 ? std::sqrt(sum / static_cast<double>(n)) : 0;
}

TEST(Alsa, ArecordRecordsAToneThroughThePlugin) {
    const std::string wav = scratch("arecord.wav"), sent = scratch("arecord-sent.wav");
    const Result r =
        run(sim({"--tone", "200", "--amplitude", "0.25", "--record-sent", sent}) +
            arecord({"-D", "orvane", "-f", "S32_LE", "-r", "16000", "-c", "1", "-d", "2", wav}));
    ASSERT_EQ(r.status, 0) << r.err;
    const Wav w = read_wav(wav);
    ASSERT_EQ(w.samples.size(), 32000u);
    EXPECT_EQ(w.rate, 16000);
    EXPECT_NEAR(dominant_frequency(w.samples, 4000, 8000, 16000), 200.0, 4.0);
    // 200 Hz at 4 kHz lies well inside the filter's pass region.
    const double level =
        20 * std::log10(rms_from(w.samples, 800) / rms_from(read_wav(sent).samples, 0));
    EXPECT_NEAR(level, 0.0, 0.5) << "dB";
    unlink(wav.c_str());
    unlink(sent.c_str());
}

TEST(Alsa, PlugConvertsToOtherFormatsRatesAndChannels) {
    const std::string wav = scratch("plug.wav");
    const Result r =
        run(sim({"--tone", "200"}) + arecord({"-D", "plug:orvane", "-f", "S16_LE", "-r", "48000",
                                              "-c", "2", "-d", "1", wav}));
    ASSERT_EQ(r.status, 0) << r.err;
    const Wav w = read_wav(wav);
    EXPECT_EQ(w.rate, 48000);
    ASSERT_EQ(w.channels, 2);
    ASSERT_EQ(w.samples.size(), 2u * 48000u);
    std::vector<std::int32_t> left;
    // The samples are interleaved, so the left channel is at the even indices. Scanning both
    // together as one series would put the tone at half its frequency.
    for (std::size_t i = 0; i < w.samples.size(); i += 2) left.push_back(w.samples[i]);
    EXPECT_NEAR(dominant_frequency(left, 12000, 24000, 48000), 200.0, 4.0);
    EXPECT_GT(rms_from(left, 4800), 0.1 * 2147483648.0);
    unlink(wav.c_str());
}
#endif

struct Program {
    const char* name;
    const char* path;
};

void PrintTo(const Program& p, std::ostream* os) {
    *os << p.name;
}

class HelpAndVersion : public testing::TestWithParam<Program> {};

TEST_P(HelpAndVersion, BeginWithUsageAndTheLibrarysVersion) {
    const Result help = run(tool(GetParam().path) + Words{"--help"});
    EXPECT_EQ(help.status, 0);
    // Searching backwards from position 0 can only match at the very start, which makes this a
    // test for a prefix.
    EXPECT_EQ(help.out.rfind("Usage: " + std::string(GetParam().name) + " ", 0), 0u) << help.out;
    EXPECT_NE(help.out.find("Exit status"), std::string::npos);
    const Result version = run(tool(GetParam().path) + Words{"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string(GetParam().name) + " 1.0.0\n");
}

INSTANTIATE_TEST_SUITE_P(Tools, HelpAndVersion,
                         testing::Values(Program{"orvane-record", ORVANE_RECORD},
                                         Program{"orvane-sim", ORVANE_SIM}),
                         [](const testing::TestParamInfo<Program>& info) {
                             // GoogleTest does not accept a hyphen in a parameter name, so the
                             // program's name cannot be used as it is. The prefix "orvane-" has
                             // seven characters, and index 7 is the first letter that tells the
                             // two programs apart.
                             return std::string(info.param.name[7] == 'r' ? "Record" : "Sim");
                         });

struct Usage {
    const char* program;
    Words args;
};

void PrintTo(const Usage& u, std::ostream* os) {
    *os << u.program;
    // The rows have no names of their own, so the whole command line is printed to show which one
    // failed.
    for (const auto& a : u.args) *os << " " << a;
}

class UsageError : public testing::TestWithParam<Usage> {};

// A usage error: exit 2, one line that names the fault, then the usage.
TEST_P(UsageError, GetsAOneLineMessageAndTheUsage) {
    const Usage& u = GetParam();
    const bool recorder = std::strcmp(u.program, "orvane-record") == 0;
    const Result r = run(tool(recorder ? ORVANE_RECORD : ORVANE_SIM) + u.args);
    EXPECT_EQ(r.status, 2) << r.err;
    const std::size_t newline = r.err.find('\n');
    ASSERT_NE(newline, std::string::npos);
    EXPECT_EQ(r.err.rfind(std::string(u.program) + ": ", 0), 0u) << r.err;
    // The text right after the first newline must be the usage, which holds the message to a
    // single line.
    EXPECT_EQ(r.err.compare(newline + 1, 7, "Usage: "), 0) << r.err;
}

// The rows cover missing operands and values, unknown options, options that exclude each other and
// numbers out of range or not numeric, with values given both as --name=value and as a separate
// word.
INSTANTIATE_TEST_SUITE_P(
    Errors, UsageError,
    testing::Values(
        Usage{"orvane-sim", {}}, Usage{"orvane-sim", {"--rate", "fast", "true"}},
        Usage{"orvane-sim", {"--rate"}}, Usage{"orvane-sim", {"--frames=0", "true"}},
        Usage{"orvane-sim", {"--frames", "2001", "true"}}, Usage{"orvane-sim", {"--bogus", "true"}},
        Usage{"orvane-sim", {"--input", "x.wav", "--tone", "440", "true"}},
        Usage{"orvane-record", {}}, Usage{"orvane-record", {"--cs-gpio", "-3", "x.wav"}},
        Usage{"orvane-record", {"--cs-gpio=many", "x.wav"}},
        Usage{"orvane-record", {"-d", "0", "x.wav"}},
        Usage{"orvane-record", {"--duration=1e9", "x.wav"}},
        Usage{"orvane-record", {"-d", "nan", "x.wav"}},
        Usage{"orvane-record", {"-r", "0", "x.wav"}},
        Usage{"orvane-record", {"-f", "S16_LE", "x.wav"}},
        Usage{"orvane-record", {"-t", "mp3", "x.wav"}}, Usage{"orvane-record", {"-D"}},
        Usage{"orvane-record", {"--bogus", "x.wav"}}, Usage{"orvane-record", {"a.wav", "b.wav"}}));

}  // namespace
