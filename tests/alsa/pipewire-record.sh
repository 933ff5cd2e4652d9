#!/bin/sh
# SPDX-License-Identifier: MIT
# Records from the orvane source node through a PipeWire daemon of its own
# (pipewire-daemon.sh). With JOIN_AT and JOIN_FOR, a second client (a
# low-latency one at 48 kHz, as a call would be) records from the node for
# JOIN_FOR seconds from JOIN_AT seconds into the recording. With LOG, the
# daemon's log of the ALSA node's timing goes there. With PW_START_AFTER,
# the recording begins that many seconds after the node appeared, when the
# node opens the device with whatever the peripheral held meanwhile.
#   pipewire-record.sh SNIPPET RATE OUT SECONDS [JOIN_AT JOIN_FOR [LOG]]
set -eu
snippet=$1 rate=$2 out=$3 seconds=$4 join_at=${5:-} join_for=${6:-} log=${7:-}
. "$(dirname "$0")/session.sh"
. "$(dirname "$0")/pipewire-daemon.sh"
trap session_end EXIT
pipewire_start "$snippet" "$rate" "$log"
sleep "${PW_START_AFTER:-0}"
pw-record --target orvane --rate "$rate" --channels 1 --format s32 "$out" \
    > "$session_work/pw-record.log" 2>&1 &
rec=$!
session_track $rec
if [ -n "$join_at" ]; then
    recorded "$out" "$rate" "$join_at"
    pw-record --target orvane --latency 256 --rate 48000 --channels 1 "$session_work/joined.wav" \
        > "$session_work/joined.log" 2>&1 &
    joined=$!
    session_track $joined
    recorded "$out" "$rate" $((join_at + join_for))
    kill -INT "$joined"
    wait "$joined" || true
    session_done $joined
fi
recorded "$out" "$rate" "$seconds"
kill -INT "$rec"
wait "$rec" || true
session_done $rec
