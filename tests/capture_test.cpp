// The capture thread against the simulated board, end to end through the
// shared library: framing, length checks, warm-up and timeline, faults,
// the poll pause, start-up codes and callback changes. Every case runs in a
// process of its own; the testbed outlives the capture thread.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>

#include "capture_fixture.h"
#include "chain_model.h"
#include "descriptors.h"
#include "stdout_capture.h"

extern char** environ;

namespace {

using namespace capture;
using board::Board;
using board::Reply;
using board::Transfer;

// The model's deliveries for frames that all reach the library intact.
std::vector<Samples> expected_deliveries(const std::vector<Samples>& frames) {
    model::Chain chain;
    std::vector<Samples> out;
    for (std::size_t k = kWarmUp; k < frames.size(); ++k) {
        const auto d = chain.push(frames[k]);
        if (d.delivered) out.push_back(d.samples);
    }
    return out;
}

void expect_deliveries(const std::vector<Samples>& want) {
    ASSERT_TRUE(wait_deliveries(want.size()))
        << "delivered " << delivered().size() << " of " << want.size();
    const auto got = delivered();
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        ASSERT_EQ(got[i].samples, want[i]) << "delivery " << i;
    }
}

TEST(Capture, FramesEveryTransferWithChipSelect) {
    Board& board = board::process_board();
    queue_numbered(board, 0, 12, 4);
    board.queue(Reply::length(0));
    board.queue(Reply::length(-1));
    queue_numbered(board, 12, 1, 4);
    start(board);
    ASSERT_TRUE(wait_script_done(board));

    const auto log = board.transfers();
    ASSERT_GE(log.size(), 27u);
    std::size_t i = 0;
    int cycles = 0;
    while (i < log.size()) {
        const Transfer& length = log[i];
        ASSERT_EQ(length.requested, 4u) << "transfer " << i << " is not a length read";
        ASSERT_EQ(length.cs_level, 0) << "transfer " << i;
        // Each cycle drives the line low once, then high once.
        ASSERT_EQ(length.cs_writes, static_cast<std::size_t>(2 * cycles + 1)) << "transfer " << i;
        if (i + 1 < log.size() && log[i + 1].requested != 4u) {
            // The payload read belongs to the same low phase.
            EXPECT_EQ(log[i + 1].cs_level, 0);
            EXPECT_EQ(log[i + 1].cs_writes, length.cs_writes);
            i += 2;
        } else {
            i += 1;
        }
        ++cycles;
    }
    // Lengths 0 and -1 were not followed by a payload read.
    EXPECT_EQ(log[24].requested, 4u);
    EXPECT_EQ(log[25].requested, 4u);
    EXPECT_EQ(log[26].requested, 4u);
    EXPECT_EQ(log[27].requested, 16u);
    // High after every cycle: the levels alternate, starting low.
    const std::vector<int> levels = board.cs_levels();
    ASSERT_GE(levels.size(), 2u * static_cast<std::size_t>(cycles - 1));
    for (std::size_t k = 0; k < levels.size(); ++k) EXPECT_EQ(levels[k], static_cast<int>(k % 2));
}

struct LengthCase {
    const char* name;
    std::vector<std::uint8_t> word;  // the length word as sent
    int payload_bytes;               // what the library then reads; -1: no payload read
    bool counted;
    const char* warning;
};

void PrintTo(const LengthCase& c, std::ostream* os) {
    *os << c.name;
}

class Length : public testing::TestWithParam<LengthCase> {};

