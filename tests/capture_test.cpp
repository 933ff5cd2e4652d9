// SPDX-License-Identifier: MIT
// The capture thread against the simulated board, end to end through the
// shared library: framing, length checks, warm-up and timeline, faults,
// the poll pause, start-up codes and callback changes. Every case runs in a
// process of its own; the testbed outlives the capture thread.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include "capture_fixture.h"
#include "chain_model.h"
#include "descriptors.h"
#include "direction_fifo.h"
#include "output_capture.h"

extern char** environ;

namespace {

using namespace capture;
using board::Board;
using board::Reply;
using board::Transfer;

// Waits for a condition another thread makes true, up to the deadline.
bool tools_wait(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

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

// Every read happens with the line low, and the reads of one cycle share its
// one low phase: the reads of cycle k (from 0) see 2k + 1 level writes.
void expect_one_low_phase_per_cycle(const std::vector<Transfer>& log) {
    std::size_t cycle = 0;
    for (std::size_t i = 0; i < log.size(); ++i) {
        ASSERT_EQ(log[i].cs_level, 0) << "transfer " << i;
        if (i > 0 && log[i].cs_writes != log[i - 1].cs_writes) ++cycle;
        ASSERT_EQ(log[i].cs_writes, 2 * cycle + 1) << "transfer " << i;
    }
}

// The reads of each cycle, in order, by their sizes.
std::vector<std::vector<std::size_t>> reads_by_cycle(const std::vector<Transfer>& log) {
    std::vector<std::vector<std::size_t>> cycles;
    for (std::size_t i = 0; i < log.size(); ++i) {
        if (i == 0 || log[i].cs_writes != log[i - 1].cs_writes) cycles.emplace_back();
        cycles.back().push_back(log[i].requested);
    }
    return cycles;
}

// Levels of a line: alternating, starting low.
void expect_alternating_from_low(const std::vector<int>& levels) {
    for (std::size_t k = 0; k < levels.size(); ++k)
        EXPECT_EQ(levels[k], static_cast<int>(k % 2)) << k;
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
    expect_one_low_phase_per_cycle(log);
    const auto cycles = reads_by_cycle(log);
    ASSERT_GE(cycles.size(), 16u);
    for (std::size_t k = 0; k < 15; ++k) {
        // A length read, then the payload; none after lengths 0 and -1.
        const std::vector<std::size_t> want =
            k == 12 || k == 13 ? std::vector<std::size_t>{4} : std::vector<std::size_t>{4, 16};
        EXPECT_EQ(cycles[k], want) << "cycle " << k;
    }
    // High after every cycle: the levels alternate, starting low.
    const std::vector<int> levels = board.cs_levels();
    ASSERT_GE(levels.size(), 2u * (cycles.size() - 1));
    expect_alternating_from_low(levels);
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
    OutputCapture out(STDOUT_FILENO), err(STDERR_FILENO);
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
        // In pieces no longer than the driver's default limit.
        EXPECT_EQ(log[23].requested, static_cast<std::size_t>(std::min(c.payload_bytes, 4096)));
    } else {
        EXPECT_EQ(log[23].requested, 4u);  // straight on to the next frame's length
    }
    EXPECT_EQ(err.text(), c.warning);  // in one line, on standard error
    EXPECT_EQ(out.text(), "");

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

enum class Where { Length, Payload, SecondPiece };

struct Fault {
    const char* name;
    Where where;
    int error;  // errno, or 0 for a short read
};

void PrintTo(const Fault& f, std::ostream* os) {
    *os << f.name;
}

class FaultyRead : public testing::TestWithParam<Fault> {};

// A frame whose length read, payload read or any piece of its payload fails
// or comes back short is no frame: nothing is counted or delivered for it,
// and capture goes on.
TEST_P(FaultyRead, MakesNoFrameAndCaptureGoesOn) {
    const Fault& f = GetParam();
    Board& board = board::process_board();
    // Frames long enough to need two reads where the second one fails.
    const int length = f.where == Where::SecondPiece ? 1500 : 6;
    const auto bytes = static_cast<std::size_t>(length * 4);
    std::vector<Samples> frames;
    for (int k = 0; k < 16; ++k) {
        const Samples frame = numbered_frame(k, length);
        if (k == 12 || k == 5) {  // a faulty cycle in the warm-up and one after it
            Reply whole = Reply::samples(frame);
            if (f.where == Where::Length) {
                board.queue(f.error != 0 ? Reply::fail(f.error) : Reply::raw({24, 0}));
            } else {
                board.queue(Reply::length(static_cast<std::int32_t>(bytes)));
                std::size_t good = 0;  // bytes served whole before the fault
                if (f.where == Where::SecondPiece) {
                    good = 4096;
                    board.queue(Reply::raw({whole.bytes.begin(), whole.bytes.begin() + 4096}));
                }
                Reply partial = Reply::raw(
                    {whole.bytes.begin() + static_cast<long>(good), whole.bytes.end() - 2});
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
    expect_alternating_from_low(board.cs_levels());
    expect_one_low_phase_per_cycle(board.transfers());
}

INSTANTIATE_TEST_SUITE_P(
    Table, FaultyRead,
    testing::Values(
        Fault{"LengthEIO", Where::Length, EIO}, Fault{"LengthEAGAIN", Where::Length, EAGAIN},
        Fault{"LengthEINTR", Where::Length, EINTR}, Fault{"LengthENODEV", Where::Length, ENODEV},
        Fault{"LengthEMSGSIZE", Where::Length, EMSGSIZE}, Fault{"LengthShort", Where::Length, 0},
        Fault{"PayloadEIO", Where::Payload, EIO}, Fault{"PayloadEAGAIN", Where::Payload, EAGAIN},
        Fault{"PayloadEINTR", Where::Payload, EINTR},
        Fault{"PayloadENODEV", Where::Payload, ENODEV},
        Fault{"PayloadEMSGSIZE", Where::Payload, EMSGSIZE},
        Fault{"PayloadShort", Where::Payload, 0}, Fault{"SecondPieceEIO", Where::SecondPiece, EIO},
        Fault{"SecondPieceShort", Where::SecondPiece, 0}),
    [](const testing::TestParamInfo<Fault>& info) { return std::string(info.param.name); });

struct Limit {
    const char* name;
    long bufsiz;        // what the board's driver accepts; 0: any length
    bool file;          // whether the driver's parameter file exists
    const char* text;   // what it holds; empty: the limit
    std::size_t piece;  // the longest read the library should make; 0: one read
};

void PrintTo(const Limit& l, std::ostream* os) {
    *os << l.name;
}

class DriverLimit : public testing::TestWithParam<Limit> {};

// Frames longer than the driver's limit are read in consecutive pieces of at
// most that many bytes, in one low phase, and arrive whole; without a
// readable limit a payload goes in one read.
TEST_P(DriverLimit, LongFramesAreReadInPiecesItAccepts) {
    const Limit& l = GetParam();
    Board::Config config;
    config.spidev_bufsiz = l.bufsiz;
    config.bufsiz_file = l.file;
    config.bufsiz_text = l.text;
    Board& board = board::process_board(config);
    std::vector<Samples> frames = queue_numbered(board, 0, 11, 2000);
    for (int n : {1001, 1500, 2000, 1024, 250, 1999}) {
        frames.push_back(numbered_frame(static_cast<int>(frames.size()), n));
        board.queue_frame(frames.back());
    }
    start(board);
    expect_deliveries(expected_deliveries(frames));
    ASSERT_TRUE(wait_script_done(board));

    const auto log = board.transfers();
    expect_one_low_phase_per_cycle(log);
    EXPECT_EQ(board.totals().refused_too_long, 0);
    const auto cycles = reads_by_cycle(log);
    ASSERT_GE(cycles.size(), frames.size());
    for (std::size_t k = 0; k < frames.size(); ++k) {
        std::vector<std::size_t> want{4};
        const std::size_t bytes = frames[k].size() * 4;
        const std::size_t piece = l.piece == 0 ? bytes : l.piece;
        for (std::size_t done = 0; done < bytes; done += piece)
            want.push_back(std::min(piece, bytes - done));
        EXPECT_EQ(cycles[k], want) << "cycle " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, DriverLimit,
    testing::Values(Limit{"Default4096", 4096, true, "", 4096},
                    Limit{"Odd1000", 1000, true, "", 1000}, Limit{"Odd4093", 4093, true, "", 4093},
                    Limit{"NoFile", 0, false, "", 0}, Limit{"Zero", 0, true, "0\n", 0},
                    Limit{"Negative", 0, true, "-4096\n", 0},
                    Limit{"NotANumber", 0, true, "many\n", 0}, Limit{"Empty", 0, true, "\n", 0},
                    Limit{"TrailingJunk", 0, true, "1000x\n", 0},
                    Limit{"TwoLines", 0, true, "1000\n\n", 0},
                    Limit{"NoNewline", 1000, true, "1000", 1000}),
    [](const testing::TestParamInfo<Limit>& info) { return std::string(info.param.name); });

TEST(Capture, ResumesAfterTheDeviceFailedForARunOfCycles) {
    Board& board = board::process_board();
    std::vector<Samples> frames = queue_numbered(board, 0, 11, 8);
    for (int k = 0; k < 25; ++k) board.queue(Reply::fail(ENODEV));
    const std::vector<Samples> after = queue_numbered(board, 11, 4, 8);
    frames.insert(frames.end(), after.begin(), after.end());
    start(board);
    expect_deliveries(expected_deliveries(frames));
}

// The pauses between cycles: from the end of each cycle's last read to the
// start of the next cycle's length read.
std::vector<board::Clock::duration> pauses(const std::vector<Transfer>& log) {
    std::vector<board::Clock::duration> gaps;
    for (std::size_t i = 1; i < log.size(); ++i) {
        if (log[i].cs_writes != log[i - 1].cs_writes) gaps.push_back(log[i].at - log[i - 1].done);
    }
    return gaps;
}

TEST(Capture, PausesAtLeastTenMillisecondsAfterEveryCycle) {
    Board& board = board::process_board();
    queue_numbered(board, 0, 14, 32);
    start(board);
    ASSERT_TRUE(board.wait_transfers(60, kDeadline));
    const auto gaps = pauses(board.transfers());
    ASSERT_GE(gaps.size(), 40u);
    for (std::size_t k = 0; k < gaps.size(); ++k) {
        EXPECT_GE(gaps[k], 10ms) << "pause " << k;
        EXPECT_LT(gaps[k], 2s) << "pause " << k;
    }
}

std::atomic<long> capture_tid{0};
std::atomic<long> handled{0};
std::atomic<long> handled_on_capture{0};

void note_capture_thread(const std::int32_t* samples, int count) {
    capture_tid.store(static_cast<long>(syscall(SYS_gettid)));
    record(samples, count);
}

void on_storm(int) {
    handled.fetch_add(1);
    if (static_cast<long>(syscall(SYS_gettid)) == capture_tid.load())
        handled_on_capture.fetch_add(1);
}

// A storm of signals at about 1 kHz against the process, with a handler
// installed (SA_RESTART) and the signal left unblocked by the thread that
// starts capture: the handler never runs on the capture thread, and no pause
// between cycles is cut short.
TEST(Capture, SignalsNeverLandOnTheCaptureThread) {
    struct sigaction action {};
    action.sa_handler = on_storm;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, nullptr), 0);
    // The board's threads and the sender never take the signal; one
    // receiver thread and whatever the starting thread leaves unblocked do.
    sigset_t usr1, saved;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr1, &saved), 0);
    Board& board = board::process_board();
    std::atomic<bool> storming{true};
    std::thread receiver([&] {
        pthread_sigmask(SIG_UNBLOCK, &usr1, nullptr);
        while (storming.load()) pause();
    });
    queue_numbered(board, 0, 13, 8);
    for (int k = 0; k < 100; ++k) board.queue(Reply::length(0));
    queue_numbered(board, 13, 3, 8);

    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &saved, nullptr), 0);
    start(board, note_capture_thread);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr1, nullptr), 0);
    ASSERT_TRUE(wait_deliveries(1));

    const pid_t self = getpid();
    std::thread sender([&] {
        while (storming.load()) {
            kill(self, SIGUSR1);
            std::this_thread::sleep_for(1ms);
        }
    });
    ASSERT_TRUE(wait_script_done(board));
    storming = false;
    sender.join();
    kill(self, SIGUSR1);  // wakes the receiver
    receiver.join();

    EXPECT_GT(handled.load(), 100);
    EXPECT_EQ(handled_on_capture.load(), 0);
    const auto gaps = pauses(board.transfers());
    ASSERT_GE(gaps.size(), 100u);
    for (std::size_t k = 0; k < gaps.size(); ++k) EXPECT_GE(gaps[k], 10ms) << "pause " << k;
    EXPECT_EQ(delivered().size(), 5u);
}

