/* SPDX-License-Identifier: MIT */
#include "hw_constraints.h"

/* Any period from one 10 ms poll on, and any whole number of periods from
 * two on, up to MAX_BUFFER_FRAMES: what a sound card of the rate offers.
 * The clock line moves the position on smoothly and a PCM's timer wakes it
 * for whatever period it asked for, so nothing ties a period to the
 * library's polls; a period shorter than a poll would only wake the reader
 * for nothing. alsa-lib's default, the smallest period, is a whole number
 * of frames at every rate that is a multiple of 100 Hz, which plug then
 * converts exactly; so does any period whose time is a whole number of
 * frames at both rates. */
struct hw_choices hw_choices_at(unsigned rate) {
    struct hw_choices c;
    c.min_period = (rate + 99) / 100;
    c.min_periods = 2;
    c.max_periods = 1024;
    c.min_buffer = c.min_period * c.min_periods;
    /* A whole number of the smallest periods: alsa-lib's default, the
     * largest buffer with the smallest period, is then a choice that fits
     * (and one plug converts exactly). */
    c.max_buffer = MAX_BUFFER_FRAMES / c.min_period * c.min_period;
    c.max_period = c.max_buffer / c.min_periods;
    return c;
}

int hw_constraints_apply(snd_pcm_ioplug_t* io, unsigned rate) {
    static const unsigned int accesses[] = {
        SND_PCM_ACCESS_RW_INTERLEAVED, SND_PCM_ACCESS_RW_NONINTERLEAVED,
        SND_PCM_ACCESS_MMAP_INTERLEAVED, SND_PCM_ACCESS_MMAP_NONINTERLEAVED};
    /* The library's samples, as they are in memory. */
    static const unsigned int formats[] = {SND_PCM_FORMAT_S32};
    const struct hw_choices c = hw_choices_at(rate);
    int err;
    if ((err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_ACCESS, 4, accesses)) < 0 ||
        (err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_FORMAT, 1, formats)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_CHANNELS, 1, 1)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_RATE, rate, rate)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIOD_BYTES,
                                               c.min_period * FRAME_BYTES,
                                               c.max_period * FRAME_BYTES)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIODS, c.min_periods,
                                               c.max_periods)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_BUFFER_BYTES,
                                               c.min_buffer * FRAME_BYTES,
                                               c.max_buffer * FRAME_BYTES)) < 0) {
        return err;
    }
    return 0;
}
