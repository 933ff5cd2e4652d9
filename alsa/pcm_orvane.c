// SPDX-License-Identifier: MIT
// An ALSA capture PCM over liborvane: the voice peripheral as a sound card.
//
//   pcm.orvane { type orvane  device "/dev/spidev0.0"  cs_gpio 25  rate 16000 }
//
// The library's callback appends every delivery to one stream that all PCMs
// of the process share (capture_stream.c, stream_ring.c), and keeps the
// clock line that their positions follow (clock_line.c); the library itself
// is shared by every PCM of the process (owner.c). Each PCM has its own
// position in the stream, from its start on. Its buffer is alsa-lib's
// (pseudo-mmap): whenever alsa-lib asks for the hardware position, the
// frames that the clock line passed since are copied in behind what the
// application has not read yet, so every access (read/write or mmap, with
// commits of any size) sees the same stream. Frames that would not fit are
// an overrun, told as such; nothing is made up to fill a gap.
//
// A PCM that has taken no frame yet begins after the backlog a peripheral
// held when capture started (drained in full deliveries, faster than it
// samples). Once a PCM takes frames, the line holds a steady pace for it.
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <errno.h>
#include <limits.h>
#include <math.h>
#include <poll.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include "capture_stream.h"
#include "clock_line.h"
#include "hw_constraints.h"
#include "owner.h"
#include "pcm_config.h"
#include "stream_ring.h"

struct orvane_pcm {
    snd_pcm_ioplug_t io;
    unsigned slot;               /* its wake-up: the eventfd is io.poll_fd */
    uint64_t pos;                /* the next sample of the stream this PCM takes */
    snd_pcm_uframes_t hw;        /* frames placed in the buffer, modulo the boundary */
    snd_pcm_uframes_t boundary;  /* where alsa-lib's positions wrap */
    snd_pcm_uframes_t avail_min; /* readable from this many frames on */
    int xrun;                    /* frames were lost: an overrun until prepared */
    int live;                    /* it has taken frames since it started */
    uint64_t told_end;           /* the delivery a stalled stream was last told at */
    unsigned rate;               /* the configuration's: what the stream should carry */
};

/* Whether this process has told a wrong rate: once is enough. */
static _Atomic int rate_told;

/* A rate off the configured one is told once, with the line that mends it:
 * every recording would play at the wrong speed. */
static void tell_wrong_rate(const struct orvane_pcm* p) {
    if (atomic_load_explicit(&rate_told, memory_order_relaxed)) return;
    const struct clock_measure coarse = stream_rate_coarse(), settled = stream_rate_settled();
    if (!clock_rate_is_wrong(coarse.hz, settled.hz, p->rate, 0.02)) return;
    if (atomic_exchange(&rate_told, 1)) return;
    const struct clock_measure m = settled.hz > 0 ? settled : coarse;
    SNDERR(
        "orvane: warning: the samples arrive at about %u Hz, but pcm.orvane says rate %u: "
        "recordings play at the wrong speed; put \"rate %u\" in its configuration (four times "
        "the peripheral's rate)",
        (unsigned)(m.hz + 0.5), p->rate, clock_rate_to_configure(m));
}

static void signal_wake(const struct orvane_pcm* p) {
    const uint64_t one = 1;
    if (write(p->io.poll_fd, &one, sizeof one) < 0) {
    }
}

/* The PCM's timer: set for a CLOCK_MONOTONIC time, or off (0). */
static void set_timer(const struct orvane_pcm* p, int64_t at_ns) {
    struct itimerspec t;
    memset(&t, 0, sizeof t);
    t.it_value.tv_sec = (time_t)(at_ns / 1000000000LL);
    t.it_value.tv_nsec = (long)(at_ns % 1000000000LL);
    timerfd_settime(stream_timer_fd(p->slot), TFD_TIMER_ABSTIME, &t, NULL);
}

/* Both descriptors read empty: the callback's wake-up and the timer's. */
static void clear_wakes(const struct orvane_pcm* p) {
    uint64_t count;
    if (read(p->io.poll_fd, &count, sizeof count) < 0) {
    }
    if (read(stream_timer_fd(p->slot), &count, sizeof count) < 0) {
    }
}

/* Started, not stopped or paused: the PCM takes samples, and the callback
 * wakes it. */
static int is_active(const struct orvane_pcm* p) {
    return stream_is_active(p->slot);
}