// orvane_init with another chip-select line while a cycle is inside its read:
// the cycle ends by driving high the line it drove low, and the new line
// sees whole low-high cycles only. The new line's direction file is a FIFO,
// so that the call waits there, after its bus requests, until the
// peripheral releases it in the middle of a read, and then reads back
// "out".
TEST(Capture, ReInitWithAnotherLineSwitchesBetweenCycles) {
    Board::Config config;
    config.extra_lines.push_back(26);
    Board& board = board::process_board(config);
    // The peripheral's state outlives the test: the board serves reads up
    // to the very end of the process.
    static const std::string direction = board.line_file(26, "direction");
    ASSERT_EQ(unlink(direction.c_str()), 0);
    ASSERT_EQ(mkfifo(direction.c_str(), 0600), 0);

    static std::atomic<bool> armed{false}, released{false}, switched{false};
    static board::Signal init_done;
    board.set_responder([](const board::Request& r) {
        if (armed.exchange(false)) {
            // Let orvane_init go on, and answer only once it has returned:
            // the line says "out" when orvane_init reads it back (answered
            // off the board's thread).
            std::thread(answer_direction_read, direction, "out\n").detach();
            init_done.update([] { released = true; });
            init_done.wait_until([] { return switched.load(); }, kDeadline);
        }
        return Reply::raw(std::vector<std::uint8_t>(r.requested, 0));
    });
    start(board);
    ASSERT_TRUE(board.wait_transfers(3, kDeadline));

    std::thread reinit([] {
        EXPECT_EQ(orvane_init(Board::kDevice, 26, record), ORVANE_SUCCESS);
        init_done.update([] { switched = true; });
    });
    // Its bus requests are all answered before the peripheral holds a read,
    // as the board serves one request at a time: the shell's "out" comes
    // after them.
    EXPECT_EQ(take_direction_write(direction), "out\n");
    ASSERT_EQ(board.ioctls().size(), 6u);
    armed = true;
    reinit.join();
    // orvane_init returned while the peripheral held the read.
    EXPECT_TRUE(init_done.wait_until([] { return released.load(); }, kDeadline));
    const std::size_t before = board.levels(26).size();
    ASSERT_TRUE(board.wait_transfers(board.transfer_count() + 5, kDeadline));

    const std::vector<int> old_line = board.cs_levels();
    ASSERT_FALSE(old_line.empty());
    expect_alternating_from_low(old_line);
    EXPECT_EQ(old_line.back(), 1) << "the old line was left low";
    const std::vector<int> new_line = board.levels(26);
    EXPECT_GT(new_line.size(), before);
    expect_alternating_from_low(new_line);
}

