// SPDX-License-Identifier: MIT
/* A C program built against the installed header and library. */
#include <orvane.h>
#include <stdio.h>
#include <string.h>

// Checks the version, two calls that must fail and one enumerator's value from C, each mismatch
// ending with its own exit code, 1 to 4.
static void on_samples(const int32_t* samples, int count) {
    (void)samples;
    (void)count;
}

int main(void) {
    orvane_voice_callback callback = on_samples;
    enum orvane_result code = ORVANE_ERR_SET_MODE;
    if (strcmp(orvane_libversion(), "1.1.0") != 0) return 1;
    // Comes before orvane_init, as it expects the error for a library not yet initialised.
    if (orvane_start_capture() != ORVANE_ERR_NOT_INITED) return 2;
    if (orvane_init("/nonexistent/spidev", 25, callback) != ORVANE_ERR_SPI_OPEN) return 3;
    if (code != 8) return 4;
    orvane_dump_last_error();
    printf("consumer: orvane %s\n", orvane_libversion());
    return 0;
}
