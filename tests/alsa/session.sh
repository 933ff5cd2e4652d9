# SPDX-License-Identifier: MIT
# Sourced: what a sound server of a test's own needs around it.
#   session_begin            a folder of the session's own ($session_work),
#                            with a private runtime folder for XDG_RUNTIME_DIR
#                            and a home; removed at session_end unless
#                            ORVANE_KEEP_LOGS is set
#   session_track PID        a process session_end stops ...
#   session_done PID         ... unless it ended before
#   session_end              stops them and removes the folder
#   within CONDITION [SECONDS]
#                            waits for a shell condition, up to 30 s or the
#                            seconds given; fails with the session's logs
#   recorded FILE RATE SECONDS
#                            waits until a mono 32-bit WAV holds SECONDS at
#                            RATE (SECONDS + 30 s at most)
session_work= session_pids=

session_begin() {
    session_work=$(mktemp -d)
    mkdir -p "$session_work/run" "$session_work/home"
    chmod 700 "$session_work/run"
    export XDG_RUNTIME_DIR="$session_work/run" HOME="$session_work/home"
}

session_track() { session_pids="$1 $session_pids"; }
session_done() { session_pids=$(echo " $session_pids " | sed "s/ $1 / /"); }

session_end() {
    for pid in $session_pids; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    session_pids=
    [ -z "$session_work" ] || [ -n "${ORVANE_KEEP_LOGS:-}" ] || rm -rf "$session_work"
}

within() {
    n=0
    until eval "$1"; do
        n=$((n + 1))
        if [ "$n" -gt $((${2:-30} * 10)) ]; then
            echo "gave up waiting for: $1" >&2
            cat "$session_work"/*.log >&2
            exit 1
        fi
        sleep 0.1
    done
}

recorded() {
    within '[ "$(stat -c %s "'"$1"'" 2>/dev/null || echo 0)" -ge '$((44 + $3 * $2 * 4))' ]' \
        $(($3 + 30))
}