// A re-init that fails (a line the board does not have: code 4) while
// capture runs leaves capture as it was: the same device and line, whole
// low-high cycles, every delivery; nothing the failed call opened stays open.
TEST(Capture, AFailedReInitLeavesCaptureOnTheOldPair) {
    Board& board = board::process_board();
    const auto first = queue_numbered(board, 0, 15, 16);
    start(board);
    ASSERT_TRUE(wait_deliveries(2));
    // The first failed call's own start-up (the testbed's, the C library's)
    // is not counted; the second leaves the count as it was.
    EXPECT_EQ(orvane_init(Board::kDevice, 99, record), ORVANE_ERR_CS_PIN_OPEN);
    const std::size_t before = fewest_open_descriptors();
    EXPECT_EQ(orvane_init(Board::kDevice, 99, record), ORVANE_ERR_CS_PIN_OPEN);
    EXPECT_EQ(fewest_open_descriptors(), before);
    // One capture throughout: the chain runs on over both batches.
    std::vector<Samples> frames = first;
    for (const Samples& f : queue_numbered(board, 15, 10, 16)) frames.push_back(f);
    expect_deliveries(expected_deliveries(frames));
    ASSERT_TRUE(wait_script_done(board));
    expect_one_low_phase_per_cycle(board.transfers());
    expect_alternating_from_low(board.cs_levels());
}

