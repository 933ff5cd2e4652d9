// SPDX-License-Identifier: MIT
// The library, its tools and the sound card against Linux's own spidev and
// GPIO drivers: run inside a virtual machine that booted one of Debian's
// kernels with the test board (sim/kernel) loaded, each case in a process
// of its own. What the library delivered is judged against what the board
// recorded it sent, sample for sample.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "chain_model.h"
#include "follows.h"
#include "tool_run.h"

namespace {

using namespace tools;
using Samples = std::vector<std::int32_t>;

const std::string kBoard = "/sys/kernel/debug/orvane-testboard/";
const std::string kParameters = "/sys/module/orvane_testboard/parameters/";
const char* const kNode = "/dev/spidev0.0";
constexpr int kUser = 1000;  // a user who is not root
constexpr int kWarmUp = 9;

void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    out.flush();
    ASSERT_TRUE(out.good()) << path;
}

// One figure of the board's stats line.
long stat(const std::string& name) {
    std::istringstream in(slurp(kBoard + "stats"));
    std::string key;
    long value = 0;
    while (in >> key >> value) {
        if (key == name) return value;
    }
    ADD_FAILURE() << "no " << name << " in the board's stats";
    return -1;
}

// The global number of the chip-select line, as gpiolib numbered it.
int cs_line() {
    return static_cast<int>(stat("gpio_base"));
}

// A new run of the board at `rate`, with no fault.
void fresh_board(int rate = 4000) {
    write_file(kParameters + "rate", std::to_string(rate));
    write_file(kParameters + "bad_length_every", "0");
    write_file(kParameters + "miso_stuck", "-1");
    write_file(kParameters + "listen_line", "-1");
    write_file(kParameters + "stall", "0");
    write_file(kParameters + "loopback", "0");
    write_file(kBoard + "reset", "1");
}

// Every frame the board sent since its run began.
std::vector<Samples> sent_frames() {
    const std::string bytes = slurp(kBoard + "sent");
    std::vector<Samples> frames;
    for (std::size_t at = 0; at + 4 <= bytes.size();) {
        std::uint32_t n = 0;
        std::memcpy(&n, bytes.data() + at, 4);
        at += 4;
        Samples f(n);
        std::memcpy(f.data(), bytes.data() + at, 4 * static_cast<std::size_t>(n));
        at += 4 * static_cast<std::size_t>(n);
        frames.push_back(std::move(f));
    }
    return frames;
}

// What the library delivers of those frames: the chain of the library,
// modelled from its rules, from the warm-up on.
Samples delivered_from(const std::vector<Samples>& frames) {
    model::Chain chain;
    Samples out;
    for (std::size_t k = kWarmUp; k < frames.size(); ++k) {
        const auto d = chain.push(frames[k]);
        out.insert(out.end(), d.samples.begin(), d.samples.end());
    }
    return out;
}

// What was sent, as a mono 32-bit WAV at the peripheral's rate.
std::string sent_wav(int rate) {
    const std::string path = scratch("sent.wav");
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_32;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    EXPECT_NE(f, nullptr);
    for (const Samples& frame : sent_frames()) {
        sf_write_int(f, frame.data(), static_cast<sf_count_t>(frame.size()));
    }
    sf_close(f);
    return path;
}

// Runs `args` as the user `uid` (root when 0), with `env` added.
Result run_as(int uid, const Words& args) {
    const std::string out = scratch("out-" + std::to_string(getpid())), err = out + ".err";
    const pid_t pid = fork();
    if (pid == 0) {
        const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) _exit(126);
        if (uid != 0 && (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)) {
            _exit(126);
        }
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    Result r;
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = slurp(out);
    r.err = slurp(err);
    unlink(out.c_str());
    unlink(err.c_str());
    return r;
}

// The scratch folder is open to the user who is not root.
std::string user_scratch(const std::string& name) {
    const std::string path = scratch(name);
    chmod(path.substr(0, path.rfind('/')).c_str(), 0777);
    return path;
}

