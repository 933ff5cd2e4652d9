# SPDX-License-Identifier: MIT
# Sourced: a JACK server of the caller's own on pcm.orvane, as a JACK user
# would start it, which asks no session bus for the device.
#   jackd_start RATE PERIOD [PERIODS]
#                             jackd at RATE with PERIOD frames a period, and
#                             PERIODS of them to a buffer (default 3, as
#                             JACK users often ask); returns once its
#                             capture port is there, fails with jackd's log
#                             if it is not
#   jackd_overran             true when jackd's ALSA driver told an overrun
#                             of the device (a client late in the graph,
#                             "JackEngine::XRun", is not the device's)
#   jackd_stop                stops it
jackd_pid= jackd_log=

jackd_start() {
    periods=${3:-3}
    export JACK_DEFAULT_SERVER="orvane-test-$$" JACK_NO_AUDIO_RESERVATION=1
    jackd_log=$(mktemp)
    jackd --no-realtime ${ORVANE_JACKD_SYNC:+-S} -d alsa -C orvane -r "$1" -p "$2" -n "$periods" -i 1 \
        >"$jackd_log" 2>&1 &
    jackd_pid=$!
    for _ in $(seq 100); do
        if jack_lsp 2>/dev/null | grep -qx system:capture_1; then return 0; fi
        kill -0 "$jackd_pid" 2>/dev/null || break
        sleep 0.1
    done
    echo "jackd did not start:" >&2
    cat "$jackd_log" >&2
    return 1
}

jackd_overran() { grep 'xrun of at least' "$jackd_log" >&2; }

jackd_stop() {
    [ -z "$jackd_pid" ] || { kill "$jackd_pid" 2>/dev/null || true; wait "$jackd_pid" 2>/dev/null || true; }
    [ -z "$jackd_log" ] || rm -f "$jackd_log"
    jackd_pid= jackd_log=
}
