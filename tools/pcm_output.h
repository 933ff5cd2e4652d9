// SPDX-License-Identifier: MIT
// The recorder's output: mono signed 32-bit little-endian samples, as a WAV
// file (a 44-byte PCM header) or raw, to a regular file or to a stream.
//
// Every write is checked. In a regular file the header is kept up to date
// by refresh(), so that a file cut short still opens with what it held at
// the last refresh; a failed write leaves the file valid, holding exactly the
// whole samples that reached it. A stream carries the total length in its
// header when it is known in advance, else the largest one a WAV header can
// hold, as arecord does.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace pcm {

enum class Type { Wav, Raw };

constexpr std::uint32_t kHeaderBytes = 44;
constexpr std::uint32_t kStreamDataBytes = 0x7fffffff;  // length unknown: as large as it goes

inline void put32(unsigned char* at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(v >> (8 * i));
}

inline void put16(unsigned char* at, std::uint16_t v) {
    at[0] = static_cast<unsigned char>(v);
    at[1] = static_cast<unsigned char>(v >> 8);
}

// A canonical PCM header (format 1), mono, 32 bits per sample.
inline void wav_header(unsigned char (&h)[kHeaderBytes], std::uint32_t rate,
                       std::uint32_t data_bytes) {
    std::memcpy(h, "RIFF", 4);
    put32(h + 4, data_bytes > 0xffffffffu - 36 ? 0xffffffffu : data_bytes + 36);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put32(h + 16, 16);
    put16(h + 20, 1);  // PCM
    put16(h + 22, 1);  // mono
    put32(h + 24, rate);
    put32(h + 28, rate * 4);
    put16(h + 32, 4);
    put16(h + 34, 32);
    std::memcpy(h + 36, "data", 4);
    put32(h + 40, data_bytes);
}

class Output {
  public:
    // `fd`: open for writing; `seekable`: a regular file, else a stream.
    // `planned`: samples the whole recording will hold, or 0 when unknown.
    Output(int fd, bool seekable, Type type, std::uint32_t rate, std::uint64_t planned)
        : fd_(fd), seekable_(seekable), type_(type), rate_(rate), planned_(planned) {}

    // The header, before any sample. False with errno set on failure.
    bool begin() {
        if (type_ != Type::Wav) return true;
        std::uint64_t bytes = seekable_ ? 0 : planned_ * 4;
        if (!seekable_ && (planned_ == 0 || bytes > kStreamDataBytes)) bytes = kStreamDataBytes;
        unsigned char h[kHeaderBytes];
        wav_header(h, rate_, static_cast<std::uint32_t>(bytes));
        return write_all(h, sizeof h);
    }

    // Appends samples. On failure (errno set) the file keeps the whole
    // samples written before it; written() says how many.
    bool write(const std::int32_t* samples, std::size_t count) {
        if constexpr (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) {
            return write_all(samples, count * sizeof(std::int32_t));
        } else {
            // Turned little-endian a block at a time.
            unsigned char block[4096];
            while (count > 0) {
                const std::size_t n = count < sizeof block / 4 ? count : sizeof block / 4;
                for (std::size_t i = 0; i < n; ++i) {
                    put32(block + 4 * i, static_cast<std::uint32_t>(samples[i]));
                }
                if (!write_all(block, 4 * n)) return false;
                samples += n;
                count -= n;
            }
            return true;
        }
    }

    // Brings a file's header up to date with what it holds.
    bool refresh() {
        if (type_ != Type::Wav || !seekable_) return true;
        unsigned char h[kHeaderBytes];
        const std::uint64_t bytes = written() * 4;
        wav_header(h, rate_,
                   bytes > 0xffffffffu - 36 ? 0xffffffffu - 36 : static_cast<std::uint32_t>(bytes));
        return pwrite(fd_, h, sizeof h, 0) == static_cast<ssize_t>(sizeof h);
    }

    // What a file holds after salvage().
    enum class Salvaged {
        Samples,  // the whole samples written, and a WAV header that matches them
        Empty,    // nothing: not even a WAV's header had fitted
        Stale,    // the samples, but the file could not be made to match them
    };

    // After a failed write: drops a partial sample (or a partial header) at
    // the end of a file and makes the header match.
    Salvaged salvage() {
        if (!seekable_) return Salvaged::Samples;
        const bool headed = bytes_ >= header_bytes();
        const off_t keep = headed ? static_cast<off_t>(header_bytes() + written() * 4) : 0;
        if (ftruncate(fd_, keep) != 0) return Salvaged::Stale;
        if (!headed) return Salvaged::Empty;
        return refresh() ? Salvaged::Samples : Salvaged::Stale;
    }

    // Flushes a file to its device.
    bool sync() { return !seekable_ || fdatasync(fd_) == 0; }

    // Whole samples written.
    std::uint64_t written() const {
        const std::uint64_t body = bytes_ > header_bytes() ? bytes_ - header_bytes() : 0;
        return body / 4;
    }

  private:
    std::uint64_t header_bytes() const { return type_ == Type::Wav ? kHeaderBytes : 0; }

    bool write_all(const void* data, std::size_t size) {
        const auto* p = static_cast<const unsigned char*>(data);
        while (size > 0) {
            const ssize_t n = ::write(fd_, p, size);
            if (n < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            if (n == 0) {
                errno = EIO;
                return false;
            }
            p += n;
            size -= static_cast<std::size_t>(n);
            bytes_ += static_cast<std::uint64_t>(n);
        }
        return true;
    }

    int fd_;
    bool seekable_;
    Type type_;
    std::uint32_t rate_;
    std::uint64_t planned_;
    std::uint64_t bytes_ = 0;  // bytes that reached the output, header included
};

}  // namespace pcm
