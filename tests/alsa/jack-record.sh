#!/bin/sh
# SPDX-License-Identifier: MIT
# Records from pcm.orvane through a JACK server of its own (jack-daemon.sh)
# at RATE with PERIOD frames a period (and PERIODS to a buffer, default 3):
# jack_rec from its capture port for SECONDS into OUT. Fails when the
# device overran.
#   jack-record.sh RATE PERIOD OUT SECONDS [PERIODS]
set -eu
rate=$1 period=$2 out=$3 seconds=$4 periods=${5:-3}
. "$(dirname "$0")/jack-daemon.sh"
trap jackd_stop EXIT
jackd_start "$rate" "$period" "$periods"
jack_rec -f "$out" -d "$seconds" -b 32 system:capture_1 >/dev/null
if jackd_overran; then
    echo "jack-record.sh: the device overran under jackd" >&2
    exit 1
fi
