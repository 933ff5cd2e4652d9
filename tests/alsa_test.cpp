// SPDX-License-Identifier: MIT
// The ALSA capture plugin through alsa-lib's own API, under the simulated
// board: the samples read are the chain's, bit for bit, blocking and
// non-blocking; an overrun is told and recovered from; one library init
// serves every open; a failed open says why on alsa-lib's error channel,
// writes nothing to standard output and leaves no descriptor behind.
#include <alsa/asoundlib.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <cstdarg>
#include <string>
#include <thread>

#include "capture_fixture.h"
#include "chain_model.h"
#include "descriptors.h"
#include "stdout_capture.h"

namespace {

using namespace capture;
using board::Board;

constexpr unsigned kRate = 16000;

// pcm.orvane as the installed snippet has it, the plugin from the build tree,
// and two PCMs that cannot open.
snd_config_t* configuration() {
    static snd_config_t* top = nullptr;
    if (top != nullptr) return top;
    const std::string text =
        std::string("pcm_type.orvane { lib \"") + ORVANE_ALSA_PLUGIN +
        "\" }\n"
        "pcm.orvane { type orvane device \"/dev/spidev0.0\" cs_gpio 25 rate 16000 }\n"
        "pcm.nodevice { type orvane device \"/nonexistent/spidev0.0\" }\n"
        "pcm.noline { type orvane cs_gpio 99 }\n"
        "pcm.otherline { type orvane cs_gpio 26 }\n";
    snd_input_t* in = nullptr;
    EXPECT_EQ(snd_config_top(&top), 0);
    EXPECT_EQ(snd_input_buffer_open(&in, text.data(), static_cast<ssize_t>(text.size())), 0);
    EXPECT_EQ(snd_config_load(top, in), 0);
    snd_input_close(in);
    return top;
}

std::string& errors() {
    static std::string text;
    return text;
}

void note_error(const char*, int, const char*, int, const char* format, ...) {
    va_list args;
    va_start(args, format);
    char line[1024];
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    errors() += std::string(line) + "\n";
}

int open_pcm(snd_pcm_t** pcm, const char* name, int mode = 0) {
    snd_lib_error_set_handler(note_error);
    return snd_pcm_open_lconf(pcm, name, SND_PCM_STREAM_CAPTURE, mode, configuration());
}

// S32_LE, mono, 16 kHz, read/write interleaved, with a buffer of `frames`.
void configure(snd_pcm_t* pcm, snd_pcm_uframes_t frames) {
    snd_pcm_hw_params_t* hw;
    snd_pcm_hw_params_alloca(&hw);
    ASSERT_GE(snd_pcm_hw_params_any(pcm, hw), 0);
    ASSERT_EQ(snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED), 0);
    ASSERT_EQ(snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S32_LE), 0);
    ASSERT_EQ(snd_pcm_hw_params_set_channels(pcm, hw, 1), 0);
    ASSERT_EQ(snd_pcm_hw_params_set_rate(pcm, hw, kRate, 0), 0);
    ASSERT_EQ(snd_pcm_hw_params_set_buffer_size(pcm, hw, frames), 0);
    ASSERT_EQ(snd_pcm_hw_params(pcm, hw), 0);
}

// The frames and what the chain delivers for each of them, from the warm-up
// on: spikes, changing lengths, full scale.
struct Script {
    std::vector<Samples> frames;
    Samples stream;  // every delivery, in order
};

Script numbered_script(int first, int count, model::Chain* chain, std::size_t pushed) {
    Script s;
    for (int k = first; k < first + count; ++k) {
        Samples f = numbered_frame(k, 100 + 37 * (k % 5));
        if (k % 3 == 0) f[f.size() / 2] = INT32_MAX;  // a spike
        s.frames.push_back(f);
    }
    for (std::size_t k = 0; k < s.frames.size(); ++k) {
        if (pushed + k < static_cast<std::size_t>(kWarmUp)) continue;
        const auto d = chain->push(s.frames[k]);
        if (d.delivered) s.stream.insert(s.stream.end(), d.samples.begin(), d.samples.end());
    }
    return s;
}

