// SPDX-License-Identifier: MIT
// Whether a recording follows what was sent, through a change of rate,
// format or channel count: window by window, at one alignment found once.
// A sample lost, repeated or made up anywhere moves everything after it off
// that alignment, so the windows after it stop following; a peak or an RMS
// would not see it. A converter whose ratio is rounded (alsa-lib's plug
// keeps whole frames per period) drifts by a small fraction of a sample per
// window: the alignment may follow that much drift and no more, far less
// than the smallest delivery a loss would take away.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace match {

struct Follow {
    std::size_t windows = 0;    // judged
    std::size_t following = 0;  // at or above the SNR asked for
    double worst_db = 1e9;      // the lowest window's SNR
    long first_bad = -1;        // the first window below it
    double offset = 0;          // where the recording starts, in reference samples
    std::size_t at_drops = 0;   // left out: they span a place the peripheral dropped samples

    bool all() const { return windows > 0 && following == windows; }
    std::string describe() const {
        return std::to_string(following) + " of " + std::to_string(windows) +
               " windows follow; worst " + std::to_string(worst_db) + " dB; first bad window " +
               std::to_string(first_bad) + "; offset " + std::to_string(offset) +
               (at_drops > 0 ? "; " + std::to_string(at_drops) + " left out at drops" : "");
    }
};

// The reference between its samples, by linear interpolation; 0 outside.
inline double at(const std::vector<double>& ref, double x) {
    if (x < 0) return 0;
    const auto i = static_cast<std::size_t>(x);
    if (i + 1 >= ref.size()) return i < ref.size() ? ref[i] : 0;
    const double t = x - static_cast<double>(i);
    return ref[i] * (1 - t) + ref[i + 1] * t;
}

// The SNR of got[from, from + n) against the reference at `offset`.
inline double window_db(const std::vector<double>& ref, double q, const std::vector<double>& got,
                        std::size_t from, std::size_t n, double offset) {
    double signal = 0, noise = 0;
    for (std::size_t j = from; j < from + n; ++j) {
        const double r = at(ref, static_cast<double>(j) * q + offset);
        signal += r * r;
        noise += (got[j] - r) * (got[j] - r);
    }
    if (noise == 0) return 200;
    return signal > 0 ? 10 * std::log10(signal / noise) : -200;
}

// Where a peripheral that was left unread dropped samples: the indices k of
// `sent` whose sample is not the one of `input` after sent[k - 1]. The
// stream is whole there, but the signal jumps, and a correct rate changer
// need not draw the jump as the reference's straight line does (the
// library carries a frame's last slope on). Sent samples the input does
// not hold (spikes) end the search.
inline std::vector<std::size_t> drops(const std::vector<std::int32_t>& input,
                                      const std::vector<std::int32_t>& sent) {
    std::vector<std::size_t> at;
    std::size_t m = 0;
    for (std::size_t k = 0; k < sent.size(); ++k) {
        if (m < input.size() && input[m] == sent[k]) {
            ++m;
            continue;
        }
        std::size_t j = m;
        while (j < input.size() &&
               !(input[j] == sent[k] &&
                 (k + 1 == sent.size() || (j + 1 < input.size() && input[j + 1] == sent[k + 1])))) {
            ++j;
        }
        if (j == input.size()) break;
        if (k > 0) at.push_back(k);
        m = j + 1;
    }
    return at;
}

