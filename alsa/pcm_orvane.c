// SPDX-License-Identifier: MIT
// An ALSA capture PCM over liborvane: the voice peripheral as a sound card.
//
//   pcm.orvane { type orvane  device "/dev/spidev0.0"  cs_gpio 25  rate 16000 }
//
// The library has one instance per process and never stops: the first open
// initialises it and starts capture; later opens with the same device and
// line reuse it; an open with another device or line initialises it again
// when no PCM is open. The library's callback copies each delivery into a
// lock-free ring and wakes the application through an eventfd: no lock, no
// allocation, no blocking on the capture thread. Samples reach a PCM only
// between its start and its stop; nothing is made up to fill a gap.
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "orvane.h"

#define RING_FRAMES 131072u      /* a power of two, twice the largest buffer */
#define MAX_BUFFER_FRAMES 65536u /* what a PCM may ask for, at most */
#define MIN_BUFFER_FRAMES 4000u  /* one whole delivery fits, whatever the rest */
#define MIN_PERIODS 4u

/* The capture side of the process: one, for the one library instance. */
static struct {
    pthread_mutex_t lock; /* opens and closes only; never taken by the capture thread */
    int started;          /* the library captures */
    char device[PATH_MAX];
    int cs_gpio;
    int open_count; /* PCMs open */
    int running;    /* a PCM takes samples (started and not stopped) */
    int wake;       /* eventfd: a delivery arrived */

    /* The ring: the capture thread writes tail, the reader head. */
    int32_t ring[RING_FRAMES];
    _Atomic size_t head, tail;
    _Atomic int accepting;  /* deliveries are stored */
    _Atomic int overflowed; /* a delivery found no room */
} capture = {.lock = PTHREAD_MUTEX_INITIALIZER, .wake = -1};

/* The library's callback, on its capture thread. */
static void on_samples(const int32_t* samples, int count) {
    if (!atomic_load_explicit(&capture.accepting, memory_order_acquire) || count <= 0) return;
    const size_t tail = atomic_load_explicit(&capture.tail, memory_order_relaxed);
    const size_t head = atomic_load_explicit(&capture.head, memory_order_acquire);
    if (tail - head + (size_t)count > RING_FRAMES) {
        atomic_store_explicit(&capture.overflowed, 1, memory_order_release);
    } else {
        for (int i = 0; i < count; ++i) capture.ring[(tail + (size_t)i) % RING_FRAMES] = samples[i];
        atomic_store_explicit(&capture.tail, tail + (size_t)count, memory_order_release);
    }
    const uint64_t one = 1;
    /* Non-blocking; a counter that cannot grow already wakes the reader. */
    if (write(capture.wake, &one, sizeof one) < 0) {
    }
}

static size_t ring_count(void) {
    return atomic_load_explicit(&capture.tail, memory_order_acquire) -
           atomic_load_explicit(&capture.head, memory_order_relaxed);
}

/* Reader: drops what the ring holds. */
static void ring_discard(void) {
    atomic_store_explicit(&capture.head, atomic_load_explicit(&capture.tail, memory_order_acquire),
                          memory_order_release);
    atomic_store_explicit(&capture.overflowed, 0, memory_order_release);
}

struct orvane_pcm {
    snd_pcm_ioplug_t io;
    unsigned long long consumed; /* frames read since the last prepare */
    snd_pcm_uframes_t avail_min;
    int running;
};

static int cb_start(snd_pcm_ioplug_t* io) {
    struct orvane_pcm* p = io->private_data;
    pthread_mutex_lock(&capture.lock);
    const int busy = capture.running;
    if (!busy) {
        capture.running = 1;
        p->running = 1;
        atomic_store_explicit(&capture.accepting, 1, memory_order_release);
    }
    pthread_mutex_unlock(&capture.lock);
    if (busy) {
        SNDERR("orvane: another PCM of this process is capturing already");
        return -EBUSY;
    }
    return 0;
}

