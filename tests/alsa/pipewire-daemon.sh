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
#   pipewire_run RATE SNIPPET...        the same with any snippets (the
#                                       daemon's process: $pipewire_pid)
# Source session.sh first; session_end stops them.

pipewire_start() {
    session_begin
    # The node at the graph's rate (the snippet says 16000).
    mkdir -p "$session_work/snippets"
    sed "s/audio.rate *= *[0-9]*/audio.rate = $2/" "$1" > "$session_work/snippets/50-orvane.conf"
    PW_LOG=${3:-} pipewire_run "$2" "$session_work/snippets/50-orvane.conf"
    within 'pw-cli ls Node 2>/dev/null | grep -q "node.name = \"orvane\""'
}

# The daemon and WirePlumber with the snippets given, as they are, the
# graph at RATE; once the daemon listens. With PW_LOG, the daemon's log of
# the ALSA node's timing goes there. In a session begun (session_begin).
#   pipewire_run RATE SNIPPET...
pipewire_run() {
    conf="$session_work/conf"
    mkdir -p "$conf/pipewire.conf.d"
    cp /usr/share/pipewire/*.conf "$conf/"
    rate=$1
    shift
    n=50
    for snippet in "$@"; do
        cp "$snippet" "$conf/pipewire.conf.d/$n-$(basename "$snippet")"
        n=$((n + 1))
    done
    printf 'context.properties = {\n    default.clock.rate = %s\n    default.clock.allowed-rates = [ %s ]\n}\n' \
        "$rate" "$rate" > "$conf/pipewire.conf.d/90-rate.conf"
    export PIPEWIRE_CONFIG_DIR="$conf"
    if [ -n "${PW_LOG:-}" ]; then
        PIPEWIRE_DEBUG="2,spa.alsa:4" pipewire > "$PW_LOG" 2>&1 &
    else
        pipewire > "$session_work/pipewire.log" 2>&1 &
    fi
    pipewire_pid=$!
    session_track $!
    within '[ -S "$XDG_RUNTIME_DIR/pipewire-0" ]'
    wireplumber > "$session_work/wireplumber.log" 2>&1 &
    session_track $!
}
