/* SPDX-License-Identifier: MIT */
/* A PCM's configuration: pcm.NAME { type orvane device "..." cs_gpio N
 * rate R }, every field optional. */
#ifndef ORVANE_PCM_CONFIG_H
#define ORVANE_PCM_CONFIG_H

#include <alsa/asoundlib.h>

#ifdef __cplusplus
extern "C" {
#endif

struct pcm_config {
    const char* device; /* the spidev node: points into the configuration */
    int cs_gpio;
    unsigned rate; /* the rate delivered: four times the peripheral's */
};

/* Reads `conf` into `out`, the defaults where a field is not given. A
 * negative errno, with one line on alsa-lib's error channel, for a field it
 * does not know or a value it cannot take. */
int pcm_config_parse(snd_config_t* conf, struct pcm_config* out);

#ifdef __cplusplus
}
#endif

#endif