static int cb_stop(snd_pcm_ioplug_t* io) {
    struct orvane_pcm* p = io->private_data;
    pthread_mutex_lock(&capture.lock);
    if (p->running) {
        atomic_store_explicit(&capture.accepting, 0, memory_order_release);
        capture.running = 0;
        p->running = 0;
    }
    pthread_mutex_unlock(&capture.lock);
    return 0;
}

/* The hardware position: every frame delivered since the last prepare. The
 * buffer is full, an overrun, once it holds buffer_size frames unread. */
static snd_pcm_sframes_t cb_pointer(snd_pcm_ioplug_t* io) {
    struct orvane_pcm* p = io->private_data;
    if (!p->running) return (snd_pcm_sframes_t)(p->consumed % io->buffer_size);
    const size_t held = ring_count();
    if (atomic_load_explicit(&capture.overflowed, memory_order_acquire) ||
        held >= io->buffer_size) {
        return -EPIPE;
    }
    return (snd_pcm_sframes_t)((p->consumed + held) % io->buffer_size);
}

static snd_pcm_sframes_t cb_transfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas,
                                     snd_pcm_uframes_t offset, snd_pcm_uframes_t size) {
    struct orvane_pcm* p = io->private_data;
    const size_t held = ring_count();
    if (size > held) size = held;
    const size_t head = atomic_load_explicit(&capture.head, memory_order_relaxed);
    char* base = (char*)areas[0].addr + (areas[0].first + (size_t)offset * areas[0].step) / 8;
    const size_t step = areas[0].step / 8;
    for (size_t i = 0; i < size; ++i) {
        memcpy(base + i * step, &capture.ring[(head + i) % RING_FRAMES], sizeof(int32_t));
    }
    atomic_store_explicit(&capture.head, head + size, memory_order_release);
    p->consumed += size;
    return (snd_pcm_sframes_t)size;
}

static int cb_prepare(snd_pcm_ioplug_t* io) {
    struct orvane_pcm* p = io->private_data;
    cb_stop(io);
    ring_discard();
    p->consumed = 0;
    return 0;
}

static int cb_sw_params(snd_pcm_ioplug_t* io, snd_pcm_sw_params_t* params) {
    struct orvane_pcm* p = io->private_data;
    snd_pcm_uframes_t avail_min = 1;
    snd_pcm_sw_params_get_avail_min(params, &avail_min);
    p->avail_min = avail_min > 0 ? avail_min : 1;
    return 0;
}

/* Readable once avail_min frames are there (or an overrun is to be told). */
static int cb_poll_revents(snd_pcm_ioplug_t* io, struct pollfd* pfd, unsigned int nfds,
                           unsigned short* revents) {
    struct orvane_pcm* p = io->private_data;
    (void)pfd;
    (void)nfds;
    uint64_t count;
    if (read(capture.wake, &count, sizeof count) < 0) {
    }
    *revents = 0;
    if (!p->running || io->state != SND_PCM_STATE_RUNNING) return 0;
    const size_t held = ring_count();
    if (atomic_load_explicit(&capture.overflowed, memory_order_acquire) ||
        held >= io->buffer_size) {
        *revents = POLLIN | POLLERR;
    } else if (held >= p->avail_min) {
        *revents = POLLIN;
    }
    return 0;
}

static int cb_delay(snd_pcm_ioplug_t* io, snd_pcm_sframes_t* delay) {
    (void)io;
    *delay = (snd_pcm_sframes_t)ring_count();
    return 0;
}

static int cb_close(snd_pcm_ioplug_t* io) {
    struct orvane_pcm* p = io->private_data;
    cb_stop(io);
    pthread_mutex_lock(&capture.lock);
    --capture.open_count;
    pthread_mutex_unlock(&capture.lock);
    free(p);
    return 0;
}

static const snd_pcm_ioplug_callback_t callbacks = {
    .start = cb_start,
    .stop = cb_stop,
    .pointer = cb_pointer,
    .transfer = cb_transfer,
    .close = cb_close,
    .sw_params = cb_sw_params,
    .prepare = cb_prepare,
    .poll_revents = cb_poll_revents,
    .delay = cb_delay,
};