// Waits up to 10 s for `done`.
template <typename Done>
bool wait_for(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// gpiolib's own account of the board's line at `offset`, from debugfs:
// "gpio-N (NAME |CONSUMER) out hi" once someone holds it, else empty.
std::string held_line(int offset) {
    const std::string want = "gpio-" + std::to_string(cs_line() + offset) + " ";
    std::istringstream in(slurp("/sys/kernel/debug/gpio"));
    std::string l;
    while (std::getline(in, l)) {
        const auto at = l.find(want);
        if (at != std::string::npos) return l.substr(at);
    }
    return "";
}

void expect_no_fault() {
    EXPECT_EQ(stat("cs_faults"), 0);
    EXPECT_EQ(stat("protocol_faults"), 0);
}

// The README's main capture, with the line the kernel numbered: what it
// writes is what the library makes of what the board sent, bit for bit.
TEST(Kernel, TheReadmesCaptureIsBitForBitWhatWasSent) {
    fresh_board();
    const std::string take = scratch("take.wav");
    const Result r =
        run(record({"-D", kNode, "--cs-gpio", std::to_string(cs_line()), "-d", "5", take}));
    ASSERT_EQ(r.status, 0) << r.err;
    const Wav w = read_wav(take);
    ASSERT_EQ(w.samples.size(), 80000u);
    const Samples want = delivered_from(sent_frames());
    ASSERT_GE(want.size(), w.samples.size());
    EXPECT_TRUE(std::equal(w.samples.begin(), w.samples.end(), want.begin()))
        << "the recording is not the library's chain of what was sent";
    expect_no_fault();
}

struct Failure {
    const char* name;
    const char* device;
    int line;  // relative to the board's base; a large one: no chip holds it
    int uid;
    const char* code;   // the dump's module line
    const char* error;  // the dump's system line
};

void PrintTo(const Failure& f, std::ostream* os) {
    *os << f.name;
}

class InitError : public testing::TestWithParam<Failure> {};

// orvane_init's failures, with the kernel's own errno.
TEST_P(InitError, CarriesTheKernelsErrno) {
    const Failure& f = GetParam();
    fresh_board();
    if (f.uid != 0) {
        ASSERT_EQ(chmod(kNode, 0600), 0);
    }
    const int line = f.line >= 90000 ? f.line : cs_line() + f.line;
    const Result r = run_as(f.uid, record({"-D", f.device, "--cs-gpio", std::to_string(line), "-d",
                                           "1", user_scratch("failed.wav")}));
    chmod(kNode, 0666);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find(f.code), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(f.error), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Table, InitError,
    testing::Values(Failure{"NoNode", "/dev/spidev9.9", 0, 0, "init spi error open fail(5)",
                            "No such file or directory(2)"},
                    Failure{"NoPermission", kNode, 0, kUser, "init spi error open fail(5)",
                            "Permission denied(13)"},
                    Failure{"ADirectionTheKernelRefuses", kNode, 7, 0,
                            "init spi cs pin open fail(4)", "Operation not permitted(1)"},
                    Failure{"ALineNoChipHolds", kNode, 99999, 0, "init spi cs pin open fail(4)",
                            "Invalid argument(22)"}),
    [](const testing::TestParamInfo<Failure>& info) { return std::string(info.param.name); });

// The board's GPIO chip by the name the character device has (gpiochipN),
// from gpiodetect: libgpiod 1.x and 2.x both list "NAME [LABEL] (N lines)".
std::string board_chip() {
    const Result r = run(Words{"gpiodetect"});
    std::istringstream lines(r.out);
    std::string l;
    while (std::getline(lines, l)) {
        if (l.find("[orvane-testboard]") != std::string::npos) return l.substr(0, l.find(' '));
    }
    return "orvane-testboard";
}

bool gpiod_1x() {
    return run(Words{"gpioset", "--version"}).out.find("v1.") != std::string::npos;
}

// gpioset holding offset 1 of the board's chip until it is signalled, as
// libgpiod's tools of the machine's userland spell it (1.x or 2.x).
Words gpioset_holding_line_1() {
    if (gpiod_1x()) return Words{"gpioset", "--mode=signal", board_chip(), "1=1"};
    return Words{"gpioset", "-c", board_chip(), "1=1"};
}

// A line another program holds through the GPIO character device is busy
// for sysfs: the kernel's EBUSY.
TEST(Kernel, ALineClaimedByAnotherProgramIsBusy) {
    fresh_board();
    const int line = cs_line() + 1;
    Child holder = start(gpioset_holding_line_1());
    ASSERT_GT(holder.pid, 0);
    ASSERT_TRUE(wait_for([] { return held_line(1).find("gpioset") != std::string::npos; }))
        << slurp("/sys/kernel/debug/gpio");
    const Result r = run(
        record({"-D", kNode, "--cs-gpio", std::to_string(line), "-d", "1", scratch("busy.wav")}));
    kill(holder.pid, SIGTERM);
    finish(holder);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("init spi cs pin open fail(4)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Device or resource busy(16)"), std::string::npos) << r.out;
}

