// SPDX-License-Identifier: MIT
// A capture PCM that offers what the plugin offers (its hardware
// constraints, at the configured rate) over a stream that never brings a
// frame: for negotiating set-ups through alsa-lib, plug included, without
// a board.
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <poll.h>
#include <stdlib.h>

#include "hw_constraints.h"
#include "pcm_config.h"

static snd_pcm_sframes_t idle_pointer(snd_pcm_ioplug_t* io) {
    (void)io;
    return 0;
}

static int nothing(snd_pcm_ioplug_t* io) {
    (void)io;
    return 0;
}

static int release(snd_pcm_ioplug_t* io) {
    free(io);
    return 0;
}

static const snd_pcm_ioplug_callback_t callbacks = {
    .start = nothing, .stop = nothing, .pointer = idle_pointer, .close = release};

SND_PCM_PLUGIN_DEFINE_FUNC(orvane_constraints) {
    (void)root;
    struct pcm_config c;
    int err = pcm_config_parse(conf, &c);
    if (err < 0) return err;
    snd_pcm_ioplug_t* io = calloc(1, sizeof *io);
    if (io == NULL) return -ENOMEM;
    io->version = SND_PCM_IOPLUG_VERSION;
    io->name = "orvane constraints";
    io->callback = &callbacks;
    io->poll_fd = -1;
    io->poll_events = POLLIN;
    io->mmap_rw = 1;
    if ((err = snd_pcm_ioplug_create(io, name, stream, mode)) < 0) {
        free(io);
        return err;
    }
    if ((err = hw_constraints_apply(io, c.rate)) < 0) {
        snd_pcm_ioplug_delete(io);
        return err;
    }
    *pcmp = io->pcm;
    return 0;
}

SND_PCM_PLUGIN_SYMBOL(orvane_constraints)