/* What to check, for each result code of orvane_init. */
static int refuse(int code, const char* device, int cs_gpio) {
    switch (code) {
        case ORVANE_ERR_SPI_OPEN:
            SNDERR(
                "orvane: cannot open %s (code %d): check that it exists (is spidev enabled for "
                "this SPI bus?) and that you may read and write it (the spi group)",
                device, code);
            return -ENODEV;
        case ORVANE_ERR_SET_MODE:
        case ORVANE_ERR_SET_NBITS:
        case ORVANE_ERR_SET_SPEED:
            SNDERR(
                "orvane: %s refused its bus settings (code %d): check that it is a spidev node "
                "of a controller that does SPI mode 3, 8 bits, 3 MHz",
                device, code);
            return -EINVAL;
        case ORVANE_ERR_CS_PIN_OPEN:
        default:
            SNDERR(
                "orvane: cannot use GPIO line %d as chip select (code %d): check that "
                "/sys/class/gpio/gpio%d/value exists once the line is exported (the line "
                "number is global: see /sys/class/gpio/gpiochip*/base) and that you may write "
                "it (the gpio group)",
                cs_gpio, code, cs_gpio, cs_gpio);
            return -ENODEV;
    }
}

/* The chip-select line is exported and its value file is there: checked
 * before the library is asked, so that a missing line leaves no descriptor
 * of the SPI device behind. */
static int line_usable(int cs_gpio) {
    char path[64];
    snprintf(path, sizeof path, "/sys/class/gpio/gpio%d/value", cs_gpio);
    if (access(path, R_OK | W_OK) == 0) return 1;
    const int fd = open("/sys/class/gpio/export", O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
        char number[16];
        const int n = snprintf(number, sizeof number, "%d\n", cs_gpio);
        if (write(fd, number, (size_t)n) < 0) {
        }
        close(fd);
    }
    return access(path, R_OK | W_OK) == 0;
}

/* Under the lock: the library captures from `device` and `cs_gpio`. */
static int bind_capture(const char* device, int cs_gpio) {
    if (capture.started && capture.cs_gpio == cs_gpio && strcmp(capture.device, device) == 0) {
        return 0;
    }
    if (capture.started && capture.open_count > 0) {
        SNDERR(
            "orvane: this process captures from %s, GPIO line %d, already; another device or "
            "line needs its PCMs closed first",
            capture.device, capture.cs_gpio);
        return -EBUSY;
    }
    if (strlen(device) >= sizeof capture.device) return -ENAMETOOLONG;
    if (cs_gpio < 0 || !line_usable(cs_gpio))
        return refuse(ORVANE_ERR_CS_PIN_OPEN, device, cs_gpio);
    /* The library prints nothing when it fails; its dump would go to
     * standard output, where arecord may be writing audio: not called. */
    const int code = orvane_init(device, cs_gpio, on_samples);
    if (code != ORVANE_SUCCESS) return refuse(code, device, cs_gpio);
    if (capture.wake < 0) {
        /* Written by the callback only once a PCM starts. */
        capture.wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (capture.wake < 0) return -errno;
    }
    if (!capture.started) {
        const int rc = orvane_start_capture();
        if (rc != ORVANE_SUCCESS && rc != ORVANE_ERR_HAS_STARTED) {
            SNDERR("orvane: cannot start capture (code %d)", rc);
            return -EAGAIN;
        }
    }
    capture.started = 1;
    capture.cs_gpio = cs_gpio;
    strcpy(capture.device, device);
    return 0;
}

