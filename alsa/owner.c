/* SPDX-License-Identifier: MIT */
#include "owner.h"

#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "capture_stream.h"
#include "orvane.h"

/* Opens and closes only; never taken by the capture thread. */
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static struct {
    int started; /* the library captures */
    int bound;   /* ... from device and cs_gpio */
    char device[PATH_MAX];
    int cs_gpio;
    int open_count; /* PCMs open */
    pid_t pid;      /* the process that started capture */
} owner;

int owner_forked(void) {
    return owner.started && owner.pid != getpid();
}

/* What to check, for each result code of orvane_init, with the errno it
 * left. */
static int refuse(int code, int err, const char* device, int cs_gpio) {
    switch (code) {
        case ORVANE_ERR_SPI_OPEN:
            if (err == EBUSY) {
                SNDERR(
                    "orvane: %s is captured by another process: one process at a time may "
                    "capture from it (PipeWire shares it between applications)",
                    device);
                return -EBUSY;
            }
            if (err == EACCES || err == EPERM) {
                SNDERR(
                    "orvane: may not open %s (code %d: %s): ask for read and write access to "
                    "it (often the spi group)",
                    device, code, strerror(err));
                return -EACCES;
            }
            SNDERR(
                "orvane: cannot open %s (code %d: %s): check that it exists (is spidev enabled "
                "for this SPI bus?)",
                device, code, strerror(err));
            return -ENODEV;
        case ORVANE_ERR_SET_MODE:
        case ORVANE_ERR_SET_NBITS:
        case ORVANE_ERR_SET_SPEED:
            SNDERR(
                "orvane: %s refused its bus settings (code %d: %s): check that it is a spidev "
                "node of a controller that does SPI mode 3, 8 bits, 3 MHz",
                device, code, strerror(err));
            return -EINVAL;
        case ORVANE_ERR_CS_PIN_OPEN:
        default:
            SNDERR(
                "orvane: cannot use GPIO line %d as chip select (code %d: %s): check that "
                "/sys/class/gpio/gpio%d/value exists once the line is exported (the line "
                "number is global: see /sys/class/gpio/gpiochip*/base), that it can be an "
                "output, and that you may write it (the gpio group)",
                cs_gpio, code, strerror(err), cs_gpio);
            return -ENODEV;
    }
}

/* Under the lock, bound: capture runs (the first open, or the first since
 * the last PCM closed), its clock starting at the `rate` of the PCM that
 * starts it. */
static int start_capture(unsigned rate) {
    if (owner.started) return 0;
    stream_begin((double)rate);
    const int rc = orvane_start_capture();
    if (rc == ORVANE_ERR_SPI_OPEN) return refuse(rc, EBUSY, owner.device, owner.cs_gpio);
    if (rc != ORVANE_SUCCESS && rc != ORVANE_ERR_HAS_STARTED) {
        SNDERR("orvane: cannot start capture (code %d)", rc);
        return -EAGAIN;
    }
    owner.started = 1;
    owner.pid = getpid();
    return 0;
}

/* Under the lock: the library captures from the configuration's device and
 * line. */
static int bind_capture(const struct pcm_config* c) {
    if (owner_forked()) {
        /* The capture thread is the parent's: a forked child has none. */
        SNDERR(
            "orvane: this process was forked from one that captures, and has no capture "
            "thread of its own: open the PCM in the parent, or in a program it executes");
        return -ECHILD;
    }
    if (owner.bound && owner.cs_gpio == c->cs_gpio && strcmp(owner.device, c->device) == 0) {
        return start_capture(c->rate);
    }
    if (owner.bound && owner.open_count > 0) {
        SNDERR(
            "orvane: this process captures from %s, GPIO line %d, already; another device or "
            "line needs its PCMs closed first",
            owner.device, owner.cs_gpio);
        return -EBUSY;
    }
    const size_t length = strlen(c->device);
    if (length >= sizeof owner.device) {
        SNDERR("orvane: the device path is too long (%zu bytes; at most %zu)", length,
               sizeof owner.device - 1);
        return -ENAMETOOLONG;
    }
    /* From here on the library is bound to what this call asks for, or, if
     * it fails, to nothing: the next good open initialises it again. */
    owner.bound = 0;
    /* The library prints nothing when it fails; its dump would go to
     * standard output, where arecord may be writing audio: not called. It
     * leaves the reason in errno. */
    const int code = orvane_init(c->device, c->cs_gpio, stream_on_samples);
    if (code != ORVANE_SUCCESS) return refuse(code, errno, c->device, c->cs_gpio);
    owner.bound = 1;
    owner.cs_gpio = c->cs_gpio;
    memcpy(owner.device, c->device, length + 1);
    return start_capture(c->rate);
}

int owner_open(const struct pcm_config* c) {
    /* Before the lock, which a thread of the parent may have held when
     * this child was forked. */
    if (owner_forked()) return bind_capture(c);
    pthread_mutex_lock(&lock);
    int result = bind_capture(c);
    if (result == 0) {
        result = stream_take_slot();
        if (result < 0) {
            result = -errno;
            SNDERR("orvane: no room for another PCM in this process (%u are open)", MAX_PCMS);
        } else {
            ++owner.open_count;
        }
    }
    pthread_mutex_unlock(&lock);
    return result;
}

void owner_close(unsigned slot) {
    pthread_mutex_lock(&lock);
    stream_free_slot(slot);
    /* Nobody records: the bus goes quiet and the node is free. */
    if (--owner.open_count == 0 && owner.started && owner.pid == getpid()) {
        orvane_stop_capture();
        owner.started = 0;
    }
    pthread_mutex_unlock(&lock);
}