// After the warm-up and two filling frames, one frame with the length under
// test, then frame 13: what is delivered shows whether it was counted.
TEST_P(Length, IsCheckedBeforeThePayloadIsRead) {
    const LengthCase& c = GetParam();
    Board& board = board::process_board();
    StdoutCapture out;
    std::vector<Samples> frames = queue_numbered(board, 0, 11, 5);
    board.queue(Reply::raw(c.word));
    if (c.payload_bytes > 0) {
        Samples payload(static_cast<std::size_t>((c.payload_bytes + 3) / 4), 7);
        Reply r = Reply::samples(payload);
        r.bytes.resize(static_cast<std::size_t>(c.payload_bytes));
        board.queue(r);
    }
    const Samples last = queue_numbered(board, 13, 1, 5).front();
    start(board);
    ASSERT_TRUE(wait_script_done(board));

    const auto log = board.transfers();
    ASSERT_GT(log.size(), 24u);
    EXPECT_EQ(log[22].requested, 4u);
    if (c.payload_bytes > 0) {
        EXPECT_EQ(log[23].requested, static_cast<std::size_t>(c.payload_bytes));
    } else {
        EXPECT_EQ(log[23].requested, 4u);  // straight on to the next frame's length
    }
    EXPECT_EQ(out.text(), c.warning);

    const auto got = delivered();
    const int n = c.payload_bytes > 0 ? c.payload_bytes / 4 : 0;
    if (c.counted) frames.push_back(Samples(static_cast<std::size_t>(n), 7));
    frames.push_back(last);
    const auto want = expected_deliveries(frames);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i].samples, want[i]) << i;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Length,
    testing::Values(LengthCase{"Zero", board::le32(0), -1, false, ""},
                    LengthCase{"Negative", {0xff, 0xff, 0xff, 0xff}, -1, false, ""},
                    LengthCase{"MostNegative", board::le32(INT32_MIN), -1, false, ""},
                    LengthCase{"Oversize", board::le32(8001), -1, false,
                               "WARNING: rxdatabytesize(8001) > voiceBufSize \n"},
                    LengthCase{"Huge", board::le32(INT32_MAX), -1, false,
                               "WARNING: rxdatabytesize(2147483647) > voiceBufSize \n"},
                    LengthCase{"One", board::le32(1), 1, true, ""},
                    LengthCase{"Three", board::le32(3), 3, true, ""},
                    LengthCase{"NotAMultipleOfFour", board::le32(10), 10, true, ""},
                    LengthCase{"Full", board::le32(8000), 8000, true, ""}),
    [](const testing::TestParamInfo<LengthCase>& info) { return std::string(info.param.name); });

TEST(Capture, TinyFramesDeliverCountZeroAfterWarmUp) {
    Board& board = board::process_board();
    for (int k = 0; k < 13; ++k) {
        board.queue(Reply::length(2));
        board.queue(Reply::raw({1, 2}));
    }
    start(board);
    ASSERT_TRUE(wait_deliveries(2));
    for (const Delivery& d : delivered()) EXPECT_TRUE(d.samples.empty());
}

TEST(Capture, TimelineMatchesTheModelOfTheWholeChain) {
    std::mt19937 rng(4242);
    std::uniform_int_distribution<int> value(-400000000, 400000000);
    std::uniform_int_distribution<int> spike(0, 60);
    std::vector<int> lengths = {16, 16,  16, 16, 16,  16,   16,   16,   16,   16, 16, 16,
                                16,  // equal
                                7,  300, 1,  2,  999, 1000, 1001, 1500, 2000, 3,  64, 16};
    std::vector<Samples> frames;
    for (int n : lengths) {
        Samples f(static_cast<std::size_t>(n));
        for (auto& s : f)
            s = spike(rng) == 0 ? (value(rng) > 0 ? INT32_MAX : INT32_MIN) : value(rng);
        frames.push_back(f);
    }
    Board& board = board::process_board();
    for (const Samples& f : frames) board.queue_frame(f);
    start(board);
    const auto want = expected_deliveries(frames);
    ASSERT_EQ(want.size(), frames.size() - 11);
    expect_deliveries(want);
    // Frame 12 delivers frame 11 (index 10) four times over, and so on.
    EXPECT_EQ(delivered()[0].samples.size(), 4 * frames[10].size());
    EXPECT_EQ(delivered()[9].samples.size(), 4000u);  // 1001 samples, cut
    ASSERT_TRUE(wait_script_done(board));
    EXPECT_EQ(delivered().size(), want.size());
}

