// SPDX-License-Identifier: MIT
// Where a capture starts in the stream the peripheral sent. Every fourth
// sample the library delivers is a sent sample that passed the spike filter
// unchanged (the doublers put theirs in between), so the start is the place
// in the sent stream where most of the capture's first `probe` such samples
// are equal to sent ones (zeros, which silence makes common, not counted).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace align {

struct Start {
    std::size_t at = 0;  // index in the sent stream of the capture's first sample
    long matches = -1;   // of the probe's samples, how many were equal there
};

// Tries every start from 0 up to (not including) `search`.
inline Start capture_start(const std::vector<std::int32_t>& sent,
                           const std::vector<std::int32_t>& capture, std::size_t probe,
                           std::size_t search) {
    Start best;
    if (capture.size() / 4 < probe) probe = capture.size() / 4;
    for (std::size_t j0 = 0; j0 < search && j0 + probe <= sent.size(); ++j0) {
        long matches = 0;
        for (std::size_t k = 0; k < probe; ++k) {
            matches += sent[j0 + k] != 0 && capture[4 * k] == sent[j0 + k];
        }
        if (matches > best.matches) best = Start{j0, matches};
    }
    return best;
}

}  // namespace align
