#!/bin/sh
# SPDX-License-Identifier: MIT
# Records from pcm.orvane through a PulseAudio daemon of its own
# (session.sh): the daemon unpacked under ROOT (scripts/test unpacks it),
# its ALSA source on the device at RATE with PulseAudio's defaults, and
# parecord from it until OUT holds SECONDS.
#   pulseaudio-record.sh ROOT RATE OUT SECONDS
set -eu
root=$1 rate=$2 out=$3 seconds=$4
if [ ! -x "$root/usr/bin/pulseaudio" ]; then
    echo "pulseaudio-record.sh: no PulseAudio under $root: scripts/test unpacks it there" >&2
    exit 1
fi
modules=$(echo "$root"/usr/lib/pulse-*/modules)
core=$(dirname "$(echo "$root"/usr/lib/*/pulseaudio/libpulsecore-*.so)")
. "$(dirname "$0")/session.sh"
trap session_end EXIT
session_begin
socket="$session_work/native"
LD_LIBRARY_PATH="$core:$modules" "$root/usr/bin/pulseaudio" -n --daemonize=no \
    --exit-idle-time=-1 --disable-shm=yes --dl-search-path="$modules" \
    -L "module-native-protocol-unix socket=$socket auth-anonymous=1" \
    -L "module-alsa-source device=orvane rate=$rate format=s32le channels=1 source_name=orvane" \
    > "$session_work/pulseaudio.log" 2>&1 &
session_track $!
within '[ -S "$socket" ]'
parecord --server="unix:$socket" -d orvane --rate "$rate" --format s32le --channels 1 \
    --file-format=wav "$out" > "$session_work/parecord.log" 2>&1 &
rec=$!
session_track $rec
recorded "$out" "$rate" "$seconds"
kill -INT "$rec"
wait "$rec" || true
session_done $rec