// One process at a time, also across fork: the fork program's two modes,
// as under the simulator, with the bus clean throughout and what the
// parent captured following what was sent.
TEST(Kernel, TheLockHoldsAcrossProcessesAndFork) {
    fresh_board();
    const std::string out = scratch("parent.raw"), line = std::to_string(cs_line()),
                      other = std::to_string(cs_line() + 1);
    const Result r = run(Words{ORVANE_FORK_PROBE, "capture", kNode, line, other, "3", out});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    for (const char* l : {"child stop 0 ", "child init 5 Device or resource busy", "child start 1 ",
                          "third init 5 Device or resource busy", "stop 0 "}) {
        EXPECT_NE(("\n" + r.out).find(std::string("\n") + l), std::string::npos) << l << r.out;
    }
    expect_no_fault();
    const Samples got = read_raw_samples(out);
    const Samples want = delivered_from(sent_frames());
    ASSERT_GE(want.size(), got.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin()));
}

// arecord through the plugin, as the PCM is and through plug at 48 kHz.
struct Arecorded {
    const char* name;
    const char* device;
    const char* format;
    int rate, channels;
};

void PrintTo(const Arecorded& a, std::ostream* os) {
    *os << a.name;
}

class SoundCard : public testing::TestWithParam<Arecorded> {};

TEST_P(SoundCard, RecordsWhatWasSent) {
    const Arecorded& a = GetParam();
    fresh_board();
    // The card's line, as a user sets it in ~/.asoundrc.
    const std::string home = scratch("home");
    mkdir(home.c_str(), 0755);
    write_file(home + "/.asoundrc", "pcm.orvane.cs_gpio " + std::to_string(cs_line()) + "\n");
    setenv("HOME", home.c_str(), 1);
    const std::string out = scratch("arecord.wav");
    const Result r =
        run(Words{"arecord", "-q", "-D", a.device, "-f", a.format, "-r", std::to_string(a.rate),
                  "-c", std::to_string(a.channels), "-d", "3", out});
    ASSERT_EQ(r.status, 0) << r.err;
    expect_follows(out, sent_wav(4000), 4000, a.rate, a.channels);
    expect_no_fault();
}

INSTANTIATE_TEST_SUITE_P(
    Table, SoundCard,
    testing::Values(Arecorded{"Orvane", "orvane", "S32_LE", 16000, 1},
                    Arecorded{"Plug48kStereo", "plug:orvane", "S16_LE", 48000, 2}),
    [](const testing::TestParamInfo<Arecorded>& info) { return std::string(info.param.name); });

// orvane-probe against each fault the board makes, and the line's: the
// report's line, its exit code, and the chip-select line left as the probe
// found it (unexported, or exported and an input).
struct ProbeFault {
    const char* name;
    std::vector<std::pair<const char*, std::string>> parameters;  // the board's faults
    int line;       // relative to the board's base; a large one: no chip holds it
    bool exported;  // the line exported beforehand, as a start-up script leaves it
    int exit_code;
    const char* says;
    const char* line_after;  // nullptr: not judged (the probe gave up on a hung step)
    int uid = 0;             // who runs the probe
    Words options = {};      // the probe's own
};

void PrintTo(const ProbeFault& f, std::ostream* os) {
    *os << f.name;
}

class ProbeOnTheKernel : public testing::TestWithParam<ProbeFault> {};

