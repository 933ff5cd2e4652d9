#!/bin/sh
# SPDX-License-Identifier: MIT
# Boards and a server on one network of the test's own: network namespaces
# on one bridge, addresses only inside them. Each board runs the simulated
# board with its own input (the peripheral's, at a quarter of RATE), and a
# PipeWire of its own over it that sends the orvane node as an RTP stream
# (rtp-board.sh); the server records every board's stream to
# OUT/orvane-board-K.wav (rtp-server.sh) while each board's simulator keeps
# what its peripheral sent in OUT/orvane-board-K-sent.wav. Run as root.
# ALSA_CONFIG_PATH, when set, reaches the boards' PipeWire. RTP_FAULT, when
# set, is the fault made on the first board's network once the server
# records: rtp-fault.sh's words after OUT ("loss 1", "partition 3 5").
# RTP_DELAY, when set, takes the first board's packets to the bridge over a
# wire of VDE's that delays each of them, in order, by that many
# milliseconds (wirefilter's "20+10": 10 to 30 ms, uniformly).
#   rtp-network.sh SIM RATE SECONDS OUT NODE_SNIPPET BOARD_SNIPPET SERVER_SNIPPET INPUT...
set -eu
sim=$1 rate=$2 seconds=$3 out=$4 node=$5 board=$6 server=$7
shift 7
here=$(cd "$(dirname "$0")" && pwd)
tag=orvane-rtp-$$
hub=$tag-server
boards=
vde=$out/vde
end() {
    touch "$out/stop"
    for pidfile in "$vde"/*.pid; do
        kill "$(cat "$pidfile" 2>/dev/null)" 2>/dev/null || true
    done
    wait
    for ns in $hub $boards; do ip netns del "$ns" 2>/dev/null || true; done
}
trap end EXIT
ip netns add "$hub"
ip -n "$hub" link set lo up
ip -n "$hub" link add br0 type bridge
ip -n "$hub" link set br0 up
ip -n "$hub" addr add 10.200.0.1/24 dev br0
ip -n "$hub" route add 224.0.0.0/4 dev br0
k=0 names=
for input in "$@"; do
    k=$((k + 1))
    ns=$tag-board-$k name=orvane-board-$k
    ip netns add "$ns"
    boards="$boards $ns"
    if [ "$k" = 1 ] && [ -n "${RTP_DELAY:-}" ]; then
        mkdir -p "$vde"
        vde_switch -s "$vde/board" -d -p "$vde/board.pid"
        vde_switch -s "$vde/hub" -d -p "$vde/hub.pid"
        wirefilter -v "$vde/board:$vde/hub" -d "$RTP_DELAY" --daemon --pidfile "$vde/wire.pid"
        ip netns exec "$ns" vde_plug2tap -s "$vde/board" -d -P "$vde/board-tap.pid" eth0
        ip netns exec "$hub" vde_plug2tap -s "$vde/hub" -d -P "$vde/hub-tap.pid" "port$k"
        n=0
        until ip -n "$ns" link show eth0 >/dev/null 2>&1 &&
            ip -n "$hub" link show "port$k" >/dev/null 2>&1; do
            n=$((n + 1))
            [ "$n" -gt 100 ] && echo "rtp-network.sh: no VDE wire" >&2 && exit 1
            sleep 0.1
        done
    else
        ip link add eth0 netns "$ns" type veth peer name "port$k" netns "$hub"
    fi
    ip -n "$hub" link set "port$k" master br0 up
    ip -n "$ns" link set lo up
    ip -n "$ns" link set eth0 up
    ip -n "$ns" addr add "10.200.0.$((10 + k))/24" dev eth0
    ip -n "$ns" route add 224.0.0.0/4 dev eth0
    if [ "$k" = 1 ] && [ -n "${RTP_DELAY:-}" ]; then
        # The delay there and back, as the wire makes it.
        ip netns exec "$ns" ping -c 5 -i 0.2 -q 10.200.0.1 | sed -n 's/^rtt /wire: rtt /p'
    fi
    ip netns exec "$ns" "$sim" --rate $((rate / 4)) --input "$input" \
        --record-sent "$out/$name-sent.wav" -- \
        dbus-run-session -- sh "$here/rtp-board.sh" "$node" "$board" "$name" \
        "10.200.0.$((10 + k))" $((46000 + k)) "$rate" "$out/stop" > "$out/$name.log" 2>&1 &
    names="$names $name"
done
if [ -n "${RTP_FAULT:-}" ]; then
    # shellcheck disable=SC2086
    ip netns exec "$tag-board-1" sh "$here/rtp-fault.sh" "$out" $RTP_FAULT &
fi
# shellcheck disable=SC2086
ip netns exec "$hub" dbus-run-session -- sh "$here/rtp-server.sh" "$server" "$rate" "$seconds" \
    "$out" br0 $names