/* It takes no frames for now: not live, not woken. */
static void set_idle(struct orvane_pcm* p) {
    stream_set_active(p->slot, 0);
    if (p->live) stream_live_pcms(-1);
    p->live = 0;
}

/* The PCM is not readable until its position reaches the stream position
 * `target`. On a clock line, the timer is set for when the line will be
 * there; if the frames are late by then, the callback wakes it when they
 * come. Without a line, the callback wakes it when they are delivered. */
static void wait_until(const struct orvane_pcm* p, uint64_t target) {
    const struct clock_line c = stream_clock();
    const int64_t at_ns = clock_due(&c, target, stream_now_ns());
    set_timer(p, at_ns);
    stream_wake_at(p->slot, at_ns != 0 ? UINT64_MAX : target);
    /* A delivery between the record read above and the mark just set. */
    if (ring_end(stream_ring()) >= stream_wake_mark(p->slot)) signal_wake(p);
}

/* From now on the PCM takes what is delivered; nothing from before. */
static void take_from_now(struct orvane_pcm* p) {
    set_idle(p);
    p->pos = ring_end(stream_ring());
    clear_wakes(p);
    wait_until(p, p->pos + p->avail_min);
    stream_set_active(p->slot, 1);
}

static void overrun(struct orvane_pcm* p) {
    p->xrun = 1;
    set_idle(p);
    signal_wake(p); /* poll tells it at once, and keeps telling it */
}

/* Frames in the buffer that the application has not taken. */
static snd_pcm_uframes_t held(const struct orvane_pcm* p) {
    const snd_pcm_uframes_t appl = p->io.appl_ptr;
    return p->hw >= appl ? p->hw - appl : p->hw + p->boundary - appl;
}

/* Frames up to `at` that are not in the buffer yet. */
static uint64_t pending_until(const struct orvane_pcm* p, uint64_t at) {
    return at > p->pos ? at - p->pos : 0;
}

/* Where the PCM may take the stream up to now. A PCM that has taken no
 * frame yet begins after the backlog that the peripheral held when capture
 * started: that was sampled before the PCM started. */
static struct clock_position position(struct orvane_pcm* p, struct clock_line* c) {
    *c = stream_clock();
    const struct clock_position m = clock_position(c, p->pos, stream_now_ns());
    if (!p->live && c->backlog) p->pos = m.at;
    return m;
}

/* alsa-lib's I/O-plugin layer moves the application's position by whatever
 * snd_pcm_forward asks, past frames that have not arrived. The frames it
 * skipped are then the stream's next ones: they are dropped as they come,
 * and nothing is read in their place. */
static void follow_forward(struct orvane_pcm* p) {
    const snd_pcm_uframes_t appl = p->io.appl_ptr;
    const snd_pcm_uframes_t ahead = appl >= p->hw ? appl - p->hw : appl + p->boundary - p->hw;
    if (ahead == 0 || ahead > p->boundary / 2) return; /* at or behind the hardware */
    p->pos += ahead;
    p->hw = appl;
}

/* snd_pcm_reset() puts alsa-lib's positions back to 0 without telling the
 * plugin: what was buffered is dropped, and the PCM goes on from now. */
static void follow_reset(struct orvane_pcm* p) {
    if (p->io.hw_ptr == p->hw) return;
    p->hw = p->io.hw_ptr;
    if (is_active(p)) take_from_now(p);
}

/* After the buffer took what the position allows (up to p->pos): the
 * descriptors stay ready while the PCM is readable, and go quiet when it is
 * not, until the timer or the callback says it will be. */
static void settle_wake(const struct orvane_pcm* p) {
    const snd_pcm_uframes_t unread = held(p);
    if (unread >= p->avail_min) {
        stream_wake_at(p->slot, p->pos);
        return;
    }
    clear_wakes(p);
    wait_until(p, p->pos + (p->avail_min - unread));
}

/* The hardware position. What the position allows since the last call goes
 * into the buffer behind the application's unread frames; what does not
 * fit is an overrun. Called by alsa-lib, under its lock, at any time. */