TEST(Capture, SecondStartIsRefused) {
    Board& board = board::process_board();
    start(board);
    EXPECT_EQ(orvane_start_capture(), ORVANE_ERR_HAS_STARTED);
    EXPECT_EQ(orvane_start_capture(), ORVANE_ERR_HAS_STARTED);
    OutputCapture out;
    orvane_dump_last_error();
    EXPECT_EQ(out.text(), expected_dump("success", 0, 0));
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
    go = true;
    for (auto& c : callers) c.join();
    EXPECT_EQ(std::count(codes.begin(), codes.end(), ORVANE_SUCCESS), 1);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), ORVANE_ERR_HAS_STARTED), kCallers - 1);
    EXPECT_EQ(capture_threads_once(1), 1);
    // One poller: each cycle drives the line low once and high once.
    queue_numbered(board, 0, 13, 4);
    ASSERT_TRUE(wait_deliveries(2));
    ASSERT_TRUE(wait_script_done(board));
    expect_one_low_phase_per_cycle(board.transfers());
    expect_alternating_from_low(board.cs_levels());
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

// Standard output belongs to the application: the library writes there only
// the dump the application asks for; the warning goes to standard error.
TEST(Capture, WritesNothingToStandardOutputButTheDump) {
    std::string before_dump, with_dump, errors;
    {
        OutputCapture out(STDOUT_FILENO), err(STDERR_FILENO);
        Board& board = board::process_board();
        queue_numbered(board, 0, 12, 16);
        board.queue(Reply::length(8004));
        board.queue(Reply::fail(EIO));
        queue_numbered(board, 12, 3, 16);
        start(board);
        const bool delivered = wait_deliveries(4) && wait_script_done(board);
        before_dump = out.text();
        orvane_dump_last_error();
        with_dump = out.text();
        errors = err.text();
        ASSERT_TRUE(delivered);
    }
    EXPECT_EQ(before_dump, "");
    EXPECT_EQ(with_dump, expected_dump("success", 0, 0));
    // The warning, whole, once, as a line of its own (under emulation the
    // testbed may have its own words on standard error).
    const std::string warning = "WARNING: rxdatabytesize(8004) > voiceBufSize \n";
    const std::size_t at = errors.find(warning);
    ASSERT_NE(at, std::string::npos) << errors;
    EXPECT_TRUE(at == 0 || errors[at - 1] == '\n') << errors;
    EXPECT_EQ(errors.find(warning, at + 1), std::string::npos) << errors;
}

