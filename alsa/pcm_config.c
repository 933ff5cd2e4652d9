/* SPDX-License-Identifier: MIT */
#include "pcm_config.h"

#include <errno.h>
#include <limits.h>
#include <string.h>

/* Fills in the defaults, then walks the children of `conf` once and lets each recognised field
   overwrite its default; the first bad field ends the walk, so after an error `out` may be partly
   updated. */
int pcm_config_parse(snd_config_t* conf, struct pcm_config* out) {
    out->device = "/dev/spidev0.0";
    out->cs_gpio = 25;
    out->rate = 16000;
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, conf) {
        snd_config_t* n = snd_config_iterator_entry(i);
        const char* id;
        if (snd_config_get_id(n, &id) < 0) continue;
        /* Every PCM definition carries `type`, so without this skip `type orvane` itself would be
           refused below as an unknown field. */
        if (strcmp(id, "comment") == 0 || strcmp(id, "type") == 0 || strcmp(id, "hint") == 0) {
            continue;
        }
        long value = 0;
        if (strcmp(id, "device") == 0) {
            if (snd_config_get_string(n, &out->device) < 0) {
                SNDERR("orvane: device must be a string (a spidev node)");
                return -EINVAL;
            }
        } else if (strcmp(id, "cs_gpio") == 0) {
            if (snd_config_get_integer(n, &value) < 0 || value < 0 || value > INT_MAX) {
                SNDERR("orvane: cs_gpio must be a GPIO line number");
                return -EINVAL;
            }
            out->cs_gpio = (int)value;
        } else if (strcmp(id, "rate") == 0) {
            /* At four to one, these bounds allow 1 to 400000 Hz at the peripheral; the default
               16000 means 4000 there. */
            if (snd_config_get_integer(n, &value) < 0 || value < 4 || value > 1600000) {
                SNDERR("orvane: rate must be the rate delivered, four times the peripheral's");
                return -EINVAL;
            }
            out->rate = (unsigned)value;
        } else {
            SNDERR("orvane: unknown field %s", id);
            return -EINVAL;
        }
    }
    return 0;
}
