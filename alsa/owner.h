/* SPDX-License-Identifier: MIT */
/* The library's one instance in the process, shared by every PCM: the
 * first open binds it to a device and line and starts capture; later opens
 * with the same device and line share it; when the last PCM closes,
 * capture stops, the bus goes quiet and the node is free for another
 * process. One process at a time captures from a node: the library's lock
 * on it says so. */
#ifndef ORVANE_OWNER_H
#define ORVANE_OWNER_H

#include "pcm_config.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A new PCM of configuration `c`: capture runs from its device and line,
 * and the PCM has a wake-up slot. The slot, or a negative errno with one
 * line on alsa-lib's error channel saying what to check. */
int owner_open(const struct pcm_config* c);

/* The PCM of `slot` closed; the last one stops capture. */
void owner_close(unsigned slot);

/* Whether this process is a child forked from the one that captures: its
 * PCMs are the parent's, and it has no capture thread. */
int owner_forked(void);

#ifdef __cplusplus
}
#endif

#endif