TEST(Capture, ChildrenInheritNoDescriptorOfTheLibrary) {
    Board& board = board::process_board();
    const auto before = open_descriptors();
    start(board);
    // The device, the descriptor that holds its lock, and the line.
    const auto ours = descriptors_settled_since(before, 3);
    ASSERT_EQ(ours.size(), 3u) << listing(ours);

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
        OutputCapture out;
        orvane_dump_last_error();
        EXPECT_EQ(out.text(), expected_dump("success", 0, EAGAIN));
    }
    EXPECT_EQ(orvane_start_capture(), ORVANE_SUCCESS);
    EXPECT_EQ(orvane_start_capture(), ORVANE_ERR_HAS_STARTED);
    queue_numbered(board, 0, 12, 4);
    EXPECT_TRUE(wait_deliveries(1));
}

}  // namespace

namespace {

// A stop ends the thread and frees the node; a second is nothing to do; a
// start begins anew, warm-up and filter history included, with frames that
// waited meanwhile.
TEST(Capture, StopEndsCaptureAndAStartBeginsAnew) {
    Board& board = board::process_board();
    const auto first = queue_numbered(board, 0, 15, 16);
    start(board);
    const auto want_first = expected_deliveries(first);
    ASSERT_TRUE(wait_deliveries(want_first.size()));
    ASSERT_TRUE(wait_script_done(board));
    EXPECT_FALSE(node_is_free(Board::kDevice));

    EXPECT_EQ(orvane_stop_capture(), ORVANE_SUCCESS);
    EXPECT_EQ(capture_threads_once(0), 0);
    EXPECT_TRUE(node_is_free(Board::kDevice));
    EXPECT_EQ(orvane_stop_capture(), ORVANE_SUCCESS);
    const std::size_t transfers = board.transfer_count();
    const auto second = queue_numbered(board, 15, 15, 16);
    EXPECT_EQ(board.transfer_count(), transfers);  // nobody polls

    ASSERT_EQ(orvane_start_capture(), ORVANE_SUCCESS);
    EXPECT_EQ(orvane_start_capture(), ORVANE_ERR_HAS_STARTED);
    EXPECT_FALSE(node_is_free(Board::kDevice));
    std::vector<Samples> want = want_first;
    for (const Samples& s : expected_deliveries(second)) want.push_back(s);
    expect_deliveries(want);
}

std::atomic<int> stop_from_callback_at{0};

void stopping_record(const std::int32_t* samples, int count) {
    record(samples, count);
    if (--stop_from_callback_at == 0) {
        EXPECT_EQ(orvane_stop_capture(), ORVANE_SUCCESS);
        EXPECT_EQ(orvane_start_capture(), ORVANE_ERR_HAS_STARTED);
    }
}

// From the callback the stop returns at once; the thread ends when the
// callback returns, and the next start joins it and begins anew.
TEST(Capture, StopFromTheCallbackEndsTheThreadAfterIt) {
    Board& board = board::process_board();
    stop_from_callback_at = 2;
    const auto frames = queue_numbered(board, 0, 20, 16);
    start(board, stopping_record);
    ASSERT_TRUE(wait_deliveries(2));
    EXPECT_EQ(capture_threads_once(0), 0);
    EXPECT_EQ(delivered().size(), 2u);  // nothing after the stop
    ASSERT_EQ(orvane_start_capture(), ORVANE_SUCCESS);
    EXPECT_EQ(orvane_stop_capture(), ORVANE_SUCCESS);
    EXPECT_TRUE(node_is_free(Board::kDevice));
}

}  // namespace

