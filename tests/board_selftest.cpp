// SPDX-License-Identifier: MIT
// The simulated board on its own: the node, the bus settings, every fault it
// can inject and the chip-select log, driven directly through the syscalls
// the library uses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/spi/spidev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "board.h"

namespace {

using namespace std::chrono_literals;
using board::Board;
using board::Reply;

// A word as the wire carries it (little-endian), in the host's order.
template <class T>
T le(T raw) {
    unsigned char b[4];
    std::memcpy(b, &raw, 4);
    const std::uint32_t u =
        static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
        static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
    return static_cast<T>(u);
}

int open_node() {
    return open(Board::kDevice, O_RDWR | O_CLOEXEC);
}

void write_level(int fd, const char* level) {
    ASSERT_EQ(write(fd, level, 2), 2);
}

// What a write of `text` to a sysfs file gives: 0, or the errno.
int write_text(const std::string& path, const std::string& text) {
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    const ssize_t put = write(fd, text.data(), text.size());
    const int err = errno;
    close(fd);
    return put == static_cast<ssize_t>(text.size()) ? 0 : err;
}

// Exports `line`, makes it an output and opens its value file, as a board's
// start-up script and a program do; -1 when any step fails.
int open_output_line(int line) {
    const std::string name = std::to_string(line);
    if (write_text("/sys/class/gpio/export", name + "\n") != 0) return -1;
    if (write_text("/sys/class/gpio/gpio" + name + "/direction", "out\n") != 0) return -1;
    return open(("/sys/class/gpio/gpio" + name + "/value").c_str(), O_RDWR | O_CLOEXEC);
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
    // The 32-bit mode requests see the same mode; LSB first is refused as
    // by a controller that sends MSB first only; what spidev has no request
    // for is ENOTTY.
    std::uint32_t mode32 = 0;
    std::uint8_t lsb = 1;
    EXPECT_EQ(ioctl(fd, SPI_IOC_RD_MODE32, &mode32), 0);
    EXPECT_EQ(mode32, 3u);
    EXPECT_EQ(ioctl(fd, SPI_IOC_RD_LSB_FIRST, &lsb), 0);
    EXPECT_EQ(lsb, 0);
    lsb = 1;
    errno = 0;
    EXPECT_EQ(ioctl(fd, SPI_IOC_WR_LSB_FIRST, &lsb), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(ioctl(fd, _IOR(SPI_IOC_MAGIC, 42, std::uint8_t), &lsb), -1);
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
    EXPECT_EQ(le(length), 8);
    std::int32_t payload[2] = {};
    ASSERT_EQ(read(fd, payload, 8), 8);
    EXPECT_EQ(le(payload[0]), 7);
    EXPECT_EQ(le(payload[1]), -8);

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
    board.set_responder([](const board::Request& r) {
        return Reply::raw(std::vector<std::uint8_t>(r.requested, 0x11));
    });
    const int fd = open_node();
    ASSERT_GE(fd, 0);
    std::uint32_t word = 0;
    ASSERT_EQ(read(fd, &word, 4), 4);
    EXPECT_EQ(le(word), 4u);
    ASSERT_EQ(read(fd, &word, 4), 4);
    EXPECT_EQ(word, 0x11111111u);
    close(fd);
}

// A read with the responder when the board stops serving (as a program's
// last read when it ends mid-read): stop_serving() waits for that read's
// answer, and later reads get zeros without the responder, which may then
// go.
TEST(BoardSelfTest, StopServingWaitsForTheReadWithTheResponder) {
    Board board;
    std::atomic<int> calls{0};
    std::atomic<bool> release{false}, stopped{false};
    board.set_responder([&](const board::Request& r) {
        ++calls;
        while (!release.load()) std::this_thread::sleep_for(1ms);
        return Reply::raw(std::vector<std::uint8_t>(r.requested, 0x11));
    });
    const int fd = open_node();
    ASSERT_GE(fd, 0);
    std::uint32_t first = 0;
    std::thread reader([&] { EXPECT_EQ(read(fd, &first, 4), 4); });
    const auto deadline = board::Clock::now() + 20s;
    while (calls.load() == 0 && board::Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(calls.load(), 1);
    std::thread stopper([&] {
        board.stop_serving();
        stopped = true;
    });
    // The responder still holds the read: stop_serving() has not returned.
    // (A wait for something that must not happen, bounded, not a deadline.)
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(stopped.load());
    release = true;
    stopper.join();
    reader.join();
    EXPECT_EQ(first, 0x11111111u);
    std::uint32_t later = 0xffffffffu;
    ASSERT_EQ(read(fd, &later, 4), 4);
    EXPECT_EQ(later, 0u);
    EXPECT_EQ(calls.load(), 1);
    close(fd);
}

TEST(BoardSelfTest, LogsTheChipSelectLevelOfEveryTransfer) {
    Board board(Board::Config::with_line(23));
    const int fd = open_node();
    ASSERT_GE(fd, 0);
    const int cs = open_output_line(23);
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

// The level is the last one written, whichever open wrote it: a second
// writer starts at offset 0 of the value file, as another process does after
// the first has written many levels, and its level is the one the next
// transfer sees.
TEST(BoardSelfTest, TheLevelIsTheLastWrittenByAnyWriter) {
    Board board(Board::Config::with_line(23));
    const int fd = open_node();
    ASSERT_GE(fd, 0);
    const int first = open_output_line(23);
    ASSERT_GE(first, 0) << std::strerror(errno);
    std::int32_t word = 0;
    for (int k = 0; k < 3; ++k) {
        write_level(first, "0\n");
        ASSERT_EQ(read(fd, &word, 4), 4);
        write_level(first, "1\n");
    }
    close(first);
    const int second = open("/sys/class/gpio/gpio23/value", O_RDWR | O_CLOEXEC);
    ASSERT_GE(second, 0);
    write_level(second, "0\n");
    ASSERT_EQ(read(fd, &word, 4), 4);
    write_level(second, "1\n");
    write_level(second, "0\n");
    ASSERT_EQ(read(fd, &word, 4), 4);

    const auto log = board.transfers();
    ASSERT_EQ(log.size(), 5u);
    for (const auto& t : log) EXPECT_EQ(t.cs_level, 0);
    EXPECT_EQ(log[3].cs_writes, 7u);
    EXPECT_EQ(log[4].cs_writes, 9u);
    EXPECT_EQ(board.cs_levels(), (std::vector<int>{0, 1, 0, 1, 0, 1, 0, 1, 0}));
    close(second);
    close(fd);
}

std::string read_text(const char* path) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "<missing>";
    char text[64];
    const ssize_t n = read(fd, text, sizeof text);
    close(fd);
    return std::string(text, static_cast<std::size_t>(n > 0 ? n : 0));
}

constexpr const char* kBufsizFile = "/sys/module/spidev/parameters/bufsiz";

struct LimitCase {
    const char* name;
    long limit;
    bool file;
    const char* file_text;  // what the parameter file reads as
    std::size_t longest;    // the longest read served
};

void PrintTo(const LimitCase& c, std::ostream* os) {
    *os << c.name;
}

class BoardLimit : public testing::TestWithParam<LimitCase> {};

// As spidev does: a read longer than bufsiz fails with EMSGSIZE before the
// peripheral sees it (the script is untouched); the limit is readable in sysfs.
TEST_P(BoardLimit, RefusesReadsOverTheDriversLimit) {
    const LimitCase& c = GetParam();
    Board::Config config;
    config.spidev_bufsiz = c.limit;
    config.bufsiz_file = c.file;
    Board board(config);
    EXPECT_EQ(read_text(kBufsizFile), c.file_text);
    board.queue(Reply::raw(std::vector<std::uint8_t>(c.longest, 0x5a)));
    board.queue(Reply::raw({1, 2, 3, 4}));
    const int fd = open_node();
    ASSERT_GE(fd, 0);
    std::vector<std::uint8_t> buffer(c.longest + 1);
    if (c.limit > 0) {
        errno = 0;
        EXPECT_EQ(read(fd, buffer.data(), c.longest + 1), -1);
        EXPECT_EQ(errno, EMSGSIZE);
        EXPECT_EQ(board.queued(), 2u);
    }
    EXPECT_EQ(read(fd, buffer.data(), c.longest), static_cast<ssize_t>(c.longest));
    EXPECT_EQ(buffer[c.longest - 1], 0x5a);
    EXPECT_EQ(board.totals().refused_too_long, c.limit > 0 ? 1 : 0);
    close(fd);
}

INSTANTIATE_TEST_SUITE_P(Table, BoardLimit,
                         testing::Values(LimitCase{"Default", 4096, true, "4096\n", 4096},
                                         LimitCase{"Odd", 1000, true, "1000\n", 1000},
                                         LimitCase{"NoFileNoLimit", 0, false, "<missing>", 9000}),
                         [](const testing::TestParamInfo<LimitCase>& info) {
                             return std::string(info.param.name);
                         });

// A reply longer than the read that takes it goes on in the next reads of
// the same low phase, as a frame shifted out in pieces; a new phase drops it.
TEST(BoardSelfTest, ServesAReplyInPiecesWithinOneLowPhase) {
    Board board;
    board.queue_frame({11, 22, 33});
    board.queue(Reply::raw({1, 2, 3, 4, 5, 6, 7, 8}));
    const int fd = open_node();
    const int cs = open_output_line(25);
    ASSERT_GE(fd, 0);
    ASSERT_GE(cs, 0);
    write_level(cs, "0\n");
    std::int32_t word = 0, pair[2] = {};
    ASSERT_EQ(read(fd, &word, 4), 4);
    EXPECT_EQ(le(word), 12);
    ASSERT_EQ(read(fd, &word, 4), 4);
    EXPECT_EQ(le(word), 11);
    ASSERT_EQ(read(fd, pair, 8), 8);
    EXPECT_EQ(le(pair[0]), 22);
    EXPECT_EQ(le(pair[1]), 33);
    ASSERT_EQ(read(fd, &word, 4), 4);  // half of the next reply
    write_level(cs, "1\n");
    write_level(cs, "0\n");
    word = -1;
    ASSERT_EQ(read(fd, &word, 4), 4);  // its other half is gone
    EXPECT_EQ(word, 0);
    close(cs);
    close(fd);
}

// Every transfer takes its bytes x 8 / clock of wall time, at the clock the
// host set; a refused or failed read takes none.
TEST(BoardSelfTest, EachTransferTakesItsBusTime) {
    Board board;
    const int fd = open_node();
    ASSERT_GE(fd, 0);
    std::uint32_t speed = 1000000;
    ASSERT_EQ(ioctl(fd, SPI_IOC_WR_MAX_SPEED_HZ, &speed), 0);
    board.queue(Reply::fail(EIO));
    std::vector<std::uint8_t> buffer(4097);
    EXPECT_EQ(read(fd, buffer.data(), 2500), -1);
    EXPECT_EQ(read(fd, buffer.data(), 4097), -1);  // over the limit
    EXPECT_EQ(board.totals().bus_time, 0ns);
    ASSERT_EQ(read(fd, buffer.data(), 2500), 2500);
    const auto log = board.transfers();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_GE(log[2].done - log[2].at, 20ms);  // 20,000 bits at 1 MHz
    EXPECT_EQ(board.totals().bus_time, 20ms);
    close(fd);
}

TEST(BoardSelfTest, BusTimeCanBeTurnedOff) {
    Board::Config config;
    config.bus_time = false;
    Board board(config);
    const int fd = open_node();
    ASSERT_GE(fd, 0);
    std::vector<std::uint8_t> buffer(4096);
    ASSERT_EQ(read(fd, buffer.data(), buffer.size()), 4096);
    EXPECT_EQ(board.totals().bus_time, 0ns);
    close(fd);
}

TEST(BoardSelfTest, WaitingEndsAtTheDeadline) {
    Board board;
    const auto start = board::Clock::now();
    EXPECT_FALSE(board.wait_transfers(1, 50ms));
    EXPECT_GE(board::Clock::now() - start, 50ms);
}

}  // namespace

// The GPIO files refuse what gpiolib's sysfs interface refuses, with its
// errno, so that a program that passes here does on a board: each case is
// a board start-up script's writes, in order, with what each one gives.
struct SysfsStep {
    const char* file;  // below /sys/class/gpio/
    const char* text;
    int error;  // 0: the write is taken
};

struct SysfsCase {
    const char* name;
    std::vector<SysfsStep> steps;
    std::vector<int> exported = {}, claimed = {};  // lines so before the script runs
};

void PrintTo(const SysfsCase& c, std::ostream* os) {
    *os << c.name;
}

class SysfsRules : public testing::TestWithParam<SysfsCase> {};

TEST_P(SysfsRules, RefuseWhatTheKernelRefuses) {
    Board::Config config;
    config.exported_lines = GetParam().exported;
    config.claimed_lines = GetParam().claimed;
    Board board(config);
    int k = 0;
    for (const SysfsStep& step : GetParam().steps) {
        EXPECT_EQ(write_text(std::string("/sys/class/gpio/") + step.file, step.text), step.error)
            << "step " << k << ": " << step.text << " to " << step.file;
        ++k;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, SysfsRules,
    testing::Values(
        SysfsCase{"ExportThenOutputThenLevels",
                  {{"export", "25\n", 0},
                   {"gpio25/direction", "out\n", 0},
                   {"gpio25/value", "1\n", 0},
                   {"gpio25/value", "0", 0},
                   {"gpio25/direction", "high", 0}}},
        SysfsCase{"ExportTwice", {{"export", "25\n", 0}, {"export", "25\n", EBUSY}}},
        SysfsCase{"ExportOfALineNoChipHolds", {{"export", "64\n", EINVAL}}},
        SysfsCase{"ExportOfNoNumber",
                  {{"export", "gpio25\n", EINVAL}, {"export", "25 \n", EINVAL}}},
        SysfsCase{"ExportOfALineAlreadyExported", {{"export", "25\n", EBUSY}}, {25}},
        SysfsCase{"ExportOfALineADriverHolds", {{"export", "25\n", EBUSY}}, {}, {25}},
        SysfsCase{"UnknownDirection",
                  {{"export", "25\n", 0}, {"gpio25/direction", "output\n", EINVAL}}},
        SysfsCase{"LevelOfAnInput", {{"export", "25\n", 0}, {"gpio25/value", "1\n", EPERM}}},
        SysfsCase{"LevelThatIsNoNumber",
                  {{"export", "25\n", 0},
                   {"gpio25/direction", "out\n", 0},
                   {"gpio25/value", "high\n", EINVAL}}},
        SysfsCase{"UnexportOfALineNotExported", {{"unexport", "25\n", EINVAL}}},
        SysfsCase{"UnexportThenExportAgain",
                  {{"export", "25\n", 0}, {"unexport", "25\n", 0}, {"export", "25\n", 0}}}),
    [](const testing::TestParamInfo<SysfsCase>& info) { return std::string(info.param.name); });

// A descriptor kept open across the line's unexport writes nothing more: the
// kernel removed the attribute under it.
TEST(BoardSelfTest, AValueFileOutlivedByItsDescriptorRefusesWrites) {
    Board board;
    const int cs = open_output_line(25);
    ASSERT_GE(cs, 0);
    ASSERT_EQ(write_text("/sys/class/gpio/unexport", "25\n"), 0);
    EXPECT_EQ(write(cs, "1\n", 2), -1);
    EXPECT_EQ(errno, ENODEV);
    EXPECT_NE(access("/sys/class/gpio/gpio25/value", F_OK), 0);
    close(cs);
}

// SPI_IOC_MESSAGE as spidev takes it: the transfers of one message share
// bufsiz (EMSGSIZE past it, as a single read); within it, each rx buffer is
// served in turn and the result counts every byte.
TEST(BoardSelfTest, AMessageIsServedTransferByTransferWithinBufsiz) {
    Board board;
    board.queue(Reply::raw({1, 2, 3, 4}));
    board.queue(Reply::raw({5, 6}));
    const int fd = open_node();
    ASSERT_GE(fd, 0);
    std::uint8_t first[4] = {}, second[2] = {}, big[3000] = {}, bigger[2000] = {};
    spi_ioc_transfer t[2] = {};
    t[0].rx_buf = reinterpret_cast<std::uintptr_t>(first);
    t[0].len = sizeof first;
    t[1].rx_buf = reinterpret_cast<std::uintptr_t>(second);
    t[1].len = sizeof second;
    EXPECT_EQ(ioctl(fd, SPI_IOC_MESSAGE(2), t), 6);
    EXPECT_EQ(first[3], 4);
    EXPECT_EQ(second[1], 6);
    t[0].rx_buf = reinterpret_cast<std::uintptr_t>(big);
    t[0].len = sizeof big;
    t[1].rx_buf = reinterpret_cast<std::uintptr_t>(bigger);
    t[1].len = sizeof bigger;
    EXPECT_EQ(ioctl(fd, SPI_IOC_MESSAGE(2), t), -1);
    EXPECT_EQ(errno, EMSGSIZE);
    close(fd);
}
