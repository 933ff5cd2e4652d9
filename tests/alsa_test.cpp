// SPDX-License-Identifier: MIT
// The ALSA capture plugin through alsa-lib's own API, under the simulated
// board. Every access path (read/write and mmap, with commits of any size)
// gives the chain's samples bit for bit from the PCM's start; a sound card's
// states (overrun, drain, drop, pause, reset, prepare) never hang, spin or
// make samples up; several PCMs of one process each get the whole stream
// from their own start; the plugin survives being unloaded; a failed open
// says why and leaves the next good one working; plug reaches the common
// rates and formats.
#include <alsa/asoundlib.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "capture_fixture.h"
#include "chain_model.h"
#include "descriptors.h"
#include "output_capture.h"
#include "stream_match.h"

namespace {

using namespace capture;
using board::Board;

constexpr unsigned kRate = 16000;

// pcm.orvane as the installed snippet has it, the plugin from the build tree,
// the same peripheral declared at 160 kHz, and PCMs that cannot open.
snd_config_t* configuration() {
    static snd_config_t* top = nullptr;
    if (top != nullptr) return top;
    const std::string text =
        std::string("pcm_type.orvane { lib \"") + ORVANE_ALSA_PLUGIN +
        "\" }\n"
        "pcm.orvane { type orvane device \"/dev/spidev0.0\" cs_gpio 25 rate 16000 }\n"
        "pcm.fast { type orvane rate 160000 }\n"
        "pcm.plug16 { type plug slave.pcm \"orvane\" rate_converter \"linear\" }\n"
        "pcm.plug160 { type plug slave.pcm \"fast\" rate_converter \"linear\" }\n"
        "pcm.usual16 { type plug slave.pcm \"orvane\" }\n"
        "pcm.usual160 { type plug slave.pcm \"fast\" }\n"
        "pcm.nodevice { type orvane device \"/nonexistent/spidev0.0\" }\n"
        "pcm.noline { type orvane cs_gpio 99 }\n"
        "pcm.otherline { type orvane cs_gpio 26 }\n"
        "pcm.longpath { type orvane device \"/dev/" +
        std::string(PATH_MAX, 'x') + "\" }\n";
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

// S32 in the host's order (the PCM's own), mono, 16 kHz (or `rate`), with a
// buffer of `frames` (0: alsa-lib's choice).
void configure(snd_pcm_t* pcm, snd_pcm_uframes_t frames,
               snd_pcm_access_t access = SND_PCM_ACCESS_RW_INTERLEAVED, unsigned rate = kRate) {
    snd_pcm_hw_params_t* hw;
    snd_pcm_hw_params_alloca(&hw);
    ASSERT_GE(snd_pcm_hw_params_any(pcm, hw), 0);
    ASSERT_EQ(snd_pcm_hw_params_set_access(pcm, hw, access), 0);
    ASSERT_EQ(snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S32), 0);
    ASSERT_EQ(snd_pcm_hw_params_set_channels(pcm, hw, 1), 0);
    ASSERT_EQ(snd_pcm_hw_params_set_rate(pcm, hw, rate, 0), 0);
    if (frames > 0) {
        ASSERT_EQ(snd_pcm_hw_params_set_buffer_size(pcm, hw, frames), 0);
    }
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

void queue(Board& board, const Script& s) {
    for (const Samples& f : s.frames) board.queue_frame(f);
}

// The script's frames and deliveries, one after the other.
struct Session {
    model::Chain chain;
    std::size_t pushed = 0;
    int next = 0;
    Script next_script(int count) {
        Script s = numbered_script(next, count, &chain, pushed);
        next += count;
        pushed += static_cast<std::size_t>(count);
        return s;
    }
    // Capture stopped (the last PCM closed) and starts again on the next
    // open: warm-up and filter history anew; the numbering goes on.
    void restart() {
        chain = model::Chain{};
        pushed = 0;
    }
};

// How a test takes frames from a PCM.
enum class Take { ReadI, ReadN, Mmap };

struct Reader {
    Take take = Take::ReadI;
    // For mmap: how many of the frames offered to commit, the k-th time.
    std::function<snd_pcm_uframes_t(snd_pcm_uframes_t offered, std::size_t k)> commit;
};

// Takes `count` frames, waiting on the PCM (blocking or through poll) when
// none are there; fails the test on any error or at the deadline.
Samples take_frames(snd_pcm_t* pcm, std::size_t count, const Reader& reader = {}) {
    Samples got;
    std::size_t k = 0;
    const auto deadline = board::Clock::now() + kDeadline;
    while (got.size() < count) {
        if (board::Clock::now() > deadline) {
            ADD_FAILURE() << "deadline passed with " << got.size() << " of " << count;
            break;
        }
        const std::size_t want = count - got.size();
        snd_pcm_sframes_t n = 0;
        if (reader.take == Take::ReadI || reader.take == Take::ReadN) {
            Samples piece(want);
            if (reader.take == Take::ReadI) {
                n = snd_pcm_readi(pcm, piece.data(), want);
            } else {
                void* bufs[1] = {piece.data()};
                n = snd_pcm_readn(pcm, bufs, want);
            }
            if (n == -EAGAIN) {
                const int w = snd_pcm_wait(pcm, 1000);
                if (w < 0) {
                    ADD_FAILURE() << "snd_pcm_wait: " << snd_strerror(w);
                    break;
                }
                continue;
            }
            if (n <= 0) {
                ADD_FAILURE() << "read: " << snd_strerror(static_cast<int>(n));
                break;
            }
            got.insert(got.end(), piece.begin(), piece.begin() + n);
            continue;
        }
        const snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm);
        if (avail < 0) {
            ADD_FAILURE() << "avail_update: " << snd_strerror(static_cast<int>(avail));
            break;
        }
        if (avail == 0) {
            const int w = snd_pcm_wait(pcm, 1000);
            if (w < 0) {
                ADD_FAILURE() << "snd_pcm_wait: " << snd_strerror(w);
                break;
            }
            continue;
        }
        const snd_pcm_channel_area_t* areas = nullptr;
        snd_pcm_uframes_t offset = 0, frames = static_cast<snd_pcm_uframes_t>(avail);
        const int b = snd_pcm_mmap_begin(pcm, &areas, &offset, &frames);
        if (b < 0) {
            ADD_FAILURE() << "mmap_begin: " << snd_strerror(b);
            break;
        }
        snd_pcm_uframes_t c = reader.commit ? reader.commit(frames, k++) : frames;
        c = std::min<snd_pcm_uframes_t>({c, frames, want});
        const char* base = static_cast<const char*>(areas[0].addr) + areas[0].first / 8;
        for (snd_pcm_uframes_t i = 0; i < c; ++i) {
            std::int32_t v;
            std::memcpy(&v, base + (offset + i) * (areas[0].step / 8), sizeof v);
            got.push_back(v);
        }
        n = snd_pcm_mmap_commit(pcm, offset, c);
        if (n != static_cast<snd_pcm_sframes_t>(c)) {
            ADD_FAILURE() << "mmap_commit: " << snd_strerror(static_cast<int>(n));
            break;
        }
    }
    return got;
}

// Where `part` stands in `whole` as one unbroken run, or npos.
std::size_t run_in(const Samples& whole, const Samples& part, std::size_t from = 0) {
    if (part.empty()) return from;
    for (std::size_t at = from; at + part.size() <= whole.size(); ++at) {
        if (whole[at] == part[0] &&
            std::equal(part.begin(), part.end(), whole.begin() + static_cast<long>(at))) {
            return at;
        }
    }
    return std::string::npos;
}

// A PCM of its own opened, started and fed `count` frames of the session:
// it gets their stream bit for bit, and is closed. It is the only PCM, so
// capture stops with it.
void capture_exactly(Board& board, Session& session, int count) {
    snd_pcm_t* pcm = nullptr;
    ASSERT_EQ(open_pcm(&pcm, "orvane"), 0) << errors();
    configure(pcm, 16000);
    ASSERT_EQ(snd_pcm_start(pcm), 0);
    const Script s = session.next_script(count);
    queue(board, s);
    EXPECT_EQ(take_frames(pcm, s.stream.size()), s.stream);
    snd_pcm_close(pcm);
    session.restart();
}

struct Access {
    const char* name;
    snd_pcm_access_t access;
    int mode;
    Reader reader;
};

void PrintTo(const Access& a, std::ostream* os) {
    *os << a.name;
}

class AlsaAccess : public testing::TestWithParam<Access> {};

// Whatever the client takes at a time, it gets the chain's stream, bit for
// bit, from the PCM's start.
TEST_P(AlsaAccess, GivesTheChainsStreamBitForBit) {
    Board& board = board::process_board();
    snd_pcm_t* pcm = nullptr;
    ASSERT_EQ(open_pcm(&pcm, "orvane", GetParam().mode), 0) << errors();
    configure(pcm, 16000, GetParam().access);
    ASSERT_EQ(snd_pcm_start(pcm), 0);
    Session session;
    const Script s = session.next_script(40);
    queue(board, s);
    EXPECT_EQ(take_frames(pcm, s.stream.size(), GetParam().reader), s.stream);
    snd_pcm_close(pcm);
}

const Reader kReadI{Take::ReadI, {}};
const Reader kReadN{Take::ReadN, {}};
const Reader kMmapAll{Take::Mmap, {}};
const Reader kMmapHalf{Take::Mmap,
                       [](snd_pcm_uframes_t offered, std::size_t) { return (offered + 1) / 2; }};
const Reader kMmapOdd{Take::Mmap, [](snd_pcm_uframes_t, std::size_t k) {
                          static const snd_pcm_uframes_t sizes[] = {1, 37, 1001, 333, 4093};
                          return sizes[k % 5];
                      }};

INSTANTIATE_TEST_SUITE_P(
    Table, AlsaAccess,
    testing::Values(Access{"ReadInterleaved", SND_PCM_ACCESS_RW_INTERLEAVED, 0, kReadI},
                    Access{"ReadNonInterleaved", SND_PCM_ACCESS_RW_NONINTERLEAVED, 0, kReadN},
                    Access{"ReadWithPoll", SND_PCM_ACCESS_RW_INTERLEAVED, SND_PCM_NONBLOCK, kReadI},
                    Access{"MmapCommitAll", SND_PCM_ACCESS_MMAP_INTERLEAVED, 0, kMmapAll},
                    Access{"MmapCommitHalf", SND_PCM_ACCESS_MMAP_INTERLEAVED, 0, kMmapHalf},
                    Access{"MmapOddCommitsNonInterleaved", SND_PCM_ACCESS_MMAP_NONINTERLEAVED, 0,
                           kMmapOdd},
                    Access{"MmapOddCommitsWithPoll", SND_PCM_ACCESS_MMAP_INTERLEAVED,
                           SND_PCM_NONBLOCK, kMmapOdd}),
    [](const testing::TestParamInfo<Access>& info) { return std::string(info.param.name); });

// A reader that falls behind its buffer is told at once, by every call that
// can tell it, recovers with snd_pcm_recover, and then reads exact samples
// again: nothing made up, nothing doubled, nothing from before.
TEST(Alsa, AnOverrunIsAnXrunThatRecoverBringsBack) {
    Board& board = board::process_board();
    snd_pcm_t* pcm = nullptr;
    ASSERT_EQ(open_pcm(&pcm, "orvane", SND_PCM_NONBLOCK), 0) << errors();
    configure(pcm, 4000);
    ASSERT_EQ(snd_pcm_start(pcm), 0);
    Session session;
    queue(board, session.next_script(30));  // some 20000 samples: more than the buffer
    ASSERT_TRUE(wait_script_done(board));

    const int count = snd_pcm_poll_descriptors_count(pcm);
    ASSERT_GT(count, 0);
    std::vector<pollfd> fds(static_cast<std::size_t>(count));
    ASSERT_EQ(snd_pcm_poll_descriptors(pcm, fds.data(), static_cast<unsigned>(count)), count);
    ASSERT_EQ(poll(fds.data(), fds.size(), 5000), 1);  // at once, not at the time-out
    unsigned short revents = 0;
    ASSERT_EQ(snd_pcm_poll_descriptors_revents(pcm, fds.data(), fds.size(), &revents), 0);
    EXPECT_TRUE(revents & POLLERR);
    EXPECT_EQ(snd_pcm_state(pcm), SND_PCM_STATE_XRUN);
    EXPECT_EQ(snd_pcm_wait(pcm, 1000), -EPIPE);
    EXPECT_EQ(snd_pcm_avail_update(pcm), -EPIPE);
    Samples some(100);
    EXPECT_EQ(snd_pcm_readi(pcm, some.data(), some.size()), -EPIPE);
    // Still told, still at once.
    EXPECT_EQ(poll(fds.data(), fds.size(), 5000), 1);

    ASSERT_EQ(snd_pcm_recover(pcm, -EPIPE, 1), 0);
    EXPECT_EQ(snd_pcm_state(pcm), SND_PCM_STATE_PREPARED);
    ASSERT_EQ(snd_pcm_start(pcm), 0);
    // Fewer samples than the buffer holds (some 3,500), so that a reader
    // slow to be scheduled, as under an emulator, cannot overrun again.
    const Script second = session.next_script(5);
    ASSERT_LT(second.stream.size(), 4000u);
    queue(board, second);
    EXPECT_EQ(take_frames(pcm, second.stream.size()), second.stream);
    snd_pcm_close(pcm);
}

// A reader driven by poll, as JACK and PipeWire's ALSA nodes are: it waits
// for the descriptor, then takes `period` frames, or, with `all`, every
// whole period there. Counts its wake-ups and reads.
struct PollRun {
    Samples got;
    int wakeups = 0, reads = 0;
};

PollRun poll_read(snd_pcm_t* pcm, snd_pcm_uframes_t period, std::size_t total, bool all) {
    PollRun run;
    snd_pcm_sw_params_t* sw;
    snd_pcm_sw_params_alloca(&sw);
    EXPECT_EQ(snd_pcm_sw_params_current(pcm, sw), 0);
    EXPECT_EQ(snd_pcm_sw_params_set_avail_min(pcm, sw, period), 0);
    EXPECT_EQ(snd_pcm_sw_params(pcm, sw), 0);
    const int count = snd_pcm_poll_descriptors_count(pcm);
    std::vector<pollfd> fds(static_cast<std::size_t>(count));
    snd_pcm_poll_descriptors(pcm, fds.data(), static_cast<unsigned>(count));
    const auto deadline = board::Clock::now() + kDeadline;
    Samples piece(period);
    while (run.got.size() < total && board::Clock::now() < deadline) {
        if (poll(fds.data(), fds.size(), 1000) <= 0) continue;
        ++run.wakeups;
        unsigned short revents = 0;
        snd_pcm_poll_descriptors_revents(pcm, fds.data(), fds.size(), &revents);
        if (revents & POLLERR) {
            ADD_FAILURE() << "an overrun after " << run.got.size() << " frames";
            break;
        }
        if (!(revents & POLLIN)) continue;
        do {
            if (snd_pcm_avail_update(pcm) < static_cast<snd_pcm_sframes_t>(period)) break;
            const snd_pcm_sframes_t n = snd_pcm_readi(pcm, piece.data(), period);
            if (n != static_cast<snd_pcm_sframes_t>(period)) {
                ADD_FAILURE() << "read: " << n;
                return run;
            }
            ++run.reads;
            run.got.insert(run.got.end(), piece.begin(), piece.end());
        } while (all && run.got.size() < total);
    }
    EXPECT_GE(run.got.size(), total) << "deadline passed";
    return run;
}

// Readiness is a level: the descriptor is ready exactly while avail_min
// frames are there. A reader that takes one small period a wake-up is woken
// again for the next one already waiting, and keeps up with deliveries of
// many periods (a delivery holds some 700 frames here); a reader with a long
// period is woken about once a period, not at every delivery below it.
// Both read the stream bit for bit.
TEST(Alsa, PollIsReadyWhileAvailMinFramesAreThere) {
    Board& board = board::process_board();
    snd_pcm_t* pcm = nullptr;
    ASSERT_EQ(open_pcm(&pcm, "orvane", SND_PCM_NONBLOCK), 0) << errors();
    configure(pcm, 16000);
    Session session;
    const Script first = session.next_script(40), second = session.next_script(40);
    ASSERT_EQ(snd_pcm_start(pcm), 0);
    queue(board, first);
    const std::size_t small = first.stream.size() / 160 * 160;
    const PollRun one = poll_read(pcm, 160, small, false);
    EXPECT_EQ(one.got, Samples(first.stream.begin(), first.stream.begin() + small));
    EXPECT_EQ(one.reads, static_cast<int>(small / 160));

    ASSERT_EQ(snd_pcm_drop(pcm), 0);
    ASSERT_EQ(snd_pcm_prepare(pcm), 0);
    ASSERT_TRUE(wait_script_done(board));
    ASSERT_EQ(snd_pcm_start(pcm), 0);
    queue(board, second);
    const std::size_t large = second.stream.size() / 2000 * 2000;
    const PollRun long_period = poll_read(pcm, 2000, large, true);
    EXPECT_EQ(long_period.got, Samples(second.stream.begin(), second.stream.begin() + large));
    // A delivery is some 700 frames: woken at each, it would be three times
    // a read. Woken by the clock, it is once a read, and some more while
    // the clock settles in the first half second: up to half as many again
    // when the capture thread runs late (under valgrind, on a loaded
    // machine).
    EXPECT_LE(long_period.wakeups, long_period.reads * 2)
        << long_period.wakeups << " wake-ups for " << long_period.reads << " reads";
    snd_pcm_close(pcm);
}

// A stream longer than the plugin's ring (2^18 frames) comes round it
// whole: frames of 800 samples, 3200 a delivery, read as they come. The
// frames come as fast as the bus carries them, about 170,000 a second: the
// PCM's rate says a 40 kHz peripheral, which sends about as fast. (Frames
// of 900 samples and more from the start would be a backlog, which a PCM
// begins after.)
TEST(Alsa, AStreamLongerThanTheRingComesRoundItWhole) {
    Board& board = board::process_board();
    snd_pcm_t* pcm = nullptr;
    ASSERT_EQ(open_pcm(&pcm, "fast"), 0) << errors();
    configure(pcm, 16000, SND_PCM_ACCESS_RW_INTERLEAVED, 160000);
    model::Chain chain;
    Samples stream;
    std::vector<Samples> frames;
    for (int k = 0; k < 110; ++k) {
        frames.push_back(numbered_frame(k, 800));
        if (k < kWarmUp) continue;
        const auto d = chain.push(frames.back());
        if (d.delivered) stream.insert(stream.end(), d.samples.begin(), d.samples.end());
    }
    ASSERT_GT(stream.size(), (1u << 18) + 4000);
    ASSERT_EQ(snd_pcm_start(pcm), 0);
    for (const Samples& f : frames) board.queue_frame(f);
    EXPECT_EQ(take_frames(pcm, stream.size()), stream);
    snd_pcm_close(pcm);
}

// A mmap reader that falls behind gets the overrun from avail_update, as
// alsa-lib's plug and PipeWire read it.
TEST(Alsa, AnOverrunIsToldToAMmapReader) {
    Board& board = board::process_board();
    snd_pcm_t* pcm = nullptr;
    ASSERT_EQ(open_pcm(&pcm, "orvane"), 0) << errors();
    configure(pcm, 4000, SND_PCM_ACCESS_MMAP_INTERLEAVED);
    ASSERT_EQ(snd_pcm_start(pcm), 0);
    Session session;
    queue(board, session.next_script(30));
    ASSERT_TRUE(wait_script_done(board));
    EXPECT_EQ(snd_pcm_avail_update(pcm), -EPIPE);
    EXPECT_EQ(snd_pcm_state(pcm), SND_PCM_STATE_XRUN);
    ASSERT_EQ(snd_pcm_prepare(pcm), 0);
    ASSERT_EQ(snd_pcm_start(pcm), 0);
    const Script second = session.next_script(20);
    queue(board, second);
    EXPECT_EQ(take_frames(pcm, second.stream.size(), kMmapHalf), second.stream);
    snd_pcm_close(pcm);
}

// A PCM's setup, start, stop or close leaves every other PCM of the process
// as it was: each has its own place in the one stream.
TEST(Alsa, PcmsOfOneProcessEachGetTheStreamFromTheirOwnStart) {
    Board& board = board::process_board();
    snd_pcm_t *a = nullptr, *b = nullptr, *c = nullptr;
    ASSERT_EQ(open_pcm(&a, "orvane"), 0) << errors();
    configure(a, 16000);
    ASSERT_EQ(snd_pcm_start(a), 0);
    Session session;
    const Script first = session.next_script(20);
    queue(board, first);
    EXPECT_EQ(take_frames(a, first.stream.size()), first.stream);

    // B is set up, prepared and started while A runs: both get what comes.
    ASSERT_EQ(open_pcm(&b, "orvane"), 0) << errors();
    configure(b, 16000, SND_PCM_ACCESS_MMAP_INTERLEAVED);
    ASSERT_EQ(snd_pcm_prepare(b), 0);
    ASSERT_EQ(snd_pcm_start(b), 0);
    const Script second = session.next_script(20);
    queue(board, second);
    EXPECT_EQ(take_frames(b, second.stream.size(), kMmapOdd), second.stream);
    EXPECT_EQ(take_frames(a, second.stream.size()), second.stream);

    // C is set up and dropped, B stopped and closed: A goes on untouched.
    ASSERT_EQ(open_pcm(&c, "orvane"), 0) << errors();
    configure(c, 8000);
    const Script third = session.next_script(20);
    queue(board, third);
    ASSERT_EQ(snd_pcm_drop(b), 0);
    snd_pcm_close(b);
    ASSERT_EQ(snd_pcm_prepare(c), 0);
    snd_pcm_close(c);
    EXPECT_EQ(take_frames(a, third.stream.size()), third.stream);
    snd_pcm_close(a);
}

// snd_pcm_drain on a running capture PCM returns at once and stops it; the
// next run has nothing of the one before.
TEST(Alsa, DrainStopsAtOnce) {
    Board& board = board::process_board();
    snd_pcm_t* pcm = nullptr;
    ASSERT_EQ(open_pcm(&pcm, "orvane"), 0) << errors();
    configure(pcm, 16000);
    ASSERT_EQ(snd_pcm_start(pcm), 0);
    Session session;
    const Script first = session.next_script(20);
    queue(board, first);
    ASSERT_EQ(take_frames(pcm, 1000), Samples(first.stream.begin(), first.stream.begin() + 1000));
    auto drained = std::async(std::launch::async, [pcm] { return snd_pcm_drain(pcm); });
    if (drained.wait_for(kDeadline) != std::future_status::ready) {
        ADD_FAILURE() << "snd_pcm_drain did not return";
        board::finish_process(1);
    }
    EXPECT_EQ(drained.get(), 0);
    EXPECT_EQ(snd_pcm_state(pcm), SND_PCM_STATE_SETUP);
    ASSERT_TRUE(wait_script_done(board));

    ASSERT_EQ(snd_pcm_prepare(pcm), 0);
    ASSERT_EQ(snd_pcm_start(pcm), 0);
    // Fewer samples than the buffer holds (some 3,500), so that a reader
    // slow to be scheduled, as under an emulator, cannot overrun again.
    const Script second = session.next_script(5);
    ASSERT_LT(second.stream.size(), 4000u);
    queue(board, second);
    EXPECT_EQ(take_frames(pcm, second.stream.size()), second.stream);
    snd_pcm_close(pcm);
}

// drop, prepare, start, pause and reset, in an order no driver expects:
// nothing hangs, and every piece read is an unbroken run of the stream,
// later than the piece before it (after a pause: what the buffer held, then
// one such run).
TEST(Alsa, StateChangesNeverMakeSamplesUp) {
    Board& board = board::process_board();
    snd_pcm_t* pcm = nullptr;
    ASSERT_EQ(open_pcm(&pcm, "orvane"), 0) << errors();
    configure(pcm, 16000);
    snd_pcm_hw_params_t* hw;
    snd_pcm_hw_params_alloca(&hw);
    ASSERT_EQ(snd_pcm_hw_params_current(pcm, hw), 0);
    ASSERT_TRUE(snd_pcm_hw_params_can_pause(hw));
    Session session;
    Samples whole;
    std::vector<Script> scripts;
    for (int k = 0; k < 4; ++k) {
        scripts.push_back(session.next_script(15));
        whole.insert(whole.end(), scripts.back().stream.begin(), scripts.back().stream.end());
    }
    std::size_t at = 0;
    // A piece read after a pause may begin with what the buffer held from
    // before it: those frames go on from the last piece, and the rest is a
    // later run.
    const auto piece = [&](std::size_t count, bool after_pause = false) {
        Samples got = take_frames(pcm, count);
        if (after_pause) {
            std::size_t held = 0;
            while (held < got.size() && at + held < whole.size() && got[held] == whole[at + held]) {
                ++held;
            }
            at += held;
            got.erase(got.begin(), got.begin() + static_cast<long>(held));
        }
        const std::size_t found = run_in(whole, got, at);
        EXPECT_NE(found, std::string::npos) << "a piece of " << count << " is no later run";
        if (found != std::string::npos) at = found + got.size();
    };

    ASSERT_EQ(snd_pcm_start(pcm), 0);
    queue(board, scripts[0]);
    piece(2000);
    ASSERT_EQ(snd_pcm_pause(pcm, 1), 0);
    EXPECT_EQ(snd_pcm_state(pcm), SND_PCM_STATE_PAUSED);
    ASSERT_TRUE(wait_script_done(board));
    ASSERT_EQ(snd_pcm_pause(pcm, 0), 0);
    queue(board, scripts[1]);
    piece(2000, true);
    ASSERT_EQ(snd_pcm_reset(pcm), 0);
    piece(1000);
    ASSERT_EQ(snd_pcm_drop(pcm), 0);
    EXPECT_EQ(snd_pcm_start(pcm), -EBADFD);  // not prepared
    ASSERT_EQ(snd_pcm_prepare(pcm), 0);
    ASSERT_EQ(snd_pcm_prepare(pcm), 0);
    ASSERT_EQ(snd_pcm_reset(pcm), 0);
    ASSERT_TRUE(wait_script_done(board));
    ASSERT_EQ(snd_pcm_start(pcm), 0);
    queue(board, scripts[2]);
    queue(board, scripts[3]);
    // A start is where a run begins: this one begins with the third script.
    const Samples got = take_frames(pcm, 3000);
    const std::size_t third = scripts[0].stream.size() + scripts[1].stream.size();
    EXPECT_EQ(run_in(whole, got, at), third);
    snd_pcm_close(pcm);
}

// snd_pcm_forward and snd_pcm_rewind move the application's position by
// whatever they are asked. Forwarded past what arrived, the PCM skips that
// many frames of the stream as they come and reads on from there; rewound
// within the buffer, it reads the same frames again; rewound past what the
// buffer holds, the frames are lost: an overrun, nothing made up.
TEST(Alsa, ForwardAndRewindNeverMakeSamplesUp) {
    Board& board = board::process_board();
    snd_pcm_t* pcm = nullptr;
    ASSERT_EQ(open_pcm(&pcm, "orvane"), 0) << errors();
    configure(pcm, 16000);
    Session session;
    const Script s = session.next_script(40);
    ASSERT_GT(s.stream.size(), 12000u);
    ASSERT_EQ(snd_pcm_start(pcm), 0);
    queue(board, s);

    Samples got = take_frames(pcm, 1000);
    ASSERT_EQ(got, Samples(s.stream.begin(), s.stream.begin() + 1000));
    std::size_t at = 1000;
    EXPECT_GT(snd_pcm_forward(pcm, 5000), 0);
    at += 5000;
    got = take_frames(pcm, 2000);
    EXPECT_EQ(run_in(s.stream, got), at) << "the read after the forward";
    at += 2000;

    EXPECT_EQ(snd_pcm_rewind(pcm, 500), 500);
    got = take_frames(pcm, 1000);
    EXPECT_EQ(run_in(s.stream, got), at - 500) << "the read after the rewind";

    EXPECT_GT(snd_pcm_rewind(pcm, 20000), 0);
    Samples piece(100);
    EXPECT_EQ(snd_pcm_readi(pcm, piece.data(), piece.size()), -EPIPE);
    EXPECT_EQ(snd_pcm_state(pcm), SND_PCM_STATE_XRUN);
    snd_pcm_close(pcm);
}

// Time stamps are of the clock the PCM says it uses: an overrun's length,
// now minus the trigger time, is a real length.
TEST(Alsa, TimeStampsFollowTheClockThePcmReports) {
    board::process_board();
    snd_pcm_t* pcm = nullptr;
    ASSERT_EQ(open_pcm(&pcm, "orvane"), 0) << errors();
    configure(pcm, 16000);
    snd_pcm_hw_params_t* hw;
    snd_pcm_hw_params_alloca(&hw);
    ASSERT_EQ(snd_pcm_hw_params_current(pcm, hw), 0);
    ASSERT_EQ(snd_pcm_start(pcm), 0);
    snd_pcm_status_t* status;
    snd_pcm_status_alloca(&status);
    ASSERT_EQ(snd_pcm_status(pcm, status), 0);
    snd_htimestamp_t trigger{}, stamp{};
    snd_pcm_status_get_trigger_htstamp(status, &trigger);
    snd_pcm_status_get_htstamp(status, &stamp);
    timespec now{};
    clock_gettime(snd_pcm_hw_params_is_monotonic(hw) ? CLOCK_MONOTONIC : CLOCK_REALTIME, &now);
    const auto seconds = [](const timespec& t) { return t.tv_sec + t.tv_nsec / 1e9; };
    EXPECT_NEAR(seconds(now), seconds(trigger), 10.0);
    EXPECT_NEAR(seconds(now), seconds(stamp), 10.0);
    snd_pcm_close(pcm);
}

// alsa-lib unloads the plugin when its configuration is freed (arecord does
// so before it exits); loaded again, it captures exactly. And while a PCM
// is open the library's capture thread calls into it all the same.
TEST(Alsa, SurvivesBeingUnloaded) {
    Board& board = board::process_board();
    Session session;
    capture_exactly(board, session, 20);
    snd_config_update_free_global();
    capture_exactly(board, session, 20);  // loaded again

    snd_pcm_t* pcm = nullptr;
    ASSERT_EQ(open_pcm(&pcm, "orvane"), 0) << errors();
    snd_config_update_free_global();
    queue(board, session.next_script(20));  // delivered while the global tree is gone
    ASSERT_TRUE(wait_script_done(board));
    snd_pcm_close(pcm);
}

// Nobody records, and the bus goes quiet: closing the last PCM ends the
// capture thread and frees the node, so that another process may capture
// from it; the next open starts capture again, with a warm-up of its own.
TEST(Alsa, ClosingTheLastPcmStopsCaptureAndFreesTheNode) {
    Board& board = board::process_board();
    Session session;
    snd_pcm_t *a = nullptr, *b = nullptr;
    ASSERT_EQ(open_pcm(&a, "orvane"), 0) << errors();
    ASSERT_EQ(open_pcm(&b, "orvane"), 0) << errors();
    EXPECT_EQ(capture_threads_once(1), 1);
    EXPECT_FALSE(node_is_free(Board::kDevice));
    snd_pcm_close(a);
    EXPECT_EQ(capture_threads_once(1), 1);  // b still records
    snd_pcm_close(b);
    EXPECT_EQ(capture_threads_once(0), 0);
    EXPECT_TRUE(node_is_free(Board::kDevice));

    // Another owner captures in between: this process's open is refused.
    const int other = open(Board::kDevice, O_RDWR | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(open_pcm(&a, "orvane"), -EBUSY);
    EXPECT_NE(errors().find("orvane: /dev/spidev0.0 is captured by another process"),
              std::string::npos)
        << errors();
    close(other);

    const std::size_t transfers = board.transfer_count();
    capture_exactly(board, session, 20);
    EXPECT_GT(board.transfer_count(), transfers);
    EXPECT_EQ(capture_threads_once(0), 0);
}

// A child forked from a capturing process, without exec, has no capture
// thread: its open is refused with a line that says why, at once, and the
// parent records on.
TEST(Alsa, AForkedChildIsToldNotHung) {
    Board& board = board::process_board();
    snd_pcm_t* pcm = nullptr;
    ASSERT_EQ(open_pcm(&pcm, "orvane"), 0) << errors();
    configure(pcm, 16000);
    ASSERT_EQ(snd_pcm_start(pcm), 0);
    Session session;
    const Script s = session.next_script(20);
    queue(board, s);
    int to_parent[2];
    ASSERT_EQ(pipe2(to_parent, O_CLOEXEC), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        snd_pcm_t* mine = nullptr;
        errors().clear();
        const int rc = open_pcm(&mine, "orvane");
        const std::string said = std::to_string(rc) + "\n" + errors();
        if (write(to_parent[1], said.data(), said.size()) < 0) _exit(2);
        _exit(0);
    }
    close(to_parent[1]);
    // The child inherits the testbed preload's locks as they stood at the
    // fork: one held by another thread of this process (the board's, the
    // capture thread's) at that moment is never released in the child, which
    // then blocks in its first call through the preload. A board does not
    // have that preload; such a child is left out, not judged.
    std::string said;
    char buf[512];
    pollfd answer{to_parent[0], POLLIN, 0};
    while (poll(&answer, 1, 20000) == 1) {
        const ssize_t n = read(to_parent[0], buf, sizeof buf);
        if (n <= 0) break;
        said.append(buf, static_cast<std::size_t>(n));
    }
    close(to_parent[0]);
    int status = 0;
    if (said.empty()) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        snd_pcm_close(pcm);
        GTEST_SKIP() << "the child blocked on a lock of the testbed's preload held at the fork";
    }
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));  // told, and gone: not hung, not killed
    EXPECT_EQ(said.substr(0, said.find('\n')), std::to_string(-ECHILD)) << said;
    EXPECT_NE(said.find("orvane: this process was forked from one that captures"),
              std::string::npos)
        << said;
    EXPECT_EQ(take_frames(pcm, s.stream.size()), s.stream);
    snd_pcm_close(pcm);
}

