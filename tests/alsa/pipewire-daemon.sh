# SPDX-License-Identifier: MIT
# Sourced: a PipeWire daemon and a WirePlumber of their own (session.sh,
# under the D-Bus session the caller started), with PipeWire's default
# settings but for the graph's rate, which is the node's: nothing is
# resampled.
#   pipewire_start SNIPPET RATE [LOG]   begins the session and starts them,
#                                       with the snippet that defines the
#                                       orvane node (its rate made RATE),
#                                       and waits for the node; with LOG,
#                                       the daemon's log of the ALSA node's
#                                       timing goes there
# Source session.sh first; session_end stops them.

pipewire_start() {
    session_begin
    conf="$session_work/conf"
    mkdir -p "$conf/pipewire.conf.d"
    cp /usr/share/pipewire/*.conf "$conf/"
    # The node at the graph's rate (the snippet says 16000).
    sed "s/audio.rate *= *[0-9]*/audio.rate = $2/" "$1" > "$conf/pipewire.conf.d/50-orvane.conf"
    printf 'context.properties = {\n    default.clock.rate = %s\n    default.clock.allowed-rates = [ %s ]\n}\n' \
        "$2" "$2" > "$conf/pipewire.conf.d/90-rate.conf"
    export PIPEWIRE_CONFIG_DIR="$conf"
    if [ -n "${3:-}" ]; then
        PIPEWIRE_DEBUG="2,spa.alsa:4" pipewire > "$3" 2>&1 &
    else
        pipewire > "$session_work/pipewire.log" 2>&1 &
    fi
    session_track $!
    within '[ -S "$XDG_RUNTIME_DIR/pipewire-0" ]'
    wireplumber > "$session_work/wireplumber.log" 2>&1 &
    session_track $!
    within 'pw-cli ls Node 2>/dev/null | grep -q "node.name = \"orvane\""'
}
