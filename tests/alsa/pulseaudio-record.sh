#!/bin/sh
# SPDX-License-Identifier: MIT
# Records from pcm.orvane through a PulseAudio daemon of its own: the
# daemon unpacked under ROOT (scripts/test unpacks it), its ALSA source on
# the device at RATE with PulseAudio's defaults, and parecord from it until
# OUT holds SECONDS.
#   pulseaudio-record.sh ROOT RATE OUT SECONDS
set -eu
root=$1 rate=$2 out=$3 seconds=$4
if [ ! -x "$root/usr/bin/pulseaudio" ]; then
    echo "pulseaudio-record.sh: no PulseAudio under $root: scripts/test unpacks it there" >&2
    exit 1
fi
modules=$(echo "$root"/usr/lib/pulse-*/modules)
core=$(dirname "$(echo "$root"/usr/lib/*/pulseaudio/libpulsecore-*.so)")
work=$(mktemp -d)
daemon= rec=
finish() {
    for pid in $rec $daemon; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    [ -n "${ORVANE_KEEP_LOGS:-}" ] || rm -rf "$work"
}
trap finish EXIT
mkdir -p "$work/run" "$work/home"
chmod 700 "$work/run"
export XDG_RUNTIME_DIR="$work/run" HOME="$work/home"
socket="$work/native"

# Waits for a condition, up to the seconds given.
within() {
    n=0
    until eval "$1"; do
        n=$((n + 1))
        if [ "$n" -gt $(($2 * 10)) ]; then
            echo "pulseaudio-record.sh: gave up waiting for: $1" >&2
            cat "$work"/*.log >&2
            exit 1
        fi
        sleep 0.1
    done
}

LD_LIBRARY_PATH="$core:$modules" "$root/usr/bin/pulseaudio" -n --daemonize=no \
    --exit-idle-time=-1 --disable-shm=yes --dl-search-path="$modules" \
    -L "module-native-protocol-unix socket=$socket auth-anonymous=1" \
    -L "module-alsa-source device=orvane rate=$rate format=s32le channels=1 source_name=orvane" \
    > "$work/pulseaudio.log" 2>&1 &
daemon=$!
within '[ -S "$socket" ]' 30
parecord --server="unix:$socket" -d orvane --rate "$rate" --format s32le --channels 1 \
    --file-format=wav "$out" > "$work/parecord.log" 2>&1 &
rec=$!
within '[ "$(stat -c %s "$out" 2>/dev/null || echo 0)" -ge '$((44 + seconds * rate * 4))' ]' \
    $((seconds + 30))
kill -INT "$rec"
wait "$rec" || true
rec=