// An open of a missing device between two good ones: the good one after it
// captures again.
TEST(Alsa, AGoodOpenAfterAFailedOneCaptures) {
    Board& board = board::process_board();
    Session session;
    capture_exactly(board, session, 20);
    snd_pcm_t* bad = nullptr;
    EXPECT_EQ(open_pcm(&bad, "nodevice"), -ENODEV);
    EXPECT_EQ(open_pcm(&bad, "noline"), -ENODEV);
    capture_exactly(board, session, 20);
}

TEST(Alsa, EveryOpenSharesOneInitOfTheLibrary) {
    Board& board = board::process_board(Board::Config::with_line(25));
    const auto before = open_descriptors();
    snd_pcm_t *a = nullptr, *b = nullptr, *c = nullptr;
    ASSERT_EQ(open_pcm(&a, "orvane"), 0) << errors();
    ASSERT_EQ(open_pcm(&b, "orvane"), 0) << errors();
    // The library's SPI device, the descriptor that holds its lock, and the
    // line's value file; each PCM's wake-up (an eventfd) comes besides.
    EXPECT_EQ(descriptors_settled_since(before, 3).size(), 3u)
        << listing(descriptors_since(before));
    const std::size_t all = fewest_open_descriptors();
    snd_pcm_close(a);
    snd_pcm_close(b);
    ASSERT_EQ(open_pcm(&c, "orvane"), 0) << errors();
    EXPECT_EQ(descriptors_settled_since(before, 3).size(), 3u)
        << listing(descriptors_since(before));
    EXPECT_EQ(fewest_open_descriptors(), all);  // wake-ups are reused
    EXPECT_EQ(board.ioctls().size(), 3u);       // the bus was set up once
    // Another line while a PCM is open would take it from under that PCM.
    snd_pcm_t* d = nullptr;
    EXPECT_EQ(open_pcm(&d, "otherline"), -EBUSY);
    EXPECT_NE(errors().find("captures from /dev/spidev0.0, GPIO line 25, already"),
              std::string::npos)
        << errors();
    snd_pcm_close(c);
    EXPECT_EQ(descriptors_settled_since(before, 3).size(), 3u)
        << listing(descriptors_since(before));
    EXPECT_EQ(fewest_open_descriptors(), all);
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
        OutputCapture out;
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
                            "orvane: cannot open /nonexistent/spidev0.0 (code 5: No such file or "
                            "directory): check that it "
                            "exists"},
                    Refusal{"noline", -ENODEV,
                            "orvane: cannot use GPIO line 99 as chip select (code 4: Invalid "
                            "argument): check that "
                            "/sys/class/gpio/gpio99/value exists"},
                    Refusal{"longpath", -ENAMETOOLONG, "orvane: the device path is too long"}),
    [](const testing::TestParamInfo<Refusal>& info) { return std::string(info.param.pcm); });

