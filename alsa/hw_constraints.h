/* SPDX-License-Identifier: MIT */
/* What the PCM offers a client: capture of signed 32-bit samples in the
 * host's byte order, one channel, the configured rate, read/write and mmap
 * access, and the periods and buffers a sound card of that rate offers. */
#ifndef ORVANE_HW_CONSTRAINTS_H
#define ORVANE_HW_CONSTRAINTS_H

#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FRAME_BYTES 4u
#define MAX_BUFFER_FRAMES (1u << 17) /* what a PCM may ask for, at most */

/* The ranges offered at `rate` frames a second, in frames. */
struct hw_choices {
    unsigned min_period, max_period;
    unsigned min_periods, max_periods;
    unsigned min_buffer, max_buffer;
};
struct hw_choices hw_choices_at(unsigned rate);

/* Sets what the PCM offers at `rate` on the I/O plugin; a negative errno
 * when alsa-lib refuses it. */
int hw_constraints_apply(snd_pcm_ioplug_t* io, unsigned rate);

#ifdef __cplusplus
}
#endif

#endif
