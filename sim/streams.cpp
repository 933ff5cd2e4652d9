// SPDX-License-Identifier: MIT
#include "streams.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace sim {

namespace {
// Moves samples between sound files and a real-time caller through two rings, each with a thread
// that does the file work so that the caller does not wait for the disk. InputStream reads blocks,
// mixes them to one channel, converts the rate if needed and fills its ring, from which next takes
// single samples. SentRecord works the other way: push fills a ring and its thread writes the
// contents to a WAV file. Atomic flags tell the threads to stop, and each thread is joined before
// its file is closed.
constexpr std::size_t kBlockFrames = 4096;
// How long a thread sleeps when its ring gives it nothing to do. At 4000 Hz about 8 samples pass
// in that time, little beside a block of 4096.
constexpr auto kIdle = std::chrono::milliseconds(2);
}  // namespace

// Returns null with *error set on failure; the destructor then closes whatever was already opened.
// The rate passed in is the one wanted, while rate_ keeps the file's own, so a caller can tell
// whether a conversion takes place.
std::unique_ptr<InputStream> InputStream::open(const std::string& path, bool loop, int rate,
                                               std::string* error) {
    std::unique_ptr<InputStream> in(new InputStream);
    SF_INFO info{};
    in->file_ = sf_open(path.c_str(), SFM_READ, &info);
    if (in->file_ == nullptr) {
        *error = "cannot read " + path + ": " + sf_strerror(nullptr);
        return nullptr;
    }
    if (info.channels < 1) {
        *error = path + " holds no channel";
        return nullptr;
    }
    in->rate_ = info.samplerate;
    in->channels_ = info.channels;
    in->seekable_ = info.seekable != 0;
    in->loop_ = loop;
    if (loop && !in->seekable_) {
        *error = "--loop needs a file that can be read again; " + path + " cannot (a pipe?)";
        return nullptr;
    }
    in->block_frames_ = kBlockFrames;
    if (info.samplerate != rate) {
        soxr_error_t failed = nullptr;
        const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT64_I, SOXR_FLOAT64_I);
        const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
        // One channel is enough, whatever the file holds, because fill mixes down before it
        // converts.
        in->resampler_ = soxr_create(info.samplerate, rate, 1, &failed, &io, &quality, nullptr);
        if (in->resampler_ == nullptr) {
            *error = "cannot convert " + path + " from " + std::to_string(info.samplerate) +
                     " Hz to " + std::to_string(rate) + " Hz: " + (failed ? failed : "?");
            return nullptr;
        }
        // So many frames in that what comes out fits in a block.
        const double ratio = static_cast<double>(rate) / info.samplerate;
        in->block_frames_ = std::max<std::size_t>(
            1, std::min(kBlockFrames, static_cast<std::size_t>(kBlockFrames / ratio) - 1));
        in->converted_.resize(kBlockFrames);
    }
    in->block_.resize(in->block_frames_ * static_cast<std::size_t>(info.channels));
    in->mono_.resize(in->block_frames_);
    in->samples_.resize(kBlockFrames);
    // What the peripheral plays first is there before it starts.
    while (in->ring_.free() >= kBlockFrames && in->fill()) {
    }
    // Started last, when all the fields it uses are set. A short file may have ended during the
    // filling above and then needs no thread. The bare pointer stays good after the return, since
    // moving a unique_ptr does not move the object.
    if (!in->ended_.load()) in->reader_ = std::thread([p = in.get()] { p->run(); });
    return in;
}

InputStream::~InputStream() {
    // The reader uses both the file and the converter, so it has to be gone before either is
    // released.
    quit_ = true;
    if (reader_.joinable()) reader_.join();
    if (file_ != nullptr) sf_close(file_);
    if (resampler_ != nullptr) soxr_delete(resampler_);
}

