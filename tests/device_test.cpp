// SPDX-License-Identifier: MIT
// orvane_init and the error dump against the simulated board, through the
// shared library's public API. Every case runs in a process of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/spi/spidev.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>

#include "board.h"
#include "descriptors.h"
#include "direction_fifo.h"
#include "orvane.h"
#include "output_capture.h"

namespace {

using namespace std::chrono_literals;
using board::Board;

std::string dump() {
    OutputCapture out;
    orvane_dump_last_error();
    return out.text();
}

TEST(Dump, BeforeAnyCallShowsSuccessAndErrorZero) {
    EXPECT_EQ(dump(), expected_dump("success", 0, 0));
}

TEST(Init, ConfiguresTheBusAndPreparesTheLine) {
    Board& board = board::process_board(Board::Config::with_line(23));
    EXPECT_EQ(orvane_init(Board::kDevice, 23, nullptr), ORVANE_SUCCESS);
    const board::BusSettings bus = board.bus();
    EXPECT_EQ(bus.mode, 3);
    EXPECT_EQ(bus.bits_per_word, 8);
    EXPECT_EQ(bus.max_speed_hz, 3000000);
    EXPECT_EQ(board.ioctls(), (std::vector<unsigned long>{SPI_IOC_WR_MODE, SPI_IOC_WR_BITS_PER_WORD,
                                                          SPI_IOC_WR_MAX_SPEED_HZ}));
    EXPECT_TRUE(board.exported(23));
    EXPECT_EQ(board.gpio_file("gpio23/direction"), "out\n");
    EXPECT_EQ(board.levels(23), std::vector<int>{});  // no level before capture
    EXPECT_EQ(board.transfer_count(), 0u);
    EXPECT_EQ(dump(), expected_dump("success", 0, 0));
}

// The device, the descriptor that holds the node's lock, and the line.
TEST(Init, OpensItsDescriptorsCloseOnExec) {
    board::process_board();
    const auto before = open_descriptors();
    ASSERT_EQ(orvane_init(Board::kDevice, 25, nullptr), ORVANE_SUCCESS);
    const auto ours = descriptors_settled_since(before, 3);
    ASSERT_EQ(ours.size(), 3u) << listing(ours);
    EXPECT_EQ(std::count_if(ours.begin(), ours.end(), is_emulated_node), 2);
    EXPECT_EQ(
        std::count_if(ours.begin(), ours.end(),
                      [](const Descriptor& d) { return ends_with(d.target, "/gpio25/value"); }),
        1);
    for (const Descriptor& d : ours) {
        EXPECT_TRUE(fcntl(d.fd, F_GETFD) & FD_CLOEXEC) << d.target;
    }
}

struct InitFailure {
    const char* name;
    unsigned long refused_request;  // 0: none
    const char* device;
    int gpio;
    int code;
    const char* message;
    int sys_error;
};

void PrintTo(const InitFailure& f, std::ostream* os) {
    *os << f.name;
}

class InitFails : public testing::TestWithParam<InitFailure> {};

TEST_P(InitFails, WithTheCodeOfItsCause) {
    const InitFailure& f = GetParam();
    Board& board = board::process_board();
    if (f.refused_request != 0) board.refuse(f.refused_request, f.sys_error);

    const auto before = open_descriptors();
    EXPECT_EQ(orvane_init(f.device, f.gpio, nullptr), f.code);
    EXPECT_EQ(errno, f.sys_error);
    EXPECT_EQ(dump(), expected_dump(f.message, f.code, f.sys_error));
    // A failed call closes what it opened.
    const auto left = descriptors_settled_since(before, 0);
    EXPECT_TRUE(left.empty()) << listing(left);
    EXPECT_EQ(orvane_start_capture(), ORVANE_ERR_NOT_INITED);
    EXPECT_EQ(board.transfer_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    EachCause, InitFails,
    testing::Values(
        InitFailure{"MissingNode", 0, "/dev/spidev7.3", 25, 5, "init spi error open fail", ENOENT},
        InitFailure{"ModeRefused", SPI_IOC_WR_MODE, Board::kDevice, 25, 8,
                    "init spi error set mode fail", EINVAL},
        InitFailure{"WordSizeRefused", SPI_IOC_WR_BITS_PER_WORD, Board::kDevice, 25, 7,
                    "init spi error set nbits fail", EINVAL},
        InitFailure{"ClockRefused", SPI_IOC_WR_MAX_SPEED_HZ, Board::kDevice, 25, 6,
                    "init spi error set speed fail", EIO},
        // The export of a line that no chip holds is refused with EINVAL,
        // which is the cause told, not the missing files after it.
        InitFailure{"NoSuchLine", 0, Board::kDevice, 99, 4, "init spi cs pin open fail", EINVAL},
        InitFailure{"NegativeLine", 0, Board::kDevice, -25, 4, "init spi cs pin open fail", EINVAL},
        InitFailure{"NullPath", 0, nullptr, 25, 5, "init spi error open fail", EFAULT}),
    [](const testing::TestParamInfo<InitFailure>& info) { return std::string(info.param.name); });

// The shell's commands may fail without a word (a line whose direction
// cannot be set, a freshly exported line udev has not opened up yet): what
// counts is whether the line became an output. The fixture's direction file
// refuses the shell's "out" and goes on saying "in", or says more than "out"
// (a FIFO that takes the write and answers the read-back), or cannot be
// read at all (a directory).
struct Direction {
    const char* name;
    const char* text;  // what the direction file says; nullptr: a directory
    int sys_error;
};

void PrintTo(const Direction& d, std::ostream* os) {
    *os << d.name;
}

class LineNotAnOutput : public testing::TestWithParam<Direction> {};

TEST_P(LineNotAnOutput, FailsWithCode4AndOpensNoValueFile) {
    Board& board = board::process_board();
    const std::string direction = board.line_file(25, "direction");
    ASSERT_EQ(unlink(direction.c_str()), 0);
    std::thread sysfs;
    if (const char* text = GetParam().text) {
        ASSERT_EQ(mkfifo(direction.c_str(), 0600), 0);
        sysfs = std::thread([direction, text] { answer_direction(direction, text); });
    } else {
        ASSERT_EQ(mkdir(direction.c_str(), 0755), 0);
    }
    const auto before = open_descriptors();
    EXPECT_EQ(orvane_init(Board::kDevice, 25, nullptr), ORVANE_ERR_CS_PIN_OPEN);
    if (sysfs.joinable()) sysfs.join();
    EXPECT_EQ(dump(), expected_dump("init spi cs pin open fail", 4, GetParam().sys_error));
    const auto left = descriptors_settled_since(before, 0);  // the SPI device closed again
    EXPECT_TRUE(left.empty()) << listing(left);
    EXPECT_EQ(orvane_start_capture(), ORVANE_ERR_NOT_INITED);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, LineNotAnOutput,
                         testing::Values(Direction{"StaysAnInput", "in\n", EIO},
                                         Direction{"SaysMoreThanOut", "outx\n", EIO},
                                         Direction{"SaysOutTwice", "out\nout\n", EIO},
                                         Direction{"DirectionUnreadable", nullptr, EISDIR}),
                         [](const testing::TestParamInfo<Direction>& info) {
                             return std::string(info.param.name);
                         });

TEST(Init, ARefusedRequestStopsTheLaterOnes) {
    Board& board = board::process_board();
    board.refuse(SPI_IOC_WR_MODE, EINVAL);
    EXPECT_EQ(orvane_init(Board::kDevice, 25, nullptr), ORVANE_ERR_SET_MODE);
    EXPECT_EQ(board.ioctls(), std::vector<unsigned long>{SPI_IOC_WR_MODE});
    EXPECT_FALSE(board.exported(25));  // the line is left alone
}

TEST(Init, ALaterSuccessKeepsTheEarlierFailure) {
    Board& board = board::process_board();
    EXPECT_EQ(orvane_init("/dev/spidev7.3", 25, nullptr), ORVANE_ERR_SPI_OPEN);
    EXPECT_EQ(orvane_init(Board::kDevice, 25, nullptr), ORVANE_SUCCESS);
    EXPECT_EQ(dump(), expected_dump("init spi error open fail", 5, ENOENT));
    EXPECT_EQ(board.bus().mode, 3);
}

// Retrying is what the code 4 of a line udev has not opened up yet asks
// for: failed calls leave nothing open, and successful re-inits leave the
// descriptors (the testbed's own included) as one successful call leaves
// them.
TEST(Init, RetriedAndRepeatedLeavesOneDeviceOpen) {
    board::process_board();
    // The first call's own start-up (the testbed's and the C library's, on
    // the first open of the node and the first shell) is not counted.
    ASSERT_EQ(orvane_init(Board::kDevice, 99, nullptr), ORVANE_ERR_CS_PIN_OPEN);
    const std::size_t before = fewest_open_descriptors();
    for (int k = 0; k < 200; ++k) {
        ASSERT_EQ(orvane_init(Board::kDevice, 99, nullptr), ORVANE_ERR_CS_PIN_OPEN) << k;
    }
    EXPECT_EQ(fewest_open_descriptors(), before);
    ASSERT_EQ(orvane_init(Board::kDevice, 25, nullptr), ORVANE_SUCCESS);
    const std::size_t once = fewest_open_descriptors();
    for (int k = 0; k < 50; ++k) ASSERT_EQ(orvane_init(Board::kDevice, 25, nullptr), 0) << k;
    for (int k = 0; k < 50; ++k) {
        ASSERT_EQ(orvane_init(Board::kDevice, 99, nullptr), ORVANE_ERR_CS_PIN_OPEN) << k;
    }
    EXPECT_EQ(fewest_open_descriptors(), once);
}

// Another process's lock on the node refuses the call (a second open file
// of the node here, which flock treats as another owner); once it is gone
// the call succeeds and holds the lock in turn.
TEST(Init, IsRefusedWhileAnotherOwnerLocksTheNode) {
    board::process_board();
    const int other = open(Board::kDevice, O_RDWR | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    const auto before = open_descriptors();
    EXPECT_EQ(orvane_init(Board::kDevice, 25, nullptr), ORVANE_ERR_SPI_OPEN);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(dump(), expected_dump("init spi error open fail", 5, EBUSY));
    EXPECT_TRUE(descriptors_settled_since(before, 0).empty());
    close(other);

    ASSERT_EQ(orvane_init(Board::kDevice, 25, nullptr), ORVANE_SUCCESS);
    const int late = open(Board::kDevice, O_RDWR | O_CLOEXEC);
    ASSERT_GE(late, 0);
    EXPECT_NE(flock(late, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(errno, EWOULDBLOCK);
    // The same node again, and the lock stays.
    ASSERT_EQ(orvane_init(Board::kDevice, 25, nullptr), ORVANE_SUCCESS);
    EXPECT_NE(flock(late, LOCK_EX | LOCK_NB), 0);
    close(late);
}

// Every descriptor of the library lies above the standard ones, also when
// a process starts with them closed.
TEST(Init, NeverTakesTheStandardDescriptors) {
    board::process_board();
    const int saved = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 10);
    ASSERT_GE(saved, 0);
    const int in = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 10);
    const int out = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 10);
    close(STDIN_FILENO);
    close(STDOUT_FILENO);
    close(STDERR_FILENO);
    const auto before = open_descriptors();
    const int code = orvane_init(Board::kDevice, 25, nullptr);
    const auto ours = descriptors_settled_since(before, 3);
    dup2(saved, STDERR_FILENO);
    if (in >= 0) dup2(in, STDIN_FILENO);
    if (out >= 0) dup2(out, STDOUT_FILENO);
    ASSERT_EQ(code, ORVANE_SUCCESS);
    ASSERT_EQ(ours.size(), 3u) << listing(ours);
    for (const Descriptor& d : ours) EXPECT_GT(d.fd, STDERR_FILENO) << d.target;
}

// Several threads at once: each call succeeds, and one device is left.
TEST(Init, ConcurrentCallsLeaveOneDevice) {
    board::process_board();
    ASSERT_EQ(orvane_init(Board::kDevice, 25, nullptr), ORVANE_SUCCESS);
    const std::size_t once = fewest_open_descriptors();
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&failures] {
            for (int k = 0; k < 10; ++k) {
                if (orvane_init(Board::kDevice, 25, nullptr) != ORVANE_SUCCESS) ++failures;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(fewest_open_descriptors(), once);
}

}  // namespace