struct Fault {
    const char* name;
    bool on_length;  // the length read, else the payload read
    int error;       // errno, or 0 for a short read
};

void PrintTo(const Fault& f, std::ostream* os) {
    *os << f.name;
}

class FaultyRead : public testing::TestWithParam<Fault> {};

// A frame whose length or payload read fails or comes back short is no
// frame: nothing is counted or delivered for it, and capture goes on.
TEST_P(FaultyRead, MakesNoFrameAndCaptureGoesOn) {
    const Fault& f = GetParam();
    Board& board = board::process_board();
    std::vector<Samples> frames;
    for (int k = 0; k < 16; ++k) {
        const Samples frame = numbered_frame(k, 6);
        if (k == 12 || k == 5) {  // a faulty cycle in the warm-up and one after it
            if (f.on_length) {
                board.queue(f.error != 0 ? Reply::fail(f.error) : Reply::raw({24, 0}));
            } else {
                board.queue(Reply::length(24));
                Reply partial = Reply::samples(frame);
                partial.bytes.resize(10);
                board.queue(f.error != 0 ? Reply::fail(f.error) : partial);
            }
        }
        board.queue_frame(frame);
        frames.push_back(frame);
    }
    start(board);
    expect_deliveries(expected_deliveries(frames));
    ASSERT_TRUE(wait_script_done(board));
    EXPECT_EQ(delivered().size(), 5u);
    // The line went high after each faulty read, as after every cycle.
    const auto levels = board.cs_levels();
    for (std::size_t k = 0; k < levels.size(); ++k) EXPECT_EQ(levels[k], static_cast<int>(k % 2));
}

INSTANTIATE_TEST_SUITE_P(
    Table, FaultyRead,
    testing::Values(Fault{"LengthEIO", true, EIO}, Fault{"LengthEAGAIN", true, EAGAIN},
                    Fault{"LengthEINTR", true, EINTR}, Fault{"LengthENODEV", true, ENODEV},
                    Fault{"LengthEMSGSIZE", true, EMSGSIZE}, Fault{"LengthShort", true, 0},
                    Fault{"PayloadEIO", false, EIO}, Fault{"PayloadEAGAIN", false, EAGAIN},
                    Fault{"PayloadEINTR", false, EINTR}, Fault{"PayloadENODEV", false, ENODEV},
                    Fault{"PayloadEMSGSIZE", false, EMSGSIZE}, Fault{"PayloadShort", false, 0}),
    [](const testing::TestParamInfo<Fault>& info) { return std::string(info.param.name); });

TEST(Capture, ResumesAfterTheDeviceFailedForARunOfCycles) {
    Board& board = board::process_board();
    std::vector<Samples> frames = queue_numbered(board, 0, 11, 8);
    for (int k = 0; k < 25; ++k) board.queue(Reply::fail(ENODEV));
    const std::vector<Samples> after = queue_numbered(board, 11, 4, 8);
    frames.insert(frames.end(), after.begin(), after.end());
    start(board);
    expect_deliveries(expected_deliveries(frames));
}

TEST(Capture, PausesAtLeastTenMillisecondsAfterEveryCycle) {
    Board& board = board::process_board();
    queue_numbered(board, 0, 14, 32);
    start(board);
    ASSERT_TRUE(board.wait_transfers(60, kDeadline));
    std::vector<board::Clock::time_point> cycle_starts;
    for (const Transfer& t : board.transfers()) {
        if (t.requested == 4) cycle_starts.push_back(t.at);
    }
    ASSERT_GE(cycle_starts.size(), 40u);
    for (std::size_t k = 1; k < cycle_starts.size(); ++k) {
        const auto gap = cycle_starts[k] - cycle_starts[k - 1];
        EXPECT_GE(gap, 10ms) << "cycle " << k;
        EXPECT_LT(gap, 2s) << "cycle " << k;
    }
}

