// SPDX-License-Identifier: MIT
// What the PCM offers, negotiated through alsa-lib itself: every set-up a
// sound card of the same rate satisfies gets a configuration (alsa-lib's
// snd_pcm_set_params from 10 ms to 2 s, a buffer asked first or a period
// first, the periods JACK and zita-a2j ask for exactly, alsa-lib's latency
// test), and through plug the conversion is exact whenever the period asked
// for is a whole number of frames at both rates. The PCM is the plugin's
// constraints over a stream that brings nothing: no board, no capture.
#include "hw_constraints.h"

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

namespace {

// The PCMs, in a configuration of the test's own: plug with alsa-lib's own
// linear converter, so that nothing installed or configured on the host
// takes part.
snd_config_t* configuration() {
    static snd_config_t* top = nullptr;
    if (top != nullptr) return top;
    const std::string text = std::string("pcm_type.orvane_constraints { lib \"") +
                             ORVANE_CONSTRAINTS_PCM +
                             "\" }\n"
                             "pcm.card16 { type orvane_constraints rate 16000 }\n"
                             "pcm.card160 { type orvane_constraints rate 160000 }\n"
                             "pcm.plug16 { type plug slave.pcm card16 rate_converter linear }\n"
                             "pcm.plug160 { type plug slave.pcm card160 rate_converter linear }\n";
    snd_input_t* in = nullptr;
    EXPECT_EQ(snd_config_top(&top), 0);
    EXPECT_EQ(snd_input_buffer_open(&in, text.data(), static_cast<ssize_t>(text.size())), 0);
    EXPECT_EQ(snd_config_load(top, in), 0);
    snd_input_close(in);
    return top;
}

struct Pcm {
    snd_pcm_t* pcm = nullptr;
    explicit Pcm(const char* name) {
        EXPECT_EQ(snd_pcm_open_lconf(&pcm, name, SND_PCM_STREAM_CAPTURE, 0, configuration()), 0);
    }
    ~Pcm() {
        if (pcm != nullptr) snd_pcm_close(pcm);
    }
};

// A set-up as a client makes it, on hardware parameters that hold the
// PCM's own format, one channel and its rate already; 0 or its error.
using Setup = std::function<int(snd_pcm_t*, snd_pcm_hw_params_t*)>;

struct Request {
    const char* name;
    unsigned rate;
    Setup setup;
    snd_pcm_uframes_t buffer, period;  // what it must get; 0: anything
};

void PrintTo(const Request& r, std::ostream* os) {
    *os << r.name;
}

Setup buffer_then_period(snd_pcm_uframes_t buffer, snd_pcm_uframes_t period) {
    return [=](snd_pcm_t* pcm, snd_pcm_hw_params_t* hw) {
        snd_pcm_uframes_t b = buffer, p = period;
        int err = snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &b);
        if (err == 0) err = snd_pcm_hw_params_set_period_size_near(pcm, hw, &p, nullptr);
        return err;
    };
}

Setup period_then_buffer(snd_pcm_uframes_t period, snd_pcm_uframes_t buffer) {
    return [=](snd_pcm_t* pcm, snd_pcm_hw_params_t* hw) {
        snd_pcm_uframes_t b = buffer, p = period;
        int err = snd_pcm_hw_params_set_period_size_near(pcm, hw, &p, nullptr);
        if (err == 0) err = snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &b);
        return err;
    };
}

// jackd's ALSA driver (-p N -n K) and zita-a2j (-p N -n K): the period
// exactly, then the number of periods exactly.
Setup exact_periods(snd_pcm_uframes_t period, unsigned periods) {
    return [=](snd_pcm_t* pcm, snd_pcm_hw_params_t* hw) {
        int err = snd_pcm_hw_params_set_period_size(pcm, hw, period, 0);
        if (err == 0) err = snd_pcm_hw_params_set_periods(pcm, hw, periods, 0);
        return err;
    };
}

// arecord's own: the largest buffer up to 500 ms, a quarter of it a period.
Setup arecord_default() {
    return [](snd_pcm_t* pcm, snd_pcm_hw_params_t* hw) {
        unsigned buffer_time = 0;
        int err = snd_pcm_hw_params_get_buffer_time_max(hw, &buffer_time, nullptr);
        if (err < 0) return err;
        if (buffer_time > 500000) buffer_time = 500000;
        unsigned period_time = buffer_time / 4;
        err = snd_pcm_hw_params_set_period_time_near(pcm, hw, &period_time, nullptr);
        if (err == 0) err = snd_pcm_hw_params_set_buffer_time_near(pcm, hw, &buffer_time, nullptr);
        return err;
    };
}

class Negotiation : public testing::TestWithParam<Request> {};

