// SPDX-License-Identifier: MIT
/*
 * Captures a few seconds from the peripheral and writes them to a file, raw:
 * signed 32-bit samples in the host's byte order, at four times the
 * peripheral's rate.
 *
 *   cc capture.c -o capture $(pkg-config --cflags --libs orvane)
 *   ./capture /dev/spidev0.0 25 5 take.raw
 *   sox -t raw -e signed -b 32 -c 1 -r 16000 take.raw take.wav
 *
 * The callback runs on the library's capture thread and only copies: the
 * buffer it is given is the library's and is reused by the next delivery.
 */
#include <errno.h>
#include <orvane.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#define MAX_SECONDS 60
#define MAX_RATE 160000 /* four times the fastest peripheral */

static int32_t* taken;         /* room for every sample asked for */
static size_t room;            /* its size, in samples */
static atomic_size_t held;     /* samples copied so far */
static atomic_bool overflowed; /* more came than there was room for */

static void on_samples(const int32_t* samples, int count) {
    const size_t at = atomic_load(&held);
    size_t n = (size_t)count;
    if (n > room - at) {
        n = room - at;
        atomic_store(&overflowed, 1);
    }
    memcpy(taken + at, samples, n * sizeof *samples);
    atomic_store(&held, at + n);
}

int main(int argc, char** argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: %s DEVICE CS_GPIO SECONDS FILE\n", argv[0]);
        return 2;
    }
    const int gpio = atoi(argv[2]);
    const int seconds = atoi(argv[3]);
    if (seconds < 1 || seconds > MAX_SECONDS) {
        fprintf(stderr, "capture: SECONDS is 1 to %d\n", MAX_SECONDS);
        return 2;
    }
    /* A second to spare: the peripheral's rate is only known once it runs. */
    room = (size_t)(seconds + 1) * MAX_RATE;
    taken = malloc(room * sizeof *taken);
    if (taken == NULL) {
        perror("capture");
        return 1;
    }
    if (orvane_init(argv[1], gpio, on_samples) != ORVANE_SUCCESS) {
        orvane_dump_last_error(); /* the code, its message and errno */
        return 1;
    }
    if (orvane_start_capture() != ORVANE_SUCCESS) {
        orvane_dump_last_error();
        return 1;
    }
    struct timespec left = {seconds, 0};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    orvane_stop_capture(); /* the callback is not called after this */

    FILE* out = fopen(argv[4], "wb");
    if (out == NULL) {
        fprintf(stderr, "capture: %s: %s\n", argv[4], strerror(errno));
        return 1;
    }
    const size_t n = atomic_load(&held);
    const int wrote = fwrite(taken, sizeof *taken, n, out) == n;
    if (fclose(out) != 0 || !wrote) {
        fprintf(stderr, "capture: %s: %s\n", argv[4], strerror(errno));
        return 1;
    }
    fprintf(stderr, "capture: %zu samples%s\n", n,
            atomic_load(&overflowed) ? ", more than there was room for" : "");
    free(taken);
    return 0;
}
