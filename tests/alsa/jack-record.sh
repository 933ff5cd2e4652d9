#!/bin/sh
# SPDX-License-Identifier: MIT
# Records from pcm.orvane through a JACK server of its own, as a JACK user
# would: jackd on the ALSA device at RATE with PERIOD frames a period (a
# buffer of at least 4000 frames, the least the device takes), then jack_rec
# from its capture port for SECONDS into OUT.
#   jack-record.sh RATE PERIOD OUT SECONDS
set -eu
rate=$1 period=$2 out=$3 seconds=$4
periods=$(( (4000 + period - 1) / period ))
[ "$periods" -ge 2 ] || periods=2
# A server of this run's own, which asks no session bus for the device.
export JACK_DEFAULT_SERVER="orvane-test-$$" JACK_NO_AUDIO_RESERVATION=1
log=$(mktemp)
jackd --no-realtime ${ORVANE_JACKD_SYNC:+-S} -d alsa -C orvane -r "$rate" -p "$period" -n "$periods" -i 1 >"$log" 2>&1 &
server=$!
stop() {
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
}
trap 'stop; rm -f "$log"' EXIT
up=0
for _ in $(seq 100); do
    if jack_lsp 2>/dev/null | grep -qx system:capture_1; then up=1; break; fi
    kill -0 "$server" 2>/dev/null || break
    sleep 0.1
done
if [ "$up" = 0 ]; then
    echo "jack-record.sh: jackd did not start:" >&2
    cat "$log" >&2
    exit 1
fi
jack_rec -f "$out" -d "$seconds" -b 32 system:capture_1 >/dev/null
# jackd's ALSA driver tells an overrun of the device ("xrun of at least ...
# msecs"); a client late in the graph (JackEngine::XRun) is not the device's.
if grep 'xrun of at least' "$log" >&2; then
    echo "jack-record.sh: the device overran under jackd" >&2
    exit 1
fi
