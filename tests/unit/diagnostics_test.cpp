// SPDX-License-Identifier: MIT
// Result-code messages, the version text, the chip-select write and what
// orvane_init keeps when it fails, on the internals directly.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "module_state.h"
#include "orvane.h"

namespace {

// One row of the message table. The code is unsigned, so the rows can also hold values far outside
// the enum, such as -1 cast to 4294967295.
struct Message {
    std::uint32_t code;
    const char* text;
};

// googletest finds this by argument-dependent lookup and uses it to show the parameter of a
// failing case; without it the struct would be dumped as raw bytes.
void PrintTo(const Message& m, std::ostream* os) {
    *os << m.code << " " << m.text;
}

class MessageTable : public testing::TestWithParam<Message> {};

TEST_P(MessageTable, GivesTheTextOfTheCode) {
    EXPECT_STREQ(orvane::error_code_to_string(GetParam().code), GetParam().text);
}

// Codes 0 to 8 have a text of their own; 9 is the first value past them, and the last two rows set
// the top bit, which a signed comparison would take for negative.
INSTANTIATE_TEST_SUITE_P(
    AllCodes, MessageTable,
    testing::Values(Message{0, "success"}, Message{1, "module not inited"},
                    Message{2, "module has started"}, Message{3, "create thread fail"},
                    Message{4, "init spi cs pin open fail"}, Message{5, "init spi error open fail"},
                    Message{6, "init spi error set speed fail"},
                    Message{7, "init spi error set nbits fail"},
                    Message{8, "init spi error set mode fail"}, Message{9, "unknown error"},
                    Message{static_cast<std::uint32_t>(-1), "unknown error"},
                    Message{0x80000000u, "unknown error"}),
    [](const testing::TestParamInfo<Message>& info) {
        // A test name may hold only letters, digits and underscores, and must be unique. The code
        // is unsigned, so the -1 row becomes code_4294967295, without a minus sign.
        return "code_" + std::to_string(info.param.code);
    });

// The codes are returned as int, so no ABI check sees their enum: the
// values the header documents, and their messages, are pinned here.
TEST(ResultCodes, EachNameHasItsDocumentedValueAndMessage) {
    struct Named {
        const char* name;
        int value;
        int documented;
        const char* message;
    };
    const Named codes[] = {
        {"ORVANE_SUCCESS", ORVANE_SUCCESS, 0, "success"},
        {"ORVANE_ERR_NOT_INITED", ORVANE_ERR_NOT_INITED, 1, "module not inited"},
        {"ORVANE_ERR_HAS_STARTED", ORVANE_ERR_HAS_STARTED, 2, "module has started"},
        {"ORVANE_ERR_CREATE_THREAD", ORVANE_ERR_CREATE_THREAD, 3, "create thread fail"},
        {"ORVANE_ERR_CS_PIN_OPEN", ORVANE_ERR_CS_PIN_OPEN, 4, "init spi cs pin open fail"},
        {"ORVANE_ERR_SPI_OPEN", ORVANE_ERR_SPI_OPEN, 5, "init spi error open fail"},
        {"ORVANE_ERR_SET_SPEED", ORVANE_ERR_SET_SPEED, 6, "init spi error set speed fail"},
        {"ORVANE_ERR_SET_NBITS", ORVANE_ERR_SET_NBITS, 7, "init spi error set nbits fail"},
        {"ORVANE_ERR_SET_MODE", ORVANE_ERR_SET_MODE, 8, "init spi error set mode fail"},
    };
    for (const Named& c : codes) {
        EXPECT_EQ(c.value, c.documented) << c.name;
        EXPECT_STREQ(orvane::error_code_to_string(static_cast<std::uint32_t>(c.value)), c.message)
            << c.name;
    }
}

TEST(Version, IsTheSameStaticTextOnEveryCall) {
    const char* first = orvane_libversion();
    EXPECT_STREQ(first, "1.1.0");
    // Compares the pointers, not the characters: a caller may keep the pointer, since a later call
    // does not hand out another buffer.
    EXPECT_EQ(orvane_libversion(), first);
}

// A pipe takes the place of the sysfs value file, so the exact bytes can be read back. Five levels
// at two bytes each, a digit and a newline, make the 10 bytes expected.
TEST(ChipSelect, WritesZeroForZeroAndOneForAnyOtherLevel) {
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    for (int level : {0, 1, -1, 42, INT32_MIN}) orvane::gpio_set_value(pipe_fds[1], level);
    // With the write end closed, a read of an empty pipe returns 0 and the assertion fails,
    // instead of the test blocking forever.
    close(pipe_fds[1]);
    char buf[32] = {};
    ASSERT_EQ(read(pipe_fds[0], buf, sizeof buf), 10);
    EXPECT_EQ(std::string(buf, 10), "0\n1\n1\n1\n1\n");
    close(pipe_fds[0]);
}

void some_callback(const std::int32_t*, int) {}

// The callback and the line stay stored although the open fails, while fd stays -1 and inited
// false. The cause is kept twice: in m_sys_error, and in errno for the caller to read.
TEST(Init, KeepsCallbackAndLineWhenTheDeviceCannotBeOpened) {
    EXPECT_EQ(orvane_init("/nonexistent/spidev", 17, some_callback), ORVANE_ERR_SPI_OPEN);
    EXPECT_EQ(orvane::m_callback.load(), &some_callback);
    EXPECT_EQ(orvane::m_cs_gpio_id.load(), 17);
    EXPECT_EQ(orvane::m_device.load().fd, -1);
    EXPECT_EQ(orvane::m_last_error.load(), ORVANE_ERR_SPI_OPEN);
    EXPECT_EQ(orvane::m_sys_error.load(), ENOENT);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(orvane::inited.load());
}

TEST(Init, ANullPathIsRefusedWithEfault) {
    EXPECT_EQ(orvane_init(nullptr, 17, some_callback), ORVANE_ERR_SPI_OPEN);
    EXPECT_EQ(orvane::m_sys_error.load(), EFAULT);
    EXPECT_EQ(orvane::m_device.load().fd, -1);
    EXPECT_FALSE(orvane::inited.load());
}

// Stopping is idempotent and succeeds even without an init. The last expectation relies on no init
// having succeeded earlier in the process, as the library's state is global.
TEST(StopCapture, IsNothingToDoWhenCaptureDoesNotRun) {
    EXPECT_EQ(orvane_stop_capture(), ORVANE_SUCCESS);
    EXPECT_EQ(orvane_stop_capture(), ORVANE_SUCCESS);
    EXPECT_EQ(orvane_start_capture(), ORVANE_ERR_NOT_INITED);
}

TEST(StartCapture, RefusesBeforeASuccessfulInit) {
    EXPECT_EQ(orvane_start_capture(), ORVANE_ERR_NOT_INITED);
    EXPECT_EQ(orvane_init("/nonexistent/spidev", 17, nullptr), ORVANE_ERR_SPI_OPEN);
    EXPECT_EQ(orvane_start_capture(), ORVANE_ERR_NOT_INITED);
    EXPECT_EQ(orvane::m_last_error.load(), ORVANE_ERR_SPI_OPEN);  // not overwritten by 1
}

}  // namespace
