// SPDX-License-Identifier: MIT
/*
 * orvane - voice capture from an SPI peripheral.
 *
 * The library polls a peripheral on a spidev node, framing every transfer with
 * a chip-select line it drives itself through sysfs GPIO, removes isolated
 * spikes, raises the sample rate fourfold and hands the samples to one
 * application callback from one background thread.
 *
 * Use: orvane_init(), then orvane_start_capture(). The capture thread runs
 * until orvane_stop_capture() (since 1.1.0) or the end of the process.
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
 * opened close-on-exec, and never as descriptor 0, 1 or 2. The callback and
 * line number are stored even when a later step fails.
 *
 * One process at a time captures from a node: the call takes an exclusive
 * advisory lock (flock) on it, held until orvane_stop_capture() or the end
 * of the process; while another process holds it, the call fails with
 * ORVANE_ERR_SPI_OPEN and EBUSY.
 *
 * Calling it again is safe, also from several threads at once and during
 * capture: a successful call replaces the device, line and callback, and
 * capture takes the new device and line together from its next poll on;
 * the ones replaced are closed once no poll uses them. A failed call closes
 * what it opened and leaves capture with the device and line it had, so it
 * may simply be repeated a little later; the callback and line number,
 * though, are stored first, whatever the later steps do: after a failed
 * call during capture, the deliveries from the old device go to the new
 * callback (none at all for NULL).
 *
 * In a child forked (without exec) from a process that has bound the
 * library, nothing of the parent's is the child's: the parent's descriptors
 * are closed in the child as fork() returns there (the parent's own, and its
 * lock, stay as they were), and the child's call opens a device of its own.
 * The parent's node and line stay the parent's: the child's call refuses
 * them, with ORVANE_ERR_SPI_OPEN and ORVANE_ERR_CS_PIN_OPEN and EBUSY. A
 * child that executes a program inherits no descriptor of the library.
 *
 * Returns ORVANE_SUCCESS, or:
 *   ORVANE_ERR_SPI_OPEN     the device node could not be opened, `device` is
 *                           NULL (EFAULT), or another process captures from
 *                           it, or it is the node of the process this one
 *                           was forked from (EBUSY);
 *   ORVANE_ERR_SET_MODE     the device refused SPI mode 3;
 *   ORVANE_ERR_SET_NBITS    the device refused 8 bits per word;
 *   ORVANE_ERR_SET_SPEED    the device refused the 3 MHz clock;
 *   ORVANE_ERR_CS_PIN_OPEN  the line did not become an output (its direction
 *                           file cannot be read or does not say "out": EIO,
 *                           or why: EACCES when export or direction may not
 *                           be written, EMFILE when no descriptor was left
 *                           for the shell that writes them), or
 *                           /sys/class/gpio/gpioN/value could not be opened,
 *                           or it is the line of the process this one was
 *                           forked from (EBUSY); the SPI device stays open.
 * A failure is also recorded for orvane_dump_last_error(), with the system
 * error number, which is left in errno as well.
 */
ORVANE_API int orvane_init(const char* device, int cs_gpio, orvane_voice_callback callback);

/*
 * Starts the capture thread, which polls the peripheral every 10 ms (plus the
 * time of the poll itself) until orvane_stop_capture(). The first nine frames
 * are dropped as warm-up, the next two fill the spike filter's history; from
 * then on each poll delivers the previous frame to the callback. The thread
 * is named "orvane-capture" (as ps -L, top -H and debuggers show it) and runs
 * with every signal blocked.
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
 *                             and the call may be repeated;
 *   ORVANE_ERR_SPI_OPEN       only after orvane_stop_capture(): another
 *                             process took the node meanwhile (EBUSY, in
 *                             errno and, with the code, for the dump); call
 *                             it again once that one is done.
 * Safe to call from several threads at once: exactly one thread is started.
 * From the callback it returns ORVANE_ERR_HAS_STARTED. In a child forked
 * from a process that captures, or that has bound the library, it returns
 * ORVANE_ERR_NOT_INITED until the child's own orvane_init() succeeds: the
 * parent's capture thread is the parent's alone.
 */
ORVANE_API int orvane_start_capture(void);

/*
 * Since 1.1.0. Ends capture: the capture thread finishes the poll it is in
 * (its callback has returned and the chip-select line is high), ends, and
 * is joined; the node's lock is released, so another process may capture
 * from it. The device and line stay open and bound: orvane_start_capture()
 * starts again, with the warm-up and the spike filter's history anew, and
 * orvane_init() may bind another device first.
 *
 * Returns ORVANE_SUCCESS, also when capture does not run (nothing to do).
 * From the callback (the capture thread) it does not wait: the thread ends
 * once the callback returns, and the next orvane_stop_capture() or
 * orvane_start_capture() joins it and releases the node.
 * Safe to call from several threads at once. In a child forked from a
 * process that captures (a destructor run by exit() in the child, say) it
 * is nothing to do: the parent's capture, node and lock are untouched.
 */
ORVANE_API int orvane_stop_capture(void);

/*
 * Prints the result code of the last failed orvane_init() and the last
 * system error number, with their texts, to standard output. Changes nothing;
 * may be called at any time, from any thread.
 */
ORVANE_API void orvane_dump_last_error(void);

/* Returns the version text, "1.1.0": static, never modify or free it. */
ORVANE_API const char* orvane_libversion(void);

#ifdef __cplusplus
}
#endif

#endif /* ORVANE_H */
