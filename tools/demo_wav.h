// SPDX-License-Identifier: MIT
// Reading mono WAV files for the demo's analysis, through libsndfile.
// Errors are reported on standard error with the tool's name.
#pragma once

#include <sndfile.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace wav {

// Reads a mono PCM WAV. libsndfile scales every PCM width to the full
// 32-bit range: a 16-bit sample arrives in the upper half of the word.
inline bool read_mono(const char* program, const std::string& path,
                      std::vector<std::int32_t>* samples, int* rate_hz) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) {
        std::fprintf(stderr, "%s: cannot read %s: %s\n", program, path.c_str(),
                     sf_strerror(nullptr));
        return false;
    }
    if (info.channels != 1) {
        std::fprintf(stderr, "%s: %s has %d channels; only mono is read\n", program, path.c_str(),
                     info.channels);
        sf_close(file);
        return false;
    }
    samples->resize(static_cast<std::size_t>(info.frames));
    sf_read_int(file, samples->data(), info.frames);
    sf_close(file);
    *rate_hz = info.samplerate;
    return true;
}

}  // namespace wav