namespace {

using namespace capture;
using board::Board;

// After a stop, another process that took the node meanwhile makes the
// start fail as an init would: EBUSY in errno and the code in the dump.
TEST(Capture, ARestartRefusedForAnotherOwnerSaysWhy) {
    Board& board = board::process_board();
    start(board);
    ASSERT_EQ(orvane_stop_capture(), ORVANE_SUCCESS);
    const int other = open(Board::kDevice, O_RDWR | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    errno = 0;
    EXPECT_EQ(orvane_start_capture(), ORVANE_ERR_SPI_OPEN);
    EXPECT_EQ(errno, EBUSY);
    OutputCapture out;
    orvane_dump_last_error();
    EXPECT_EQ(out.text(), expected_dump("init spi error open fail", 5, EBUSY));
    close(other);
    EXPECT_EQ(orvane_start_capture(), ORVANE_SUCCESS);
    EXPECT_EQ(orvane_stop_capture(), ORVANE_SUCCESS);
}

std::atomic<bool> in_slow_callback{false}, slow_callback_done{false};

// The third delivery takes its time in the callback.
void slow_third_record(const std::int32_t* samples, int count) {
    record(samples, count);
    if (delivered().size() == 3) {
        in_slow_callback = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        slow_callback_done = true;
    }
}

// orvane_stop_capture returns once the capture thread has ended and been
// joined: a callback in progress has returned, and the node is free at
// once.
TEST(Capture, StopReturnsOnlyOnceTheThreadIsJoined) {
    Board& board = board::process_board();
    queue_numbered(board, 0, 30, 16);
    start(board, slow_third_record);
    ASSERT_TRUE(tools_wait([] { return in_slow_callback.load(); }));
    EXPECT_EQ(orvane_stop_capture(), ORVANE_SUCCESS);
    EXPECT_TRUE(slow_callback_done.load());
    EXPECT_TRUE(node_is_free(Board::kDevice));
}

std::size_t node_descriptors() {
    const auto fds = open_descriptors();
    return static_cast<std::size_t>(std::count_if(fds.begin(), fds.end(), is_emulated_node));
}

// A re-init during capture hands the new device to the next cycle; the old
// one is closed at that cycle's boundary, not only at a stop, and the node's
// lock stays (the same node).
TEST(Capture, AReInitClosesTheOldDeviceAtTheNextCycle) {
    Board& board = board::process_board();
    start(board);
    ASSERT_TRUE(board.wait_transfers(3, kDeadline));
    EXPECT_EQ(node_descriptors(), 2u);  // the device and its lock
    ASSERT_EQ(orvane_init(Board::kDevice, 25, record), ORVANE_SUCCESS);
    ASSERT_TRUE(board.wait_transfers(board.transfer_count() + 4, kDeadline));
    EXPECT_EQ(node_descriptors(), 2u);
    EXPECT_FALSE(node_is_free(Board::kDevice));
}

// A re-init to another node frees the old node's lock for other processes
// (at the cycle boundary where the old device closes) and holds the new
// one's.
TEST(Capture, AReInitToAnotherNodeFreesTheOldOnesLock) {
    Board::Config config;
    config.second_node = true;
    Board& board = board::process_board(config);
    start(board);
    ASSERT_TRUE(board.wait_transfers(3, kDeadline));
    EXPECT_FALSE(node_is_free(Board::kDevice));
    ASSERT_EQ(orvane_init(Board::kSecondDevice, 25, record), ORVANE_SUCCESS);
    ASSERT_TRUE(board.wait_transfers(board.transfer_count() + 4, kDeadline));
    EXPECT_TRUE(node_is_free(Board::kDevice));
    EXPECT_FALSE(node_is_free(Board::kSecondDevice));
    EXPECT_EQ(node_descriptors(), 2u);
}

}  // namespace