// Blocking reads until `count` frames have come.
Samples read_blocking(snd_pcm_t* pcm, std::size_t count) {
    Samples got(count);
    std::size_t at = 0;
    while (at < got.size()) {
        const snd_pcm_sframes_t n = snd_pcm_readi(pcm, got.data() + at, got.size() - at);
        if (n <= 0) {
            ADD_FAILURE() << "readi: " << snd_strerror(static_cast<int>(n));
            break;
        }
        at += static_cast<std::size_t>(n);
    }
    got.resize(at);
    return got;
}

void queue(Board& board, const Script& s) {
    for (const Samples& f : s.frames) board.queue_frame(f);
}

TEST(Alsa, BlockingReadsGiveTheChainsSamplesBitForBit) {
    Board& board = board::process_board();
    snd_pcm_t* pcm = nullptr;
    ASSERT_EQ(open_pcm(&pcm, "orvane"), 0) << errors();
    configure(pcm, 16000);
    ASSERT_EQ(snd_pcm_start(pcm), 0);
    model::Chain chain;
    const Script s = numbered_script(0, 30, &chain, 0);
    queue(board, s);
    EXPECT_EQ(read_blocking(pcm, s.stream.size()), s.stream);
    snd_pcm_close(pcm);
}

TEST(Alsa, NonBlockingReadsWithPollGiveTheChainsSamples) {
    Board& board = board::process_board();
    snd_pcm_t* pcm = nullptr;
    ASSERT_EQ(open_pcm(&pcm, "orvane", SND_PCM_NONBLOCK), 0) << errors();
    configure(pcm, 16000);
    ASSERT_EQ(snd_pcm_start(pcm), 0);
    model::Chain chain;
    const Script s = numbered_script(0, 30, &chain, 0);
    queue(board, s);
    const int count = snd_pcm_poll_descriptors_count(pcm);
    ASSERT_GT(count, 0);
    std::vector<pollfd> fds(static_cast<std::size_t>(count));
    ASSERT_EQ(snd_pcm_poll_descriptors(pcm, fds.data(), static_cast<unsigned>(count)), count);
    Samples got(s.stream.size());
    std::size_t at = 0;
    int empty_reads = 0;
    const auto deadline = board::Clock::now() + kDeadline;
    while (at < got.size() && board::Clock::now() < deadline) {
        const snd_pcm_sframes_t n = snd_pcm_readi(pcm, got.data() + at, got.size() - at);
        if (n == -EAGAIN) {
            ++empty_reads;
            ASSERT_GE(poll(fds.data(), fds.size(), 1000), 0);
            unsigned short revents = 0;
            ASSERT_EQ(snd_pcm_poll_descriptors_revents(pcm, fds.data(), fds.size(), &revents), 0);
            continue;
        }
        ASSERT_GT(n, 0) << snd_strerror(static_cast<int>(n));
        at += static_cast<std::size_t>(n);
    }
    ASSERT_EQ(at, got.size());
    EXPECT_EQ(got, s.stream);
    EXPECT_GT(empty_reads, 0);  // it did not block
    snd_pcm_close(pcm);
}

