#!/bin/sh
# SPDX-License-Identifier: MIT
# One board of the network test: its PipeWire daemon and WirePlumber (a
# session of its own, under the D-Bus session the caller started) with the
# orvane node's snippet and the board's RTP snippet, the board's name,
# address and port put in; runs until the file STOP exists.
#   rtp-board.sh NODE_SNIPPET RTP_SNIPPET NAME ADDRESS PORT RATE STOP
set -eu
node=$1 rtp=$2 name=$3 address=$4 port=$5 rate=$6 stop=$7
here=$(dirname "$0")
. "$here/session.sh"
. "$here/pipewire-daemon.sh"
trap session_end EXIT
session_begin
# When the peripheral began sampling, on the monotonic clock, for the
# latency to the server's file.
echo "${ORVANE_SIM_SAMPLING_START_NS:-}" > "$(dirname "$stop")/$name-sampling"
sed "s/audio.rate *= *[0-9]*/audio.rate = $rate/" "$node" > "$session_work/orvane.conf"
sed -e "s/sess.name *= *\"[^\"]*\"/sess.name = \"$name\"/" \
    -e "s/source.ip *= *\"[^\"]*\"/source.ip = \"$address\"/" \
    -e "s/destination.port *= *[0-9]*/destination.port = $port/" \
    -e "s/audio.rate *= *[0-9]*/audio.rate = $rate/" "$rtp" > "$session_work/rtp.conf"
pipewire_run "$rate" "$session_work/orvane.conf" "$session_work/rtp.conf"
within 'pw-link -l 2>/dev/null | grep -q "|-> orvane-rtp:"'
until [ -e "$stop" ]; do sleep 0.1; done