TEST_P(Negotiation, GetsAConfiguration) {
    const Request& r = GetParam();
    Pcm p(r.rate == 16000 ? "card16" : "card160");
    snd_pcm_hw_params_t* hw;
    snd_pcm_hw_params_alloca(&hw);
    ASSERT_GE(snd_pcm_hw_params_any(p.pcm, hw), 0);
    ASSERT_EQ(snd_pcm_hw_params_set_access(p.pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED), 0);
    ASSERT_EQ(snd_pcm_hw_params_set_format(p.pcm, hw, SND_PCM_FORMAT_S32), 0);
    ASSERT_EQ(snd_pcm_hw_params_set_channels(p.pcm, hw, 1), 0);
    ASSERT_EQ(snd_pcm_hw_params_set_rate(p.pcm, hw, r.rate, 0), 0);
    ASSERT_EQ(r.setup(p.pcm, hw), 0);
    ASSERT_EQ(snd_pcm_hw_params(p.pcm, hw), 0);
    snd_pcm_uframes_t buffer = 0, period = 0;
    ASSERT_EQ(snd_pcm_get_params(p.pcm, &buffer, &period), 0);
    EXPECT_EQ(buffer % period, 0u) << buffer << " / " << period;
    EXPECT_GE(buffer / period, 2u);
    if (r.buffer != 0) {
        EXPECT_EQ(buffer, r.buffer);
    }
    if (r.period != 0) {
        EXPECT_EQ(period, r.period);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Requests, Negotiation,
    testing::Values(
        // Buffer first, as alsa-lib's latency test does (a buffer of twice
        // what it tries, half of it a period) and as the reader did.
        Request{"BufferThenPeriod4000And1000", 16000, buffer_then_period(4000, 1000), 4000, 1000},
        Request{"BufferThenPeriod4000And160", 16000, buffer_then_period(4000, 160), 4000, 160},
        Request{"LatencyTest64At16k", 16000, buffer_then_period(128, 64), 320, 160},
        Request{"LatencyTest2000At16k", 16000, buffer_then_period(4000, 2000), 4000, 2000},
        Request{"LatencyTest2000At160k", 160000, buffer_then_period(4000, 2000), 4000, 2000},
        Request{"PeriodThenBuffer333At16k", 16000, period_then_buffer(333, 999), 999, 333},
        Request{"PeriodThenBuffer2500At160k", 160000, period_then_buffer(2500, 10000), 10000, 2500},
        Request{"Jack256x2At16k", 16000, exact_periods(256, 2), 512, 256},
        Request{"Jack512x2At16k", 16000, exact_periods(512, 2), 1024, 512},
        Request{"Jack1024x3At16k", 16000, exact_periods(1024, 3), 3072, 1024},
        Request{"Jack2048x2At160k", 160000, exact_periods(2048, 2), 4096, 2048},
        Request{"Jack1600x2At160k", 160000, exact_periods(1600, 2), 3200, 1600},
        Request{"ZitaA2j160x3At16k", 16000, exact_periods(160, 3), 480, 160},
        Request{"ArecordDefaultAt16k", 16000, arecord_default(), 8000, 2000},
        Request{"ArecordDefaultAt160k", 160000, arecord_default(), 80000, 20000}),
    [](const testing::TestParamInfo<Request>& info) { return std::string(info.param.name); });

// alsa-lib's simplest set-up, at every latency a client asks for: a
// buffer of that time where the PCM has one (two 10 ms periods at least,
// MAX_BUFFER_FRAMES at most).
class SetParams : public testing::TestWithParam<std::tuple<unsigned, unsigned>> {};

TEST_P(SetParams, GivesTheLatencyAskedFor) {
    const auto [rate, latency_us] = GetParam();
    Pcm p(rate == 16000 ? "card16" : "card160");
    ASSERT_EQ(snd_pcm_set_params(p.pcm, SND_PCM_FORMAT_S32, SND_PCM_ACCESS_RW_INTERLEAVED, 1, rate,
                                 1, latency_us),
              0);
    snd_pcm_uframes_t buffer = 0, period = 0;
    ASSERT_EQ(snd_pcm_get_params(p.pcm, &buffer, &period), 0);
    const auto asked = static_cast<snd_pcm_uframes_t>(static_cast<double>(rate) * latency_us / 1e6);
    const snd_pcm_uframes_t shortest = 2 * rate / 100, longest = hw_choices_at(rate).max_buffer;
    EXPECT_EQ(buffer, std::clamp<snd_pcm_uframes_t>(asked, shortest, longest));
    EXPECT_EQ(buffer % period, 0u);
}

INSTANTIATE_TEST_SUITE_P(Latencies, SetParams,
                         testing::Combine(testing::Values(16000u, 160000u),
                                          testing::Values(10000u, 20000u, 50000u, 100000u, 125000u,
                                                          250000u, 500000u, 1000000u, 2000000u)));

// Through plug: the client's period and the PCM's, read from plug's own
// account of its set-up.
struct Converted {
    snd_pcm_uframes_t period = 0, card_period = 0;
    unsigned card_rate = 0;
};

// The number of the first "NAME : N" line of an alsa-lib dump from `*at`
// on; `*at` moves past it (to npos, with 0, when there is none).
unsigned long dump_field(const std::string& text, std::size_t* at, const std::string& name) {
    for (std::size_t pos = *at; pos != std::string::npos && pos < text.size();) {
        pos = text.find(name, pos);
        if (pos == std::string::npos) break;
        std::size_t k = pos + name.size();
        while (k < text.size() && text[k] == ' ') ++k;
        if (k < text.size() && text[k] == ':' && (pos == 0 || text[pos - 1] == ' ')) {
            char* end = nullptr;
            const unsigned long value = std::strtoul(text.c_str() + k + 1, &end, 10);
            *at = static_cast<std::size_t>(end - text.c_str());
            return value;
        }
        pos = k;
    }
    *at = std::string::npos;
    return 0;
}

Converted through_plug(const char* name, unsigned rate, unsigned period_us) {
    Converted c;
    Pcm p(name);
    snd_pcm_hw_params_t* hw;
    snd_pcm_hw_params_alloca(&hw);
    EXPECT_GE(snd_pcm_hw_params_any(p.pcm, hw), 0);
    EXPECT_EQ(snd_pcm_hw_params_set_access(p.pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED), 0);
    EXPECT_EQ(snd_pcm_hw_params_set_format(p.pcm, hw, SND_PCM_FORMAT_S16), 0);
    EXPECT_EQ(snd_pcm_hw_params_set_channels(p.pcm, hw, 2), 0);
    EXPECT_EQ(snd_pcm_hw_params_set_rate(p.pcm, hw, rate, 0), 0);
    unsigned buffer_us = 4 * period_us;
    EXPECT_EQ(snd_pcm_hw_params_set_period_time_near(p.pcm, hw, &period_us, nullptr), 0);
    EXPECT_EQ(snd_pcm_hw_params_set_buffer_time_near(p.pcm, hw, &buffer_us, nullptr), 0);
    EXPECT_EQ(snd_pcm_hw_params(p.pcm, hw), 0);
    snd_output_t* out = nullptr;
    snd_output_buffer_open(&out);
    snd_pcm_dump(p.pcm, out);
    char* text = nullptr;
    // The text is set by the call, which must come first.
    const std::size_t size = snd_output_buffer_string(out, &text);
    const std::string setup(text, size);
    snd_output_close(out);
    // The plug's own period, then, below "Slave:", the card's rate and period.
    std::size_t at = 0;
    c.period = dump_field(setup, &at, "period_size");
    at = setup.find("Slave:", at);
    EXPECT_NE(at, std::string::npos) << setup;
    c.card_rate = static_cast<unsigned>(dump_field(setup, &at, "rate"));
    c.card_period = dump_field(setup, &at, "period_size");
    return c;
}

struct PlugRequest {
    const char* name;
    const char* pcm;
    unsigned rate, period_us;
    bool exact;  // the period is a whole number of frames at both rates
};

void PrintTo(const PlugRequest& r, std::ostream* os) {
    *os << r.name;
}

class PlugConversion : public testing::TestWithParam<PlugRequest> {};

// Exact: plug's period and the PCM's hold the same time, so the conversion
// keeps the rate. Otherwise alsa-lib rounds the client's period to whole
// frames, as it does for any sound card: within a frame a period.
TEST_P(PlugConversion, IsExactWhenThePeriodIsWholeAtBothRates) {
    const PlugRequest& r = GetParam();
    const Converted c = through_plug(r.pcm, r.rate, r.period_us);
    ASSERT_GT(c.card_period, 0u);
    const long long client = static_cast<long long>(c.period) * c.card_rate;
    const long long card = static_cast<long long>(c.card_period) * r.rate;
    if (r.exact) {
        EXPECT_EQ(client, card) << c.period << " at " << r.rate << ", " << c.card_period << " at "
                                << c.card_rate;
    } else {
        EXPECT_LE(std::llabs(client - card), static_cast<long long>(c.card_rate));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Requests, PlugConversion,
    testing::Values(PlugRequest{"At44100Per10ms", "plug16", 44100, 10000, true},
                    PlugRequest{"At48000Per10ms", "plug16", 48000, 10000, true},
                    PlugRequest{"At22050Per20ms", "plug16", 22050, 20000, true},
                    PlugRequest{"At11025Per40ms", "plug16", 11025, 40000, true},
                    PlugRequest{"At8000Per25ms", "plug16", 8000, 25000, true},
                    PlugRequest{"At48000Per125ms", "plug16", 48000, 125000, true},
                    PlugRequest{"At44100Per120msFrom160k", "plug160", 44100, 120000, true},
                    PlugRequest{"At22050Per60msFrom160k", "plug160", 22050, 60000, true},
                    PlugRequest{"At44100Per125ms", "plug16", 44100, 125000, false},
                    PlugRequest{"At48000Per23msFrom160k", "plug160", 48000, 23220, false}),
    [](const testing::TestParamInfo<PlugRequest>& info) { return std::string(info.param.name); });

}  // namespace