// `got` at got_rate against `ref` at ref_rate, both scaled to full scale 1.
// The alignment is searched for within the first `max_lag` seconds of the
// reference, on what follows `skip` seconds into the recording (past a
// client's start-up); then every window from there on is judged at
// that alignment, which may move by `max_drift` reference samples a window.
// A window that spans one of `dropped` (from drops()) is left out; the
// alignment must hold across it.
inline Follow follow(const std::vector<double>& ref, double ref_rate,
                     const std::vector<double>& got, double got_rate, double min_db,
                     double skip = 0.2, double max_lag = 1.0, double max_drift = 0,
                     double window_seconds = 0.05, const std::vector<std::size_t>& dropped = {}) {
    Follow f;
    const double q = ref_rate / got_rate;
    const auto n = static_cast<std::size_t>(window_seconds * got_rate);
    const auto first = static_cast<std::size_t>(skip * got_rate);
    if (n == 0 || got.size() < first + n) return f;
    // The alignment is found on half a second (ten windows where the
    // recording holds them), long enough that no near repeat of the signal
    // fits as well as the place it came from, at the reference's own
    // resolution; then on the first window, to a twentieth of a sample (a
    // converter's drift moves it within the half second). A signal that
    // repeats exactly fits as well one period on: every lag that fits the
    // half second as well as the best is judged over the whole recording,
    // and the one that most windows follow is taken, the nearest of equals.
    const std::size_t span = std::min(got.size() - first, 10 * n);
    const std::size_t stride =
        std::max<std::size_t>(q < 1 ? static_cast<std::size_t>(1 / q) : 1, span / 2000);
    // Whether the window from `from` spans a drop, at the alignment `d`.
    const auto at_a_drop = [&](std::size_t from, double d) {
        const double first_ref = static_cast<double>(from) * q + d,
                     last_ref = static_cast<double>(from + n) * q + d;
        return std::any_of(dropped.begin(), dropped.end(), [&](std::size_t k) {
            return static_cast<double>(k) + 1 >= first_ref &&
                   static_cast<double>(k) - 2 <= last_ref;
        });
    };
    // Every window from `first` on, judged at `offset`.
    const auto judge = [&](double offset) {
        Follow j;
        j.offset = offset;
        for (std::size_t from = first; from + n <= got.size(); from += n) {
            double db = window_db(ref, q, got, from, n, offset);
            if (max_drift > 0) {
                double best_d = offset;
                for (double d = offset - max_drift; d <= offset + max_drift + 1e-9; d += 0.02) {
                    const double x = window_db(ref, q, got, from, n, d);
                    if (x > db) {
                        db = x;
                        best_d = d;
                    }
                }
                offset = best_d;
            }
            if (at_a_drop(from, offset)) {
                ++j.at_drops;
                continue;
            }
            ++j.windows;
            if (db >= min_db) {
                ++j.following;
            } else if (j.first_bad < 0) {
                j.first_bad = static_cast<long>(j.windows - 1);
            }
            if (db < j.worst_db) j.worst_db = db;
        }
        return j;
    };
    bool have = false;
    for (const double lag_seconds : {std::min(2.0, max_lag), max_lag}) {
        const double lag = lag_seconds * ref_rate, lowest = -static_cast<double>(first) * q;
        std::vector<double> noise_at;
        for (double d = lowest; d <= lag; d += 1) {
            double noise = 0;
            for (std::size_t j = first; j < first + span; j += stride) {
                const double e = got[j] - at(ref, static_cast<double>(j) * q + d);
                noise += e * e;
            }
            noise_at.push_back(noise);
        }
        if (noise_at.empty()) break;
        // As well as the best: within what the reference's last bit and a
        // float's rounding make of an exact repeat.
        const double least = *std::min_element(noise_at.begin(), noise_at.end());
        const double tie = least * (1 + 1e-3) + 1e-12 * static_cast<double>(span / stride + 1);
        bool fits = false;
        for (std::size_t i = 0, tried = 0; i < noise_at.size() && tried < 8; ++i) {
            if (noise_at[i] > tie || (i > 0 && noise_at[i - 1] < noise_at[i]) ||
                (i + 1 < noise_at.size() && noise_at[i + 1] < noise_at[i])) {
                continue;
            }
            ++tried;
            const double best_offset = lowest + static_cast<double>(i);
            // Refined on the first window clear of a drop.
            std::size_t clear = first;
            while (clear + 2 * n <= first + span && at_a_drop(clear, best_offset)) clear += n;
            double refined = best_offset, refined_db = -1e9;
            for (double d = best_offset - 1; d <= best_offset + 1; d += 0.05) {
                const double db = window_db(ref, q, got, clear, n, d);
                if (db > refined_db) {
                    refined_db = db;
                    refined = d;
                }
            }
            if (refined_db >= min_db) fits = true;
            const Follow j = judge(refined);
            if (!have || j.following > f.following) f = j;
            have = true;
        }
        if (fits) break;
    }
    return f;
}

// One channel of interleaved samples, scaled to full scale 1.
template <class T>
std::vector<double> channel(const std::vector<T>& interleaved, int channels, int which,
                            double full_scale) {
    std::vector<double> out;
    for (std::size_t i = static_cast<std::size_t>(which); i < interleaved.size();
         i += static_cast<std::size_t>(channels)) {
        out.push_back(static_cast<double>(interleaved[i]) / full_scale);
    }
    return out;
}

// A signal that never repeats within a recording and that the spike filter
// and the rate doublers pass nearly untouched: three tones at incommensurate
// fractions (all below 0.02) of the rate, 0.24 of full scale together.
inline double voice_like(long n) {
    const double x = static_cast<double>(n);
    return 0.1 * std::sin(2 * M_PI * 0.00517 * x) + 0.08 * std::sin(2 * M_PI * 0.01173 * x + 1) +
           0.06 * std::sin(2 * M_PI * 0.01931 * x + 2);
}

}  // namespace match