TEST_P(ProbeOnTheKernel, TellsTheFaultAndLeavesTheLineAsFound) {
    const ProbeFault& f = GetParam();
    fresh_board();
    const int line = f.line >= 90000 ? f.line : cs_line() + f.line;
    const std::string dir = "/sys/class/gpio/gpio" + std::to_string(line);
    // Earlier checks leave the line exported, as the library does.
    if (access(dir.c_str(), F_OK) == 0) {
        write_file("/sys/class/gpio/unexport", std::to_string(line) + "\n");
    }
    if (f.exported) {
        // gpiolib keeps a line's direction across its unexport: an input,
        // as a start-up script leaves it.
        write_file("/sys/class/gpio/export", std::to_string(line) + "\n");
        write_file(dir + "/direction", "in\n");
    }
    for (const auto& [name, value] : f.parameters) write_file(kParameters + name, value);
    const Words probe =
        tool(ORVANE_PROBE) + Words{"-D", kNode, "--cs-gpio", std::to_string(line), "-d", "2"};
    const Result r = run_as(f.uid, probe + f.options);
    write_file(kParameters + "stall", "0");
    EXPECT_EQ(r.status, f.exit_code) << r.out << r.err;
    EXPECT_NE(r.out.find(f.says), std::string::npos) << r.out;
    if (f.line_after != nullptr) {
        struct stat st {};
        const std::string after =
            ::stat(dir.c_str(), &st) != 0 ? "unexported" : "exported:" + slurp(dir + "/direction");
        EXPECT_EQ(after, f.line_after) << r.out;
    }
    if (access(dir.c_str(), F_OK) == 0) {
        write_file("/sys/class/gpio/unexport", std::to_string(line) + "\n");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProbeOnTheKernel,
    testing::Values(
        // (The rate measured under emulation is off by up to 1 %: the probe's
        // own tests judge it.)
        ProbeFault{
            "AHealthyBoard", {}, 0, false, 0, "rate     ok   the peripheral sends", "unexported"},
        ProbeFault{"ALineExportedBeforehand",
                   {},
                   0,
                   true,
                   0,
                   "was exported before the probe ran (direction \"in\")",
                   "exported:in\n"},
        ProbeFault{"ALineNoChipHolds",
                   {},
                   99999,
                   false,
                   21,
                   "no GPIO chip holds line 99999",
                   "unexported"},
        ProbeFault{
            "ALineThatCannotBeAnOutput", {}, 7, false, 22, "output   FAIL line", "unexported"},
        ProbeFault{"GpioFilesNotOursToWrite",
                   {},
                   0,
                   false,
                   22,
                   "output   FAIL may not write /sys/class/gpio/export",
                   "unexported",
                   kUser},
        ProbeFault{"OneLengthWordInTenCorrupt",
                   {{"bad_length_every", "10"}},
                   0,
                   false,
                   35,
                   "protocol FAIL ",
                   "unexported"},
        ProbeFault{"MisoStuckLow",
                   {{"miso_stuck", "0"}},
                   0,
                   false,
                   30,
                   "the peripheral sends nothing",
                   "unexported"},
        ProbeFault{"MisoStuckHigh",
                   {{"miso_stuck", "255"}},
                   0,
                   false,
                   30,
                   "the peripheral sends nothing",
                   "unexported"},
        ProbeFault{"MisoStuckNearFullScale",
                   {{"miso_stuck", "127"}},
                   0,
                   false,
                   35,
                   "protocol FAIL ",
                   "unexported"},
        ProbeFault{"APeripheralOnAnotherLine",
                   {{"listen_line", "1"}},
                   0,
                   false,
                   30,
                   "the peripheral sends nothing",
                   "unexported"},
        ProbeFault{"ALoopbackThatComesBack",
                   {{"loopback", "1"}},
                   0,
                   false,
                   0,
                   "loopback ok   512 bytes came back as sent",
                   "unexported",
                   0,
                   {"--loopback"}},
        ProbeFault{"ALoopbackWithNoWire",
                   {},
                   0,
                   false,
                   36,
                   "loopback FAIL 511 of 512 bytes came back wrong",
                   "unexported",
                   0,
                   {"--loopback"}},
        ProbeFault{"ABusThatHangs",
                   {{"stall", "1"}},
                   0,
                   false,
                   34,
                   "the capture step did not finish in 12 s",
                   nullptr}),
    [](const testing::TestParamInfo<ProbeFault>& info) { return std::string(info.param.name); });

// While capture runs, gpioinfo shows the chip-select line in use, an
// output, by sysfs.
TEST(Kernel, GpioinfoShowsTheLineInUse) {
    fresh_board();
    Child recording = start(record({"-q", "-D", kNode, "--cs-gpio", std::to_string(cs_line()), "-d",
                                    "3", scratch("info.wav")}));
    ASSERT_GT(recording.pid, 0);
    ASSERT_TRUE(wait_for([] { return stat("frames_sent") > kWarmUp; }));
    const std::string held = held_line(0);
    const Result info =
        run(gpiod_1x() ? Words{"gpioinfo", board_chip()} : Words{"gpioinfo", "-c", board_chip()});
    EXPECT_EQ(finish(recording).status, 0);
    ASSERT_EQ(info.status, 0) << info.err;
    std::istringstream lines(info.out);
    std::string l, cs;
    while (std::getline(lines, l)) {
        if (l.find("ORVANE_CS") != std::string::npos) cs = l;
    }
    EXPECT_NE(cs.find("output"), std::string::npos) << info.out;
    EXPECT_NE(cs.find("sysfs"), std::string::npos) << info.out;
    EXPECT_NE(held.find("|sysfs"), std::string::npos) << held;
    EXPECT_NE(held.find(") out "), std::string::npos) << held;
}

}  // namespace
