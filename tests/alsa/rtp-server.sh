#!/bin/sh
# SPDX-License-Identifier: MIT
# The server of the network test: its PipeWire daemon and WirePlumber with
# the server's RTP snippet; records each board's source node, as soon as
# it appears, to OUT/NAME.wav until the file holds SECONDS at RATE (the
# file OUT/recording exists once every recorder has started); then
# prints the bytes a second INTERFACE received and the processor share
# the daemon took while they recorded.
#   rtp-server.sh SNIPPET RATE SECONDS OUT INTERFACE NAME...
set -eu
snippet=$1 rate=$2 seconds=$3 out=$4 interface=$5
shift 5
here=$(dirname "$0")
. "$here/session.sh"
. "$here/pipewire-daemon.sh"
trap session_end EXIT
session_begin
pipewire_run "$rate" "$snippet"
daemon=$pipewire_pid
for name in "$@"; do
    within 'pw-cli ls Node 2>/dev/null | grep -q "node.name = \"'"$name"'\""' 60
    pw-record --target "$name" --rate "$rate" --channels 1 --format s32 "$out/$name.wav" \
        > "$session_work/record-$name.log" 2>&1 &
    session_track $!
    recorders="$! ${recorders:-}"
done
touch "$out/recording"
ticks() { awk '{ print $14 + $15 }' "/proc/$daemon/stat"; }
bytes=$(cat "/sys/class/net/$interface/statistics/rx_bytes")
cpu=$(ticks)
start=$(date +%s.%N)
for name in "$@"; do recorded "$out/$name.wav" "$rate" "$seconds"; done
pw-link -l > "$session_work/links.txt" 2>&1 || true
pw-cli ls Node > "$session_work/nodes.txt" 2>&1 || true
awk -v b0="$bytes" -v b1="$(cat "/sys/class/net/$interface/statistics/rx_bytes")" \
    -v c0="$cpu" -v c1="$(ticks)" -v hz="$(getconf CLK_TCK)" -v t0="$start" -v t1="$(date +%s.%N)" \
    'BEGIN { printf "server: %.0f bytes/s received, daemon %.1f %% of a processor\n",
             (b1 - b0) / (t1 - t0), 100 * (c1 - c0) / hz / (t1 - t0) }'
# Each file's header made whole.
for pid in $recorders; do
    kill -INT "$pid"
    wait "$pid" || true
    session_done "$pid"
done
