# SPDX-License-Identifier: MIT
# Sourced: a PipeWire daemon and a WirePlumber of their own (a private
# runtime folder, under the D-Bus session the caller started), with
# PipeWire's default settings but for the graph's rate, which is the node's:
# nothing is resampled.
#   pipewire_start SNIPPET RATE [LOG]   starts them, with the snippet that
#                                       defines the orvane node (its rate
#                                       made RATE), and waits
#                                       for the node; with LOG, the daemon's
#                                       log of the ALSA node's timing goes
#                                       there
#   pipewire_stop                       stops them and what was started
#                                       with pipewire_track PID (until
#                                       pipewire_done PID says it ended)
#   within CONDITION [SECONDS]          waits for a shell condition, up to
#                                       30 s or the seconds given
# $pipewire_work is a folder of the session's own, removed at the stop
# unless ORVANE_KEEP_LOGS is set.
pipewire_work= pipewire_pids=

pipewire_track() { pipewire_pids="$1 $pipewire_pids"; }
pipewire_done() { pipewire_pids=$(echo " $pipewire_pids " | sed "s/ $1 / /"); }

pipewire_stop() {
    for pid in $pipewire_pids; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    pipewire_pids=
    [ -z "$pipewire_work" ] || [ -n "${ORVANE_KEEP_LOGS:-}" ] || rm -rf "$pipewire_work"
}

within() {
    n=0
    until eval "$1"; do
        n=$((n + 1))
        if [ "$n" -gt $((${2:-30} * 10)) ]; then
            echo "gave up waiting for: $1" >&2
            cat "$pipewire_work"/*.log >&2
            exit 1
        fi
        sleep 0.1
    done
}

pipewire_start() {
    pipewire_work=$(mktemp -d)
    mkdir -p "$pipewire_work/run" "$pipewire_work/conf/pipewire.conf.d"
    chmod 700 "$pipewire_work/run"
    cp /usr/share/pipewire/*.conf "$pipewire_work/conf/"
    # The node at the graph's rate (the snippet says 16000).
    sed "s/audio.rate *= *[0-9]*/audio.rate = $2/" "$1" > "$pipewire_work/conf/pipewire.conf.d/50-orvane.conf"
    printf 'context.properties = {\n    default.clock.rate = %s\n    default.clock.allowed-rates = [ %s ]\n}\n' \
        "$2" "$2" > "$pipewire_work/conf/pipewire.conf.d/90-rate.conf"
    export XDG_RUNTIME_DIR="$pipewire_work/run" PIPEWIRE_CONFIG_DIR="$pipewire_work/conf"
    if [ -n "${3:-}" ]; then
        PIPEWIRE_DEBUG="2,spa.alsa:4" pipewire > "$3" 2>&1 &
    else
        pipewire > "$pipewire_work/pipewire.log" 2>&1 &
    fi
    pipewire_track $!
    within '[ -S "$XDG_RUNTIME_DIR/pipewire-0" ]'
    wireplumber > "$pipewire_work/wireplumber.log" 2>&1 &
    pipewire_track $!
    within 'pw-cli ls Node 2>/dev/null | grep -q "node.name = \"orvane\""'
}