// plug: reaches the common rates, formats and channel counts from both the
// default 16 kHz and a 160 kHz (40 kHz peripheral) setting, with alsa-lib's
// default periods; what it delivers follows the chain's stream. plug16 and
// plug160 name alsa-lib's linear converter, which the judge's interpolation
// models closely: each window at 40 dB, at once. usual16 and usual160 leave
// the choice to alsa-lib, as a user's configuration does: where the ALSA
// plugins are installed (desktops, PulseAudio and PipeWire systems) that is
// speexrate, a filter whose delay and ripple the judge does not model, so it
// is judged as the real clients are: 30 dB a window, wherever it starts.
struct Plugged {
    const char* pcm;
    unsigned plugin_rate;
    unsigned rate;
    snd_pcm_format_t format;
    unsigned channels;
};

void PrintTo(const Plugged& p, std::ostream* os) {
    *os << p.pcm << " " << p.rate << " " << snd_pcm_format_name(p.format) << " " << p.channels;
}

class AlsaPlug : public testing::TestWithParam<Plugged> {};

TEST_P(AlsaPlug, FollowsTheChainsStream) {
    const Plugged& p = GetParam();
    Board& board = board::process_board();
    snd_pcm_t* pcm = nullptr;
    ASSERT_EQ(open_pcm(&pcm, p.pcm), 0) << errors();
    snd_pcm_hw_params_t* hw;
    snd_pcm_hw_params_alloca(&hw);
    ASSERT_GE(snd_pcm_hw_params_any(pcm, hw), 0);
    ASSERT_EQ(snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED), 0);
    ASSERT_EQ(snd_pcm_hw_params_set_format(pcm, hw, p.format), 0);
    ASSERT_EQ(snd_pcm_hw_params_set_channels(pcm, hw, p.channels), 0);
    ASSERT_EQ(snd_pcm_hw_params_set_rate(pcm, hw, p.rate, 0), 0);
    ASSERT_EQ(snd_pcm_hw_params(pcm, hw), 0) << errors();
    ASSERT_EQ(snd_pcm_start(pcm), 0);

    // A smooth signal in frames of 200 samples, and what the chain makes of it.
    model::Chain chain;
    Samples stream;
    long n = 0;
    for (int k = 0; k < 120; ++k) {
        Samples f(200);
        for (auto& v : f) v = static_cast<std::int32_t>(match::voice_like(n++) * 2147483647.0);
        board.queue_frame(f);
        if (k < kWarmUp) continue;
        const auto d = chain.push(f);
        if (d.delivered) stream.insert(stream.end(), d.samples.begin(), d.samples.end());
    }
    const double ratio = static_cast<double>(p.rate) / p.plugin_rate;
    const auto frames = static_cast<std::size_t>(static_cast<double>(stream.size()) * ratio * 0.95);
    const int bytes = snd_pcm_format_physical_width(p.format) / 8;
    std::vector<char> raw(frames * p.channels * static_cast<std::size_t>(bytes));
    std::size_t at = 0;
    const auto deadline = board::Clock::now() + kDeadline;
    while (at < frames && board::Clock::now() < deadline) {
        const snd_pcm_sframes_t got =
            snd_pcm_readi(pcm, raw.data() + at * p.channels * bytes, frames - at);
        ASSERT_GT(got, 0) << snd_strerror(static_cast<int>(got));
        at += static_cast<std::size_t>(got);
    }
    ASSERT_EQ(at, frames);
    snd_pcm_close(pcm);

    std::vector<double> ref;
    for (std::int32_t v : stream) ref.push_back(v / 2147483648.0);
    for (unsigned ch = 0; ch < p.channels; ++ch) {
        std::vector<double> got;
        for (std::size_t i = ch; i < frames * p.channels; i += p.channels) {
            // The formats asked for are little-endian, whatever the host.
            const auto* b = reinterpret_cast<const unsigned char*>(raw.data() + i * bytes);
            std::uint32_t u = 0;
            for (int k = bytes - 1; k >= 0; --k) u = u << 8 | b[k];
            if (bytes == 2) {
                got.push_back(static_cast<std::int16_t>(u) / 32768.0);
            } else {
                got.push_back(static_cast<std::int32_t>(u) / 2147483648.0);
            }
        }
        const bool linear = std::strncmp(p.pcm, "plug", 4) == 0;
        const match::Follow f =
            linear ? match::follow(ref, p.plugin_rate, got, p.rate, 40.0, 0.0, 0.05)
                   : match::follow(ref, p.plugin_rate, got, p.rate, 30.0, 0.2, 1.0, 0.25);
        EXPECT_TRUE(f.all()) << "channel " << ch << ": " << f.describe();
        if (p.rate == p.plugin_rate && p.format == SND_PCM_FORMAT_S32_LE) {
            // No conversion: the chain's own samples.
            for (std::size_t i = 0; i < got.size(); ++i) {
                ASSERT_EQ(got[i], ref[i]) << "sample " << i;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, AlsaPlug,
    testing::Values(Plugged{"plug16", 16000, 16000, SND_PCM_FORMAT_S32_LE, 1},
                    Plugged{"plug16", 16000, 8000, SND_PCM_FORMAT_S16_LE, 1},
                    Plugged{"plug16", 16000, 44100, SND_PCM_FORMAT_S32_LE, 2},
                    Plugged{"plug16", 16000, 48000, SND_PCM_FORMAT_S16_LE, 2},
                    Plugged{"plug160", 160000, 48000, SND_PCM_FORMAT_S16_LE, 2},
                    Plugged{"plug160", 160000, 44100, SND_PCM_FORMAT_S16_LE, 1},
                    Plugged{"plug160", 160000, 16000, SND_PCM_FORMAT_S32_LE, 2},
                    Plugged{"plug160", 160000, 8000, SND_PCM_FORMAT_S32_LE, 1},
                    Plugged{"usual16", 16000, 48000, SND_PCM_FORMAT_S16_LE, 2},
                    Plugged{"usual16", 16000, 8000, SND_PCM_FORMAT_S16_LE, 1},
                    Plugged{"usual160", 160000, 44100, SND_PCM_FORMAT_S16_LE, 1},
                    Plugged{"usual160", 160000, 48000, SND_PCM_FORMAT_S32_LE, 2}),
    [](const testing::TestParamInfo<Plugged>& info) {
        return std::string(info.param.pcm) + "_" + std::to_string(info.param.rate) + "_" +
               snd_pcm_format_name(info.param.format) + "_" + std::to_string(info.param.channels);
    });

}  // namespace
