// SPDX-License-Identifier: MIT
// A PCM's configuration: the defaults, each field, and what is refused with
// its one line.
#include "pcm_config.h"

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <cstdarg>
#include <string>

namespace {

// Each table row becomes one test: its body is wrapped into a small ALSA configuration text and
// loaded into a tree, and the node x goes to pcm_config_parse. The result code is compared first,
// then either the parsed fields or the error text. ALSA reports errors through a global callback
// without a user pointer, so note_error gathers them in this static string, which outlives each
// case.
std::string& errors() {
    static std::string text;
    return text;
}

// Keeps the formatted message alone, cut to 511 characters; source position and error number are
// dropped.
void note_error(const char*, int, const char*, int, const char* format, ...) {
    va_list args;
    va_start(args, format);
    char line[512];
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    errors() += line;
}

// With result 0, device, cs_gpio and rate are compared and told is ignored; otherwise only told
// counts, as a substring.
struct Case {
    const char* name;
    const char* body;  // inside pcm.x { ... }
    int result;
    const char* device;
    int cs_gpio;
    unsigned rate;
    const char* told;  // in the error line
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class PcmConfig : public testing::TestWithParam<Case> {};

TEST_P(PcmConfig, ReadsItsFieldsOrSaysWhatIsWrong) {
    const Case& c = GetParam();
    const std::string text = std::string("x { type orvane ") + c.body + " }\n";
    snd_config_t* top = nullptr;
    snd_input_t* in = nullptr;
    ASSERT_EQ(snd_config_top(&top), 0);
    ASSERT_EQ(snd_input_buffer_open(&in, text.data(), static_cast<ssize_t>(text.size())), 0);
    ASSERT_EQ(snd_config_load(top, in), 0);
    snd_input_close(in);
    snd_config_t* conf = nullptr;
    ASSERT_EQ(snd_config_search(top, "x", &conf), 0);
    // Cleared and hooked up after loading, so the text holds only what this case's parse reports.
    errors().clear();
    snd_lib_error_set_handler(note_error);
    pcm_config parsed{};
    EXPECT_EQ(pcm_config_parse(conf, &parsed), c.result);
    if (c.result == 0) {
        EXPECT_STREQ(parsed.device, c.device);
        EXPECT_EQ(parsed.cs_gpio, c.cs_gpio);
        EXPECT_EQ(parsed.rate, c.rate);
        EXPECT_EQ(errors(), "");
    } else {
        EXPECT_NE(errors().find(c.told), std::string::npos) << errors();
    }
    // Null restores ALSA's default handler.
    snd_lib_error_set_handler(nullptr);
    // conf is a node of this tree and is freed with it.
    snd_config_delete(top);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PcmConfig,
    testing::Values(
        Case{"Defaults", "", 0, "/dev/spidev0.0", 25, 16000, ""},
        Case{"EveryField", "device \"/dev/spidev1.0\" cs_gpio 537 rate 160000 hint { show on }", 0,
             "/dev/spidev1.0", 537, 160000, ""},
        Case{"LineZero", "cs_gpio 0", 0, "/dev/spidev0.0", 0, 16000, ""},
        Case{"DeviceNotAString", "device 3", -EINVAL, "", 0, 0, "device must be a string"},
        Case{"NegativeLine", "cs_gpio -1", -EINVAL, "", 0, 0, "cs_gpio must be"},
        Case{"LineAsText", "cs_gpio \"25\"", -EINVAL, "", 0, 0, "cs_gpio must be"},
        Case{"RateTooLow", "rate 3", -EINVAL, "", 0, 0, "rate must be the rate delivered"},
        Case{"RateTooHigh", "rate 1600001", -EINVAL, "", 0, 0, "rate must be"},
        Case{"UnknownField", "speed 3000000", -EINVAL, "", 0, 0, "unknown field speed"}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
