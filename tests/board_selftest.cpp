// The simulated board on its own: the node, the bus settings, every fault it
// can inject and the chip-select log, driven directly through the syscalls
// the library uses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/spi/spidev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "board.h"

namespace {

using namespace std::chrono_literals;
using board::Board;
using board::Reply;

int open_node() {
    return open(Board::kDevice, O_RDWR | O_CLOEXEC);
}

void write_level(int fd, const char* level) {
    ASSERT_EQ(write(fd, level, 2), 2);
}

TEST(BoardSelfTest, RecordsBusSettingsInOrder) {
    Board board;
    const int fd = open_node();
    ASSERT_GE(fd, 0) << std::strerror(errno);
    std::uint8_t mode = SPI_MODE_3, bits = 8;
    std::uint32_t speed = 3000000;
    EXPECT_EQ(ioctl(fd, SPI_IOC_WR_MODE, &mode), 0);
    EXPECT_EQ(ioctl(fd, SPI_IOC_WR_BITS_PER_WORD, &bits), 0);
    EXPECT_EQ(ioctl(fd, SPI_IOC_WR_MAX_SPEED_HZ, &speed), 0);
    const board::BusSettings bus = board.bus();
    EXPECT_EQ(bus.mode, 3);
    EXPECT_EQ(bus.bits_per_word, 8);
    EXPECT_EQ(bus.max_speed_hz, 3000000);
    EXPECT_EQ(board.ioctls(), (std::vector<unsigned long>{SPI_IOC_WR_MODE, SPI_IOC_WR_BITS_PER_WORD,
                                                          SPI_IOC_WR_MAX_SPEED_HZ}));
    std::uint32_t mode32 = 0;
    errno = 0;
    EXPECT_EQ(ioctl(fd, SPI_IOC_WR_MODE32, &mode32), -1);
    EXPECT_EQ(errno, ENOTTY);
    close(fd);
}

struct Refusal {
    unsigned long request;
    int error;
    const char* name;
};

void PrintTo(const Refusal& r, std::ostream* os) {
    *os << r.name;
}

class BoardRefusal : public testing::TestWithParam<Refusal> {};

TEST_P(BoardRefusal, FailsTheChosenRequestOnly) {
    Board board;
    board.refuse(GetParam().request, GetParam().error);
    const int fd = open_node();
    ASSERT_GE(fd, 0);
    std::uint8_t mode = SPI_MODE_3, bits = 8;
    std::uint32_t speed = 3000000;
    const std::pair<unsigned long, void*> requests[] = {{SPI_IOC_WR_MODE, &mode},
                                                        {SPI_IOC_WR_BITS_PER_WORD, &bits},
                                                        {SPI_IOC_WR_MAX_SPEED_HZ, &speed}};
    for (const auto& [request, arg] : requests) {
        errno = 0;
        const int rc = ioctl(fd, request, arg);
        if (request == GetParam().request) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(errno, GetParam().error);
        } else {
            EXPECT_EQ(rc, 0);
        }
    }
    close(fd);
}

INSTANTIATE_TEST_SUITE_P(EachRequest, BoardRefusal,
                         testing::Values(Refusal{SPI_IOC_WR_MODE, EINVAL, "mode"},
                                         Refusal{SPI_IOC_WR_BITS_PER_WORD, EOPNOTSUPP, "bits"},
                                         Refusal{SPI_IOC_WR_MAX_SPEED_HZ, EIO, "speed"}),
                         [](const testing::TestParamInfo<Refusal>& info) {
                             return std::string(info.param.name);
                         });

TEST(BoardSelfTest, ServesTheScriptThenZeros) {
    Board board;
    board.queue_frame({7, -8});
    board.queue(Reply::fail(EIO));
    board.queue(Reply::raw({1, 2}));
    const int fd = open_node();
    ASSERT_GE(fd, 0);

    std::int32_t length = 0;
    ASSERT_EQ(read(fd, &length, 4), 4);
    EXPECT_EQ(length, 8);
    std::int32_t payload[2] = {};
    ASSERT_EQ(read(fd, payload, 8), 8);
    EXPECT_EQ(payload[0], 7);
    EXPECT_EQ(payload[1], -8);

    errno = 0;
    EXPECT_EQ(read(fd, &length, 4), -1);
    EXPECT_EQ(errno, EIO);

    unsigned char bytes[4] = {9, 9, 9, 9};
    EXPECT_EQ(read(fd, bytes, 4), 2);  // a short read
    EXPECT_EQ(bytes[0], 1);
    EXPECT_EQ(bytes[1], 2);

    length = -1;
    ASSERT_EQ(read(fd, &length, 4), 4);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(board.queued(), 0u);

    const auto log = board.transfers();
    ASSERT_EQ(log.size(), 5u);
    EXPECT_EQ(log[1].requested, 8u);
    EXPECT_EQ(log[1].result, 8);
    EXPECT_EQ(log[2].result, -1);
    EXPECT_EQ(log[2].error, EIO);
    EXPECT_EQ(log[3].result, 2);
    close(fd);
}

TEST(BoardSelfTest, ResponderAnswersWhenTheScriptIsEmpty) {
    Board board;
    board.queue(Reply::length(4));
    board.set_responder([](std::size_t requested, int) {
        return Reply::raw(std::vector<std::uint8_t>(requested, 0x11));
    });
    const int fd = open_node();
    ASSERT_GE(fd, 0);
    std::uint32_t word = 0;
    ASSERT_EQ(read(fd, &word, 4), 4);
    EXPECT_EQ(word, 4u);
    ASSERT_EQ(read(fd, &word, 4), 4);
    EXPECT_EQ(word, 0x11111111u);
    close(fd);
}

TEST(BoardSelfTest, LogsTheChipSelectLevelOfEveryTransfer) {
    Board board(Board::Config{23, {}});
    const int fd = open_node();
    ASSERT_GE(fd, 0);
    const int cs = open("/sys/class/gpio/gpio23/value", O_RDWR | O_CLOEXEC);
    ASSERT_GE(cs, 0) << std::strerror(errno);
    std::int32_t word = 0;

    ASSERT_EQ(read(fd, &word, 4), 4);  // before any level
    write_level(cs, "0\n");
    ASSERT_EQ(read(fd, &word, 4), 4);
    ASSERT_EQ(read(fd, &word, 4), 4);
    write_level(cs, "1\n");
    ASSERT_EQ(read(fd, &word, 4), 4);

    const auto log = board.transfers();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0].cs_level, -1);
    EXPECT_EQ(log[1].cs_level, 0);
    EXPECT_EQ(log[2].cs_level, 0);
    EXPECT_EQ(log[1].cs_writes, log[2].cs_writes);  // one low phase
    EXPECT_EQ(log[3].cs_level, 1);
    EXPECT_EQ(log[3].cs_writes, 2u);
    EXPECT_EQ(board.cs_levels(), (std::vector<int>{0, 1}));
    close(cs);
    close(fd);
}

TEST(BoardSelfTest, WaitingEndsAtTheDeadline) {
    Board board;
    const auto start = board::Clock::now();
    EXPECT_FALSE(board.wait_transfers(1, 50ms));
    EXPECT_GE(board::Clock::now() - start, 50ms);
}

}  // namespace
