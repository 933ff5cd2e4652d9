#!/bin/sh
# SPDX-License-Identifier: MIT
# Records from the orvane source node through a PipeWire daemon and a
# WirePlumber of its own (a private runtime folder, under the D-Bus session
# the caller started), with PipeWire's default settings but for the graph's
# rate, which is the node's: nothing is resampled. With JOIN_AT and
# JOIN_FOR, a second client (a low-latency one at 48 kHz, as a call would
# be) records from the node for JOIN_FOR seconds from JOIN_AT seconds into
# the recording. With LOG, the daemon's log of the ALSA node's timing goes
# there.
#   pipewire-record.sh SNIPPET RATE OUT SECONDS [JOIN_AT JOIN_FOR [LOG]]
set -eu
snippet=$1 rate=$2 out=$3 seconds=$4 join_at=${5:-} join_for=${6:-} log=${7:-}
work=$(mktemp -d)
pw= wp= rec= joined=
finish() {
    for pid in $joined $rec $wp $pw; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    [ -n "${ORVANE_KEEP_LOGS:-}" ] || rm -rf "$work"
}
trap finish EXIT
mkdir -p "$work/run" "$work/conf/pipewire.conf.d"
chmod 700 "$work/run"
cp /usr/share/pipewire/*.conf "$work/conf/"
cp "$snippet" "$work/conf/pipewire.conf.d/50-orvane.conf"
printf 'context.properties = {\n    default.clock.rate = %s\n    default.clock.allowed-rates = [ %s ]\n}\n' \
    "$rate" "$rate" > "$work/conf/pipewire.conf.d/90-rate.conf"
export XDG_RUNTIME_DIR="$work/run" PIPEWIRE_CONFIG_DIR="$work/conf"

# Waits for a condition, up to 30 s or the seconds given.
within() {
    n=0
    until eval "$1"; do
        n=$((n + 1))
        if [ "$n" -gt $((${2:-30} * 10)) ]; then
            echo "pipewire-record.sh: gave up waiting for: $1" >&2
            cat "$work"/*.log >&2
            exit 1
        fi
        sleep 0.1
    done
}

if [ -n "$log" ]; then
    PIPEWIRE_DEBUG="2,spa.alsa:4" pipewire > "$log" 2>&1 &
else
    pipewire > "$work/pipewire.log" 2>&1 &
fi
pw=$!
within '[ -S "$XDG_RUNTIME_DIR/pipewire-0" ]'
wireplumber > "$work/wireplumber.log" 2>&1 &
wp=$!
within 'pw-cli ls Node 2>/dev/null | grep -q "node.name = \"orvane\""'
pw-record --target orvane --rate "$rate" --channels 1 --format s32 "$out" \
    > "$work/pw-record.log" 2>&1 &
rec=$!
# Waits until the recording holds SECONDS seconds.
recorded() {
    bytes=$((44 + $1 * rate * 4))
    within '[ "$(stat -c %s "$out" 2>/dev/null || echo 0)" -ge '$bytes' ]' $(($1 + 30))
}
if [ -n "$join_at" ]; then
    recorded "$join_at"
    pw-record --target orvane --latency 256 --rate 48000 --channels 1 "$work/joined.wav" \
        > "$work/joined.log" 2>&1 &
    joined=$!
    recorded $((join_at + join_for))
    kill -INT "$joined"
    wait "$joined" || true
    joined=
fi
recorded "$seconds"
kill -INT "$rec"
wait "$rec" || true
rec=
