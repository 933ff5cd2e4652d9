// SPDX-License-Identifier: MIT
// Fuzz target: a byte string decoded into a sequence of frames runs through
// the spike filter and the fourfold rate raising capture uses (both doublers
// in one pass); every delivery must equal the model's, in length and in every
// sample.
//
// Encoding, repeated: one tag byte, then
//   tag % 4 == 0: a raw 4-byte length word (any value, as a device sends it);
//                 a frame only when it lies in 1..8000, as the frame cycle checks;
//   otherwise:    a 2-byte sample count (modulo 2001);
// then the payload, 4 bytes a sample (a raw length's remainder bytes are
// skipped). A payload cut short by the end of the input is no frame.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "chain_model.h"
#include "rate_doubler.h"
#include "spike_filter.h"

namespace {

std::uint32_t le(const std::uint8_t* p, int bytes) {
    std::uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

[[noreturn]] void mismatch() {
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto filter = std::make_unique<orvane::SpikeFilter>();
    model::Chain chain;
    std::vector<std::int32_t> buffer(orvane::kMaxFrameSamples);
    std::size_t pos = 0;
    while (pos < size) {
        const std::uint8_t tag = data[pos++];
        std::size_t payload_bytes;
        if (tag % 4 == 0) {
            if (size - pos < 4) break;
            const auto length = static_cast<std::int32_t>(le(data + pos, 4));
            pos += 4;
            if (length <= 0 || length > 8000) continue;  // refused: no frame
            payload_bytes = static_cast<std::size_t>(length);
        } else {
            if (size - pos < 2) break;
            payload_bytes = 4 * (le(data + pos, 2) % 2001);
            pos += 2;
        }
        if (size - pos < payload_bytes) break;  // a short read: no frame
        const std::size_t n = payload_bytes / 4;
        model::Samples frame(n);
        for (std::size_t i = 0; i < n; ++i) {
            frame[i] = static_cast<std::int32_t>(le(data + pos + 4 * i, 4));
        }
        pos += payload_bytes;

        std::copy(frame.begin(), frame.end(), buffer.begin());
        const orvane::FilterResult r = filter->filterVoice(buffer.data(), static_cast<int>(n));
        const model::Chain::Delivery want = chain.push(frame);
        if (r.ready != want.delivered) mismatch();
        if (!r.ready) continue;
        // The fused pass capture runs, against the model.
        const orvane::DoublerOutput x4 = orvane::multiplierX4(buffer.data(), r.count);
        if (static_cast<std::size_t>(x4.count) != want.samples.size()) mismatch();
        if (x4.count > 4000) mismatch();
        if (!want.samples.empty() &&
            std::memcmp(x4.samples, want.samples.data(), want.samples.size() * 4) != 0) {
            mismatch();
        }
    }
    return 0;
}