static snd_pcm_sframes_t cb_pointer(snd_pcm_ioplug_t* io) {
    struct orvane_pcm* p = io->private_data;
    if (owner_forked()) return -ENODEV;
    if (p->xrun) return -EPIPE;
    follow_reset(p);
    if (!is_active(p)) return (snd_pcm_sframes_t)p->hw;
    follow_forward(p);
    const snd_pcm_channel_area_t* areas = snd_pcm_ioplug_mmap_areas(io);
    if (areas == NULL || io->buffer_size == 0) return (snd_pcm_sframes_t)p->hw;

    struct clock_line c;
    const uint64_t at = position(p, &c).at;
    tell_wrong_rate(p);
    const uint64_t pending = pending_until(p, at);
    if (ring_would_overrun(held(p), pending, io->buffer_size)) {
        overrun(p);
        return -EPIPE;
    }
    if (pending > 0) {
        if (ring_copy(stream_ring(), p->pos, (size_t)pending,
                      (char*)areas[0].addr + areas[0].first / 8, areas[0].step / 8,
                      p->hw % io->buffer_size, io->buffer_size)) {
            overrun(p);
            return -EPIPE;
        }
        p->pos = at;
        p->hw = (snd_pcm_uframes_t)((p->hw + pending) % p->boundary);
        if (!p->live) {
            p->live = 1;
            stream_live_pcms(1);
        }
    }
    settle_wake(p);
    return (snd_pcm_sframes_t)p->hw;
}

static int cb_start(snd_pcm_ioplug_t* io) {
    struct orvane_pcm* p = io->private_data;
    if (owner_forked()) return -ENODEV;
    p->hw = io->hw_ptr;
    take_from_now(p);
    return 0;
}

static int cb_stop(snd_pcm_ioplug_t* io) {
    set_idle(io->private_data);
    set_timer(io->private_data, 0);
    return 0;
}

/* Capture drains at once: nothing more will come. alsa-lib's I/O plugin
 * layer then stops the PCM (state SETUP). */
static int cb_drain(snd_pcm_ioplug_t* io) {
    return cb_stop(io);
}

/* A live source: what arrives while paused is not kept. */
static int cb_pause(snd_pcm_ioplug_t* io, int enable) {
    struct orvane_pcm* p = io->private_data;
    if (enable) return cb_stop(io);
    take_from_now(p);
    return 0;
}

static int cb_prepare(snd_pcm_ioplug_t* io) {
    struct orvane_pcm* p = io->private_data;
    if (owner_forked()) return -ENODEV;
    set_idle(p);
    p->xrun = 0;
    p->hw = io->hw_ptr; /* 0: alsa-lib reset its positions */
    set_timer(p, 0);
    clear_wakes(p);
    return 0;
}

/* alsa-lib's boundary, as it computes it for this buffer size. */
static snd_pcm_uframes_t boundary_for(snd_pcm_uframes_t buffer_size) {
    snd_pcm_uframes_t b = buffer_size;
    while (b * 2 <= LONG_MAX - buffer_size) b *= 2;
    return b;
}

static int cb_hw_params(snd_pcm_ioplug_t* io, snd_pcm_hw_params_t* params) {
    struct orvane_pcm* p = io->private_data;
    (void)params;
    p->boundary = boundary_for(io->buffer_size);
    return 0;
}

static int cb_sw_params(snd_pcm_ioplug_t* io, snd_pcm_sw_params_t* params) {
    struct orvane_pcm* p = io->private_data;
    snd_pcm_uframes_t avail_min = 1, boundary = 0;
    snd_pcm_sw_params_get_avail_min(params, &avail_min);
    p->avail_min = avail_min > 0 ? avail_min : 1;
    if (snd_pcm_sw_params_get_boundary(params, &boundary) == 0 && boundary > 0) {
        p->boundary = boundary;
    }
    return 0;
}

/* Readable once avail_min frames are there, and for as long as they are:
 * the wake-up is cleared, then set again while the PCM stays readable, so
 * that a reader that takes one period at a time is woken for the next one
 * already waiting, not only by the next delivery. An overrun is told with
 * POLLERR, in the XRUN state, until the PCM is prepared again; so is a PCM
 * that a forked child inherited, which has no capture thread. */