TEST(Capture, SecondStartIsRefused) {
    Board& board = board::process_board();
    start(board);
    EXPECT_EQ(orvane_start_capture(), ORVANE_ERR_HAS_STARTED);
    EXPECT_EQ(orvane_start_capture(), ORVANE_ERR_HAS_STARTED);
    StdoutCapture out;
    orvane_dump_last_error();
    EXPECT_EQ(out.text(), expected_dump("success", 0, 0));
}

int thread_count() {
    int n = 0;
    DIR* dir = opendir("/proc/self/task");
    while (dirent* e = readdir(dir)) n += e->d_name[0] != '.';
    closedir(dir);
    return n;
}

TEST(Capture, ConcurrentStartsCreateExactlyOneThread) {
    Board& board = board::process_board();
    ASSERT_EQ(orvane_init(Board::kDevice, board.cs_gpio(), record), ORVANE_SUCCESS);
    constexpr int kCallers = 8;
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<int> codes(kCallers, -1);
    std::vector<std::thread> callers;
    for (int t = 0; t < kCallers; ++t) {
        callers.emplace_back([&, t] {
            ++ready;
            while (!go.load()) std::this_thread::yield();
            codes[t] = orvane_start_capture();
        });
    }
    while (ready.load() != kCallers) std::this_thread::yield();
    const int before = thread_count() - kCallers;
    go = true;
    for (auto& c : callers) c.join();
    EXPECT_EQ(std::count(codes.begin(), codes.end(), ORVANE_SUCCESS), 1);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), ORVANE_ERR_HAS_STARTED), kCallers - 1);
    EXPECT_EQ(thread_count(), before + 1);
    // One poller: the transfers keep the one-cycle rhythm of a single thread.
    queue_numbered(board, 0, 13, 4);
    ASSERT_TRUE(wait_deliveries(2));
    const auto log = board.transfers();
    for (std::size_t i = 0; i + 1 < log.size(); ++i) {
        EXPECT_LE(log[i].cs_writes, log[i + 1].cs_writes);
    }
}

TEST(Capture, NullCallbackStillReadsCountsAndFiltersFrames) {
    Board& board = board::process_board();
    std::vector<Samples> frames = queue_numbered(board, 0, 12, 4);
    start(board, nullptr);
    ASSERT_TRUE(wait_script_done(board));
    EXPECT_TRUE(delivered().empty());
    // Warm-up and filling are over: with a callback, the very next frame delivers.
    ASSERT_EQ(orvane_init(Board::kDevice, board.cs_gpio(), record), ORVANE_SUCCESS);
    frames.push_back(queue_numbered(board, 12, 1, 4).front());
    const auto want = expected_deliveries(frames);
    ASSERT_TRUE(wait_deliveries(1));
    ASSERT_TRUE(wait_script_done(board));
    ASSERT_EQ(delivered().size(), 1u);
    EXPECT_EQ(delivered()[0].samples, want.back());
}

std::atomic<int> other_calls{0};
void other_callback(const std::int32_t*, int) {
    ++other_calls;
}

TEST(Capture, InitDuringCaptureSwitchesTheCallback) {
    Board& board = board::process_board();
    queue_numbered(board, 0, 13, 4);
    start(board);
    ASSERT_TRUE(wait_deliveries(2));
    ASSERT_TRUE(wait_script_done(board));
    ASSERT_EQ(orvane_init(Board::kDevice, board.cs_gpio(), other_callback), ORVANE_SUCCESS);
    queue_numbered(board, 13, 3, 4);
    ASSERT_TRUE(wait_script_done(board));
    EXPECT_EQ(other_calls.load(), 3);
    EXPECT_EQ(delivered().size(), 2u);
}

void slow_record(const std::int32_t* samples, int count) {
    record(samples, count);
    std::this_thread::sleep_for(50ms);
}

TEST(Capture, ASlowCallbackHoldsPollingBackAndMissesNothing) {
    Board& board = board::process_board();
    const std::vector<Samples> frames = queue_numbered(board, 0, 18, 12);
    start(board, slow_record);
    expect_deliveries(expected_deliveries(frames));
    ASSERT_TRUE(wait_script_done(board));
    EXPECT_EQ(delivered().size(), frames.size() - 11);  // each frame once, none twice
    // The poll after a delivery waits for the callback and the pause.
    const auto got = delivered();
    for (std::size_t i = 1; i < got.size(); ++i) EXPECT_GE(got[i].at - got[i - 1].at, 60ms);
}

