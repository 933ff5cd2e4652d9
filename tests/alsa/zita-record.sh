#!/bin/sh
# SPDX-License-Identifier: MIT
# Records from pcm.orvane as a JACK user does who bridges a second card into
# JACK: jackd on its own clock (the dummy driver) at RATE, zita-a2j on
# pcm.orvane with PERIOD frames a period and PERIODS of them, resampling
# between the two clocks; jack_rec from zita-a2j's port for SECONDS into
# OUT.
#   zita-record.sh RATE PERIOD PERIODS OUT SECONDS
set -eu
rate=$1 period=$2 periods=$3 out=$4 seconds=$5
export JACK_DEFAULT_SERVER="orvane-zita-$$" JACK_NO_AUDIO_RESERVATION=1
log=$(mktemp -d)
jackd --no-realtime -d dummy -r "$rate" -p "$period" > "$log/jackd.log" 2>&1 &
jackd=$!
zita=
stop() {
    [ -z "$zita" ] || kill "$zita" 2>/dev/null || true
    kill "$jackd" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$log"
}
trap stop EXIT
waited=0
until jack_lsp > /dev/null 2>&1; do
    waited=$((waited + 1))
    [ "$waited" -le 100 ] || { cat "$log/jackd.log" >&2; exit 1; }
    sleep 0.1
done
zita-a2j -j orvane -d orvane -r "$rate" -p "$period" -n "$periods" -c 1 > "$log/zita.log" 2>&1 &
zita=$!
waited=0
until jack_lsp 2>/dev/null | grep -qx orvane:capture_1; do
    waited=$((waited + 1))
    if [ "$waited" -gt 100 ] || ! kill -0 "$zita" 2>/dev/null; then
        echo "zita-a2j did not start:" >&2
        cat "$log/zita.log" >&2
        exit 1
    fi
    sleep 0.1
done
jack_rec -f "$out" -d "$seconds" -b 32 orvane:capture_1 > /dev/null