// Puts up to one block into the ring and returns false once nothing is left. The caller must first
// see kBlockFrames free. It runs in open before the thread exists and on the thread afterwards, so
// the ring has one producer at a time.
bool InputStream::fill() {
    // Read as -1..1 (exact for integer PCM up to 32 bits), then scaled to
    // full scale: a float file plays at its own level.
    const auto frames = static_cast<sf_count_t>(block_frames_);
    sf_count_t got = sf_readf_double(file_, block_.data(), frames);
    // The converter is not flushed at the loop point, so the file's start follows its end without
    // a break. An empty file yields nothing on the second read either and ends instead of looping
    // forever.
    if (got <= 0 && loop_ && sf_seek(file_, 0, SEEK_SET) == 0) {
        got = sf_readf_double(file_, block_.data(), frames);
    }
    if (got <= 0) {
        // The converter's last samples, once the file has ended.
        if (resampler_ != nullptr && !flushed_) {
            std::size_t out = 0;
            // A null input tells soxr that no more will come. One call gives at most one block of
            // the tail, and returning true lets the caller check for room before it asks for the
            // rest.
            soxr_process(resampler_, nullptr, 0, nullptr, converted_.data(), converted_.size(),
                         &out);
            if (out > 0) {
                push(converted_.data(), out);
                return true;
            }
            flushed_ = true;
        }
        ended_ = true;
        return false;
    }
    const auto n = static_cast<std::size_t>(got);
    const auto c = static_cast<std::size_t>(channels_);
    for (std::size_t i = 0; i < n; ++i) {
        double sum = 0;
        for (std::size_t k = 0; k < c; ++k) sum += block_[i * c + k];
        // The average, not the sum: 0.5 and -0.1 give 0.2, and two channels at full scale do not
        // exceed it.
        mono_[i] = sum / static_cast<double>(c);
    }
    if (resampler_ == nullptr) {
        push(mono_.data(), n);
        return true;
    }
    std::size_t used = 0, out = 0;
    soxr_process(resampler_, mono_.data(), n, &used, converted_.data(), converted_.size(), &out);
    push(converted_.data(), out);
    return true;
}

// Scales -1..1 to full scale and appends it to the ring (the caller made room
// for a block).
void InputStream::push(const double* mono, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        // 0.25 becomes 536870912. 1.0 becomes 2147483648, one more than an int32 holds, so the
        // limits are tested before the cast, which would be undefined out of range.
        const double v = std::round(mono[i] * 2147483648.0);
        // A float file may hold NaN: silence, not a value made up by the cast.
        samples_[i] = std::isnan(v)        ? 0
                      : v >= 2147483647.0  ? INT32_MAX
                      : v <= -2147483648.0 ? INT32_MIN
                                           : static_cast<std::int32_t>(v);
    }
    ring_.push(samples_.data(), n);
}

void InputStream::run() {
    while (!quit_.load()) {
        // Keeps the promise that fill relies on: it is entered only with room for a whole block.
        if (ring_.free() < kBlockFrames) {
            std::this_thread::sleep_for(kIdle);
            continue;
        }
        if (!fill()) return;
    }
}

bool InputStream::next(std::int32_t* out) {
    // False means that the input has ended and the ring is empty. A reader that has merely fallen
    // behind gives a zero sample and true, so sampling keeps its pace and the gap shows up in the
    // underrun count.
    if (ring_.pop(out, 1) == 1) return true;
    // Look again once the end is known: the last block may have landed since.
    if (ended_.load()) return ring_.pop(out, 1) == 1;
    underruns_.fetch_add(1, std::memory_order_relaxed);
    *out = 0;
    return true;
}

bool SentRecord::open(const std::string& path, int rate, std::string* error) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_32;
    file_ = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file_ == nullptr) {
        *error = "cannot write " + path + ": " + sf_strerror(nullptr);
        return false;
    }
    path_ = path;
    // Started only after file_ is set, because the thread writes to it without a check.
    writer_ = std::thread([this] { run(); });
    return true;
}

void SentRecord::push(const std::int32_t* samples, std::size_t count) {
    if (file_ != nullptr) ring_.push(samples, count);
}

void SentRecord::run() {
    std::vector<std::int32_t> chunk(kBlockFrames);
    for (;;) {
        const std::size_t n = ring_.pop(chunk.data(), chunk.size());
        if (n > 0) {
            if (sf_write_int(file_, chunk.data(), static_cast<sf_count_t>(n)) !=
                static_cast<sf_count_t>(n)) {
                // A short write ends the thread for good. The flag carries the failure to finish,
                // which reports it.
                failed_ = true;
                return;
            }
            continue;
        }
        // Looked at only after an empty pop, so while blocks keep coming the loop goes on writing.
        if (quit_.load()) return;
        std::this_thread::sleep_for(kIdle);
    }
}

bool SentRecord::finish(std::string* error) {
    if (file_ == nullptr) return true;
    quit_ = true;
    // The join comes before failed_ is read and the file is closed, as the thread may still be
    // writing until then.
    writer_.join();
    bool ok = !failed_.load();
    if (!ok) *error = "cannot write " + path_ + ": " + sf_strerror(file_);
    if (ok && ring_.dropped() != 0) {
        ok = false;
        *error = std::to_string(ring_.dropped()) + " samples sent could not be written to " +
                 path_ + " in time";
    }
    // The file is closed in every case, but a close error is reported only if no earlier one was,
    // so *error keeps the first cause.
    if (sf_close(file_) != 0 && ok) {
        ok = false;
        *error = "cannot close " + path_;
    }
    // Marks the record as not open: a second finish returns true at once and push ignores its
    // samples.
    file_ = nullptr;
    return ok;
}

}  // namespace sim