TEST(Capture, WritesNothingToStandardOutputButTheWarningAndTheDump) {
    StdoutCapture out;
    Board& board = board::process_board();
    queue_numbered(board, 0, 12, 16);
    board.queue(Reply::length(8004));
    board.queue(Reply::fail(EIO));
    queue_numbered(board, 12, 3, 16);
    start(board);
    ASSERT_TRUE(wait_deliveries(4));
    ASSERT_TRUE(wait_script_done(board));
    const std::string warning = "WARNING: rxdatabytesize(8004) > voiceBufSize \n";
    EXPECT_EQ(out.text(), warning);
    orvane_dump_last_error();
    EXPECT_EQ(out.text(), warning + expected_dump("success", 0, 0));
}

TEST(Capture, ChildrenInheritNoDescriptorOfTheLibrary) {
    Board& board = board::process_board();
    const auto before = open_descriptors();
    start(board);
    const auto ours = descriptors_since(before);
    ASSERT_EQ(ours.size(), 2u);

    // A child lists what it holds, while capture runs.
    char listing[] = "/tmp/orvane-child-fds-XXXXXX";
    const int fd = mkstemp(listing);
    ASSERT_GE(fd, 0);
    close(fd);
    const std::string script =
        "for f in /proc/self/fd/*; do readlink \"$f\"; done > " + std::string(listing);
    const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    std::ifstream in(listing);
    std::string line, seen;
    while (std::getline(in, line)) seen += line + "\n";
    unlink(listing);
    ASSERT_FALSE(seen.empty());
    for (const Descriptor& d : ours) {
        EXPECT_EQ(seen.find(d.target + "\n"), std::string::npos) << d.target << " inherited:\n"
                                                                 << seen;
    }
}

bool under_a_memory_checker() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#else
    const char* preload = std::getenv("LD_PRELOAD");
    return preload != nullptr && std::strstr(preload, "vgpreload") != nullptr;
#endif
}

// With no address space left for a thread's stack, thread creation fails:
// code 3, its error number in the dump, and a later call may succeed.
TEST(Capture, AFailedThreadCreationCanBeRetried) {
    if (under_a_memory_checker()) GTEST_SKIP() << "the memory checker owns the address space";
    Board& board = board::process_board();
    ASSERT_EQ(orvane_init(Board::kDevice, board.cs_gpio(), record), ORVANE_SUCCESS);

    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_AS, &saved), 0);
    long pages = 0, resident = 0;
    {
        std::ifstream statm("/proc/self/statm");
        statm >> pages >> resident;
    }
    rlimit tight = saved;
    tight.rlim_cur =
        static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (1 << 20);
    ASSERT_EQ(setrlimit(RLIMIT_AS, &tight), 0);
    // An emulator may keep the limit to itself: then there is nothing to test.
    void* probe =
        mmap(nullptr, 64 << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (probe != MAP_FAILED) {
        munmap(probe, 64 << 20);
        ASSERT_EQ(setrlimit(RLIMIT_AS, &saved), 0);
        GTEST_SKIP() << "the address-space limit is not enforced here";
    }
    const int refused = orvane_start_capture();
    ASSERT_EQ(setrlimit(RLIMIT_AS, &saved), 0);
    ASSERT_EQ(refused, ORVANE_ERR_CREATE_THREAD);
    {
        StdoutCapture out;
        orvane_dump_last_error();
        EXPECT_EQ(out.text(), expected_dump("success", 0, EAGAIN));
    }
    EXPECT_EQ(orvane_start_capture(), ORVANE_SUCCESS);
    EXPECT_EQ(orvane_start_capture(), ORVANE_ERR_HAS_STARTED);
    queue_numbered(board, 0, 12, 4);
    EXPECT_TRUE(wait_deliveries(1));
}

}  // namespace