static int cb_poll_revents(snd_pcm_ioplug_t* io, struct pollfd* pfd, unsigned int nfds,
                           unsigned short* revents) {
    struct orvane_pcm* p = io->private_data;
    (void)pfd;
    (void)nfds;
    *revents = 0;
    if (owner_forked()) {
        *revents = POLLIN | POLLERR;
        return 0;
    }
    if (p->xrun) {
        if (io->state == SND_PCM_STATE_RUNNING) snd_pcm_ioplug_set_state(io, SND_PCM_STATE_XRUN);
        *revents = POLLIN | POLLERR;
        return 0;
    }
    clear_wakes(p);
    if (io->state != SND_PCM_STATE_RUNNING || !is_active(p) || io->buffer_size == 0) return 0;
    follow_reset(p);
    follow_forward(p);
    struct clock_line c;
    const struct clock_position m = position(p, &c);
    const uint64_t pending = pending_until(p, m.at);
    const snd_pcm_uframes_t unread = held(p);
    if (ring_would_overrun(unread, pending, io->buffer_size)) {
        overrun(p);
        snd_pcm_ioplug_set_state(io, SND_PCM_STATE_XRUN);
        *revents = POLLIN | POLLERR;
    } else if (unread + pending >= p->avail_min) {
        *revents = POLLIN;
        signal_wake(p);
    } else if (m.caught_up && c.end > p->told_end && unread + pending > 0) {
        /* No delivery for longer than the lag: whatever came is there to
         * read, and a reader that asked for less than avail_min (alsa-lib
         * waits for it before a short read) is told so, once a delivery. */
        p->told_end = c.end;
        *revents = POLLIN;
    } else {
        wait_until(p, p->pos + (p->avail_min - unread));
    }
    return 0;
}

/* Two descriptors: the callback's wake-up and the timer. */
static int cb_poll_descriptors_count(snd_pcm_ioplug_t* io) {
    (void)io;
    return 2;
}

static int cb_poll_descriptors(snd_pcm_ioplug_t* io, struct pollfd* pfd, unsigned int space) {
    const struct orvane_pcm* p = io->private_data;
    if (space < 2) return -EINVAL;
    pfd[0] = (struct pollfd){.fd = p->io.poll_fd, .events = POLLIN};
    pfd[1] = (struct pollfd){.fd = stream_timer_fd(p->slot), .events = POLLIN};
    return 2;
}

static int cb_close(snd_pcm_ioplug_t* io) {
    struct orvane_pcm* p = io->private_data;
    set_idle(p);
    owner_close(p->slot);
    free(p);
    return 0;
}

static const snd_pcm_ioplug_callback_t callbacks = {
    .start = cb_start,
    .stop = cb_stop,
    .pointer = cb_pointer,
    .close = cb_close,
    .hw_params = cb_hw_params,
    .sw_params = cb_sw_params,
    .prepare = cb_prepare,
    .drain = cb_drain,
    .pause = cb_pause,
    .poll_revents = cb_poll_revents,
    .poll_descriptors_count = cb_poll_descriptors_count,
    .poll_descriptors = cb_poll_descriptors,
};

/* A new PCM of configuration `c` on the wake-up `slot`. */
static int create_pcm(snd_pcm_t** pcmp, const char* name, snd_pcm_stream_t stream, int mode,
                      const struct pcm_config* c, unsigned slot) {
    struct orvane_pcm* p = calloc(1, sizeof *p);
    if (p == NULL) {
        owner_close(slot);
        return -ENOMEM;
    }
    p->slot = slot;
    p->avail_min = 1;
    p->rate = c->rate;
    p->io.version = SND_PCM_IOPLUG_VERSION;
    p->io.name = "orvane voice peripheral";
    p->io.callback = &callbacks;
    p->io.private_data = p;
    p->io.poll_fd = stream_wake_fd(slot);
    p->io.poll_events = POLLIN;
    p->io.mmap_rw = 1;
    /* The pointer wraps at the boundary, not the buffer size: a whole buffer
     * that arrives between two calls is told apart from none. */
    p->io.flags = SND_PCM_IOPLUG_FLAG_BOUNDARY_WA;
    clear_wakes(p);
    int err = snd_pcm_ioplug_create(&p->io, name, stream, mode);
    if (err < 0) {
        cb_close(&p->io);
        return err;
    }
    if ((err = hw_constraints_apply(&p->io, c->rate)) < 0) {
        snd_pcm_ioplug_delete(&p->io); /* closes it: cb_close */
        return err;
    }
    *pcmp = p->io.pcm;
    return 0;
}

SND_PCM_PLUGIN_DEFINE_FUNC(orvane) {
    (void)root;
    struct pcm_config c;
    int err = pcm_config_parse(conf, &c);
    if (err < 0) return err;
    if (stream != SND_PCM_STREAM_CAPTURE) {
        SNDERR("orvane: capture only");
        return -EINVAL;
    }
    const int slot = owner_open(&c);
    if (slot < 0) return slot;
    return create_pcm(pcmp, name, stream, mode, &c, (unsigned)slot);
}

SND_PCM_PLUGIN_SYMBOL(orvane) /* its own semicolon */