SND_PCM_PLUGIN_DEFINE_FUNC(orvane) {
    (void)root;
    const char* device = "/dev/spidev0.0";
    long cs_gpio = 25, rate = 16000;
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, conf) {
        snd_config_t* n = snd_config_iterator_entry(i);
        const char* id;
        if (snd_config_get_id(n, &id) < 0) continue;
        if (strcmp(id, "comment") == 0 || strcmp(id, "type") == 0 || strcmp(id, "hint") == 0) {
            continue;
        }
        if (strcmp(id, "device") == 0) {
            if (snd_config_get_string(n, &device) < 0) {
                SNDERR("orvane: device must be a string (a spidev node)");
                return -EINVAL;
            }
        } else if (strcmp(id, "cs_gpio") == 0) {
            if (snd_config_get_integer(n, &cs_gpio) < 0 || cs_gpio < 0 || cs_gpio > INT_MAX) {
                SNDERR("orvane: cs_gpio must be a GPIO line number");
                return -EINVAL;
            }
        } else if (strcmp(id, "rate") == 0) {
            if (snd_config_get_integer(n, &rate) < 0 || rate < 4 || rate > 1600000) {
                SNDERR("orvane: rate must be the rate delivered, four times the peripheral's");
                return -EINVAL;
            }
        } else {
            SNDERR("orvane: unknown field %s", id);
            return -EINVAL;
        }
    }
    if (stream != SND_PCM_STREAM_CAPTURE) {
        SNDERR("orvane: capture only");
        return -EINVAL;
    }

    pthread_mutex_lock(&capture.lock);
    int err = bind_capture(device, (int)cs_gpio);
    if (err == 0) ++capture.open_count;
    pthread_mutex_unlock(&capture.lock);
    if (err < 0) return err;

    struct orvane_pcm* p = calloc(1, sizeof *p);
    if (p == NULL) {
        err = -ENOMEM;
        goto fail;
    }
    p->avail_min = 1;
    p->io.version = SND_PCM_IOPLUG_VERSION;
    p->io.name = "orvane voice peripheral";
    p->io.callback = &callbacks;
    p->io.private_data = p;
    p->io.poll_fd = capture.wake;
    p->io.poll_events = POLLIN;
    p->io.mmap_rw = 0;
    p->io.flags = SND_PCM_IOPLUG_FLAG_MONOTONIC;
    err = snd_pcm_ioplug_create(&p->io, name, stream, mode);
    if (err < 0) goto fail;

    /* mmap access (which alsa-lib's plug uses) is served by alsa-lib's
     * buffer, filled through transfer. */
    static const unsigned int accesses[] = {
        SND_PCM_ACCESS_RW_INTERLEAVED, SND_PCM_ACCESS_RW_NONINTERLEAVED,
        SND_PCM_ACCESS_MMAP_INTERLEAVED, SND_PCM_ACCESS_MMAP_NONINTERLEAVED};
    const unsigned int formats[] = {SND_PCM_FORMAT_S32_LE};
    const unsigned int min_period = (unsigned int)(rate + 99) / 100; /* one 10 ms poll */
    if ((err = snd_pcm_ioplug_set_param_list(&p->io, SND_PCM_IOPLUG_HW_ACCESS, 4, accesses)) < 0 ||
        (err = snd_pcm_ioplug_set_param_list(&p->io, SND_PCM_IOPLUG_HW_FORMAT, 1, formats)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(&p->io, SND_PCM_IOPLUG_HW_CHANNELS, 1, 1)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(&p->io, SND_PCM_IOPLUG_HW_RATE, (unsigned)rate,
                                               (unsigned)rate)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(&p->io, SND_PCM_IOPLUG_HW_PERIOD_BYTES,
                                               min_period * 4, MAX_BUFFER_FRAMES)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(&p->io, SND_PCM_IOPLUG_HW_PERIODS, MIN_PERIODS,
                                               1024)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(&p->io, SND_PCM_IOPLUG_HW_BUFFER_BYTES,
                                               MIN_BUFFER_FRAMES * 4, MAX_BUFFER_FRAMES * 4)) < 0) {
        snd_pcm_ioplug_delete(&p->io);
        return err;
    }
    *pcmp = p->io.pcm;
    return 0;

fail:
    free(p);
    pthread_mutex_lock(&capture.lock);
    --capture.open_count;
    pthread_mutex_unlock(&capture.lock);
    return err;
}

SND_PCM_PLUGIN_SYMBOL(orvane) /* its own semicolon */
