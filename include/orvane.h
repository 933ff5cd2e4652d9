// SPDX-License-Identifier: MIT
/*
 * orvane - voice capture from an SPI peripheral.
 *
 * The library polls a peripheral on a spidev node, framing every transfer with
 * a chip-select line it drives itself through sysfs GPIO, removes isolated
 * spikes, raises the sample rate fourfold and hands the samples to one
 * application callback from one background thread.
 *
 * Use: orvane_init() once, then orvane_start_capture(). There is no stop: the
 * capture thread runs for the life of the process.
 */
#ifndef ORVANE_H
#define ORVANE_H

#include <stdint.h>

#if defined(__GNUC__)
#define ORVANE_API __attribute__((visibility("default")))
#else
#define ORVANE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes of orvane_init() and orvane_start_capture(). */
enum orvane_result {
    ORVANE_SUCCESS = 0,           /* "success" */
    ORVANE_ERR_NOT_INITED = 1,    /* "module not inited" */
    ORVANE_ERR_HAS_STARTED = 2,   /* "module has started" */
    ORVANE_ERR_CREATE_THREAD = 3, /* "create thread fail" */
    ORVANE_ERR_CS_PIN_OPEN = 4,   /* "init spi cs pin open fail" */
    ORVANE_ERR_SPI_OPEN = 5,      /* "init spi error open fail" */
    ORVANE_ERR_SET_SPEED = 6,     /* "init spi error set speed fail" */
    ORVANE_ERR_SET_NBITS = 7,     /* "init spi error set nbits fail" */
    ORVANE_ERR_SET_MODE = 8       /* "init spi error set mode fail" */
};

/*
 * Receives captured samples: signed 32-bit, host byte order, at four times
 * the peripheral's sample rate.
 *
 * Thread: called on the library's capture thread, never on the application's,
 * at most once per poll. The call is synchronous: polling waits until it
 * returns, so keep it short (copy the samples and return).
 *
 * Buffer: `samples` points into a buffer owned by the library. It is valid
 * only until the callback returns; the next delivery overwrites it. Copy what
 * you want to keep; never free it.
 *
 * Count: 0 to 4000. A frame of n samples arrives as 4 * n samples when n is at
 * most 1000; of a longer frame only its first 1000 samples arrive, as 4000.
 */
typedef void (*orvane_voice_callback)(const int32_t* samples, int count);

/*
 * Binds the library to a spidev node and a chip-select GPIO line.
 *
 * `device`: path of the spidev node, e.g. "/dev/spidev0.0" (only read).
 * `cs_gpio`: number of the sysfs GPIO line wired to the peripheral's
 *            chip-select input; it is exported and set as an output.
 * `callback`: the sample callback; may be NULL (capture then runs and
 *             delivers nothing).
 *
 * The bus is set to SPI mode 3, 8 bits per word, 3 MHz. Both descriptors are
 * opened close-on-exec. The callback and line number are stored even when a
 * later step fails. Calling it again replaces the device, line and callback;
 * during capture the change takes effect from the next poll.
 *
 * Returns ORVANE_SUCCESS, or:
 *   ORVANE_ERR_SPI_OPEN     the device node could not be opened;
 *   ORVANE_ERR_SET_MODE     the device refused SPI mode 3;
 *   ORVANE_ERR_SET_NBITS    the device refused 8 bits per word;
 *   ORVANE_ERR_SET_SPEED    the device refused the 3 MHz clock;
 *   ORVANE_ERR_CS_PIN_OPEN  the line did not become an output (its direction
 *                           file cannot be read or does not say "out"), or
 *                           /sys/class/gpio/gpioN/value could not be opened
 *                           (the SPI device stays open).
 * A failure is also recorded for orvane_dump_last_error(), with errno.
 */
ORVANE_API int orvane_init(const char* device, int cs_gpio, orvane_voice_callback callback);

/*
 * Starts the capture thread, which polls the peripheral every 10 ms (plus the
 * time of the poll itself) for the life of the process. The first nine frames
 * are dropped as warm-up, the next two fill the spike filter's history; from
 * then on each poll delivers the previous frame to the callback.
 *
 * A frame that announces more than 8000 bytes is dropped with one line on
 * standard error, "WARNING: rxdatabytesize(N) > voiceBufSize ". The library
 * writes nothing to standard output but what orvane_dump_last_error() prints.
 *
 * Returns ORVANE_SUCCESS, or:
 *   ORVANE_ERR_NOT_INITED     orvane_init() has not succeeded yet;
 *   ORVANE_ERR_HAS_STARTED    capture runs already (also when another thread
 *                             is starting it at the same moment);
 *   ORVANE_ERR_CREATE_THREAD  the thread could not be created; its error
 *                             number is recorded for orvane_dump_last_error()
 *                             and the call may be repeated.
 * Safe to call from several threads at once: exactly one thread is started.
 */
ORVANE_API int orvane_start_capture(void);

/*
 * Prints the result code of the last failed orvane_init() and the last
 * system error number, with their texts, to standard output. Changes nothing;
 * may be called at any time, from any thread.
 */
ORVANE_API void orvane_dump_last_error(void);

/* Returns the version text, "1.0.0": static, never modify or free it. */
ORVANE_API const char* orvane_libversion(void);

#ifdef __cplusplus
}
#endif

#endif /* ORVANE_H */