// A reader that sleeps past its buffer gets -EPIPE, recovers with prepare,
// and then reads exact samples again: nothing made up, nothing doubled.
TEST(Alsa, AnOverrunIsToldAndPrepareRecovers) {
    Board& board = board::process_board();
    snd_pcm_t* pcm = nullptr;
    ASSERT_EQ(open_pcm(&pcm, "orvane"), 0) << errors();
    configure(pcm, 4000);
    ASSERT_EQ(snd_pcm_start(pcm), 0);
    model::Chain chain;
    const Script first = numbered_script(0, 30, &chain, 0);
    queue(board, first);
    ASSERT_TRUE(wait_script_done(board));
    EXPECT_EQ(snd_pcm_avail(pcm), -EPIPE);
    Samples some(100);
    EXPECT_EQ(snd_pcm_readi(pcm, some.data(), some.size()), -EPIPE);
    EXPECT_EQ(snd_pcm_state(pcm), SND_PCM_STATE_XRUN);

    ASSERT_EQ(snd_pcm_prepare(pcm), 0);
    ASSERT_EQ(snd_pcm_start(pcm), 0);
    const Script second = numbered_script(30, 20, &chain, first.frames.size());
    queue(board, second);
    EXPECT_EQ(read_blocking(pcm, second.stream.size()), second.stream);
    snd_pcm_close(pcm);
}

TEST(Alsa, EveryOpenSharesOneInitOfTheLibrary) {
    Board& board = board::process_board(Board::Config::with_line(25));
    const auto before = open_descriptors();
    snd_pcm_t *a = nullptr, *b = nullptr, *c = nullptr;
    ASSERT_EQ(open_pcm(&a, "orvane"), 0) << errors();
    ASSERT_EQ(open_pcm(&b, "orvane"), 0) << errors();
    // The SPI device and the line's value file; the plugin's wake-up (an
    // eventfd) comes once too.
    EXPECT_EQ(descriptors_settled_since(before, 2).size(), 2u)
        << listing(descriptors_since(before));
    const std::size_t all = open_descriptors().size();
    snd_pcm_close(a);
    snd_pcm_close(b);
    ASSERT_EQ(open_pcm(&c, "orvane"), 0) << errors();
    EXPECT_EQ(descriptors_settled_since(before, 2).size(), 2u)
        << listing(descriptors_since(before));
    EXPECT_EQ(open_count_settled(all), all);
    EXPECT_EQ(board.ioctls().size(), 3u);  // the bus was set up once
    // Another line while a PCM is open would take it from under that PCM.
    snd_pcm_t* d = nullptr;
    EXPECT_EQ(open_pcm(&d, "otherline"), -EBUSY);
    EXPECT_NE(errors().find("captures from /dev/spidev0.0, GPIO line 25, already"),
              std::string::npos)
        << errors();
    snd_pcm_close(c);
    EXPECT_EQ(descriptors_settled_since(before, 2).size(), 2u)
        << listing(descriptors_since(before));
    EXPECT_EQ(open_count_settled(all), all);
}

struct Refusal {
    const char* pcm;
    int error;
    const char* says;
};

void PrintTo(const Refusal& r, std::ostream* os) {
    *os << r.pcm;
}

class AlsaOpen : public testing::TestWithParam<Refusal> {};

TEST_P(AlsaOpen, FailsWithAnErrnoAndOneLineOfWhatToCheck) {
    board::process_board();
    const auto before = open_descriptors();
    snd_pcm_t* pcm = nullptr;
    int result = 0;
    std::string printed;
    {
        StdoutCapture out;
        result = open_pcm(&pcm, GetParam().pcm);
        printed = out.text();
    }
    EXPECT_EQ(result, GetParam().error);
    EXPECT_NE(errors().find(GetParam().says), std::string::npos) << errors();
    EXPECT_EQ(printed, "");
    const auto left = descriptors_settled_since(before, 0);
    EXPECT_TRUE(left.empty()) << listing(left);
}

INSTANTIATE_TEST_SUITE_P(
    Table, AlsaOpen,
    testing::Values(Refusal{"nodevice", -ENODEV,
                            "orvane: cannot open /nonexistent/spidev0.0 (code 5): check that it "
                            "exists"},
                    Refusal{"noline", -ENODEV,
                            "orvane: cannot use GPIO line 99 as chip select (code 4): check that "
                            "/sys/class/gpio/gpio99/value exists"}),
    [](const testing::TestParamInfo<Refusal>& info) { return std::string(info.param.pcm); });

}  // namespace
