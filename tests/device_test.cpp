// SPDX-License-Identifier: MIT
// orvane_init and the error dump against the simulated board, through the
// shared library's public API. Every case runs in a process of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/spi/spidev.h>
#include <sys/stat.h>
#include <unistd.h>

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
    EXPECT_EQ(board.gpio_file("export"), "23\n");
    EXPECT_EQ(board.gpio_file("gpio23/direction"), "out\n");
    EXPECT_EQ(board.gpio_file("gpio23/value"), "");  // no level before capture
    EXPECT_EQ(board.transfer_count(), 0u);
    EXPECT_EQ(dump(), expected_dump("success", 0, 0));
}

TEST(Init, OpensBothDescriptorsCloseOnExec) {
    board::process_board();
    const auto before = open_descriptors();
    ASSERT_EQ(orvane_init(Board::kDevice, 25, nullptr), ORVANE_SUCCESS);
    const auto ours = descriptors_settled_since(before, 2);
    ASSERT_EQ(ours.size(), 2u) << listing(ours);
    EXPECT_EQ(std::count_if(ours.begin(), ours.end(), is_emulated_node), 1);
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
    int spi_left_open;  // 1: the SPI device stays open, 0: closed again (or never opened)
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
    EXPECT_EQ(dump(), expected_dump(f.message, f.code, f.sys_error));
    const auto left = descriptors_settled_since(before, static_cast<std::size_t>(f.spi_left_open));
    EXPECT_EQ(static_cast<int>(left.size()), f.spi_left_open) << listing(left);
    EXPECT_EQ(std::count_if(left.begin(), left.end(), is_emulated_node), f.spi_left_open);
    EXPECT_EQ(orvane_start_capture(), ORVANE_ERR_NOT_INITED);
    EXPECT_EQ(board.transfer_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    EachCause, InitFails,
    testing::Values(InitFailure{"MissingNode", 0, "/dev/spidev7.3", 25, 5,
                                "init spi error open fail", ENOENT, 0},
                    InitFailure{"ModeRefused", SPI_IOC_WR_MODE, Board::kDevice, 25, 8,
                                "init spi error set mode fail", EINVAL, 0},
                    InitFailure{"WordSizeRefused", SPI_IOC_WR_BITS_PER_WORD, Board::kDevice, 25, 7,
                                "init spi error set nbits fail", EINVAL, 0},
                    InitFailure{"ClockRefused", SPI_IOC_WR_MAX_SPEED_HZ, Board::kDevice, 25, 6,
                                "init spi error set speed fail", EIO, 0},
                    InitFailure{"NoSuchLine", 0, Board::kDevice, 99, 4, "init spi cs pin open fail",
                                ENOENT, 1},
                    InitFailure{"NegativeLine", 0, Board::kDevice, -25, 4,
                                "init spi cs pin open fail", ENOENT, 1}),
    [](const testing::TestParamInfo<InitFailure>& info) { return std::string(info.param.name); });

// The shell's commands may fail without a word (a line whose direction
// cannot be set, a freshly exported line udev has not opened up yet): what
// counts is whether the line became an output. The fixture's direction file
// refuses the shell's "out" and goes on saying "in" (a FIFO that takes the
// write and answers the read-back), or cannot be read at all (a directory).
struct Direction {
    const char* name;
    int sys_error;
};

void PrintTo(const Direction& d, std::ostream* os) {
    *os << d.name;
}

class LineNotAnOutput : public testing::TestWithParam<Direction> {};

TEST_P(LineNotAnOutput, FailsWithCode4AndOpensNoValueFile) {
    Board& board = board::process_board();
    const std::string direction = board.root() + "/sys/class/gpio/gpio25/direction";
    ASSERT_EQ(unlink(direction.c_str()), 0);
    std::thread sysfs;
    if (GetParam().sys_error == EIO) {
        ASSERT_EQ(mkfifo(direction.c_str(), 0600), 0);
        sysfs = std::thread([direction] { answer_direction(direction, "in\n"); });
    } else {
        ASSERT_EQ(mkdir(direction.c_str(), 0755), 0);
    }
    const auto before = open_descriptors();
    EXPECT_EQ(orvane_init(Board::kDevice, 25, nullptr), ORVANE_ERR_CS_PIN_OPEN);
    if (sysfs.joinable()) sysfs.join();
    EXPECT_EQ(dump(), expected_dump("init spi cs pin open fail", 4, GetParam().sys_error));
    const auto left = descriptors_settled_since(before, 1);  // the SPI device, as for code 4
    ASSERT_EQ(left.size(), 1u) << listing(left);
    EXPECT_TRUE(is_emulated_node(left[0])) << left[0].target;
    EXPECT_EQ(orvane_start_capture(), ORVANE_ERR_NOT_INITED);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, LineNotAnOutput,
                         testing::Values(Direction{"StaysAnInput", EIO},
                                         Direction{"DirectionUnreadable", EISDIR}),
                         [](const testing::TestParamInfo<Direction>& info) {
                             return std::string(info.param.name);
                         });

TEST(Init, ARefusedRequestStopsTheLaterOnes) {
    Board& board = board::process_board();
    board.refuse(SPI_IOC_WR_MODE, EINVAL);
    EXPECT_EQ(orvane_init(Board::kDevice, 25, nullptr), ORVANE_ERR_SET_MODE);
    EXPECT_EQ(board.ioctls(), std::vector<unsigned long>{SPI_IOC_WR_MODE});
    EXPECT_EQ(board.gpio_file("export"), "");  // the line is left alone
}

TEST(Init, ALaterSuccessKeepsTheEarlierFailure) {
    Board& board = board::process_board();
    EXPECT_EQ(orvane_init("/dev/spidev7.3", 25, nullptr), ORVANE_ERR_SPI_OPEN);
    EXPECT_EQ(orvane_init(Board::kDevice, 25, nullptr), ORVANE_SUCCESS);
    EXPECT_EQ(dump(), expected_dump("init spi error open fail", 5, ENOENT));
    EXPECT_EQ(board.bus().mode, 3);
}

}  // namespace
