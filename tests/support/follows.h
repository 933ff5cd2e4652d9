// SPDX-License-Identifier: MIT
// A signal for the simulated peripheral to send, and whether what a client
// recorded follows what it sent, at one alignment throughout.
#pragma once

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cstdint>
#include <string>
#include <vector>

#include "stream_match.h"
#include "tool_run.h"

namespace tools {

// The peripheral's input: a signal that never repeats within a recording,
// at the peripheral's rate; from sample `from` of it (a board of its own).
inline std::string voice_input(int rate, int seconds = 20, long from = 0) {
    const std::string path = scratch("voice-" + std::to_string(rate) + "-" +
                                     std::to_string(seconds) + "-" + std::to_string(from) + ".wav");
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_32;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    EXPECT_NE(f, nullptr) << sf_strerror(nullptr);
    std::vector<double> samples(static_cast<std::size_t>(rate) * static_cast<std::size_t>(seconds));
    for (std::size_t n = 0; n < samples.size(); ++n) {
        samples[n] = match::voice_like(from + static_cast<long>(n));
    }
    sf_write_double(f, samples.data(), static_cast<sf_count_t>(samples.size()));
    sf_close(f);
    return path;
}

// Every channel of what was recorded (interleaved samples at `rate`)
// follows what was sent.
// `drift`: how far the alignment may move a window, in the reference's
// samples; by default none at four times the reference's rate (the
// library's own) and a fifth of a sample through a change of rate.
// `skip`: the seconds of a client's start-up left out.
// `input`: the peripheral's input, for a take where it was left unread
// long enough to drop samples: the windows over each drop are left out.
inline void expect_samples_follow(const std::vector<std::int32_t>& samples, int rate, int channels,
                                  const std::string& sent, int sent_rate, double drift = -1,
                                  double skip = 0.3, const std::string& input = "") {
    const Wav s = read_wav(sent);
    // With the peripheral's input: where it dropped samples, unread.
    const std::vector<std::size_t> dropped = input.empty()
                                                 ? std::vector<std::size_t>{}
                                                 : match::drops(read_wav(input).samples, s.samples);
    const std::vector<double> ref = match::channel(s.samples, 1, 0, 2147483648.0);
    for (int ch = 0; ch < channels; ++ch) {
        const std::vector<double> got = match::channel(samples, channels, ch, 2147483648.0);
        ASSERT_GT(got.size(), static_cast<std::size_t>(rate)) << "channel " << ch;
        // Through a change of rate, plug's rounded ratio may drift by up to
        // 0.01 %: a fifth of a peripheral sample a window at 40 kHz.
        if (drift < 0) drift = rate == 4 * sent_rate ? 0 : 0.25;
        // The recording may begin far into what was sent: a client slow to
        // start leaves the peripheral a backlog of up to 4 s, which the
        // library's warm-up frames take in.
        const match::Follow f =
            match::follow(ref, sent_rate, got, rate, 30.0, skip, 6.0, drift, 0.05, dropped);
        EXPECT_TRUE(f.all()) << "channel " << ch << ": " << f.describe();
    }
}

// The same of a WAV file.
inline void expect_follows(const std::string& recording, const std::string& sent, int sent_rate,
                           int rate, int channels, double drift = -1, double skip = 0.3,
                           const std::string& input = "") {
    const Wav w = read_wav(recording);
    ASSERT_EQ(w.rate, rate);
    ASSERT_EQ(w.channels, channels);
    expect_samples_follow(w.samples, rate, channels, sent, sent_rate, drift, skip, input);
}

}  // namespace tools
