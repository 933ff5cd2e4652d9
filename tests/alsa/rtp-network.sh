#!/bin/sh
# SPDX-License-Identifier: MIT
# Boards and a server on one network of the test's own: network namespaces
# on one bridge, addresses only inside them. Each board runs the simulated
# board with its own input (the peripheral's, at a quarter of RATE), and a
# PipeWire of its own over it that sends the orvane node as an RTP stream
# (rtp-board.sh); the server records every board's stream to
# OUT/orvane-board-K.wav (rtp-server.sh) while each board's simulator keeps
# what its peripheral sent in OUT/orvane-board-K-sent.wav. Run as root.
# ALSA_CONFIG_PATH, when set, reaches the boards' PipeWire.
#   rtp-network.sh SIM RATE SECONDS OUT NODE_SNIPPET BOARD_SNIPPET SERVER_SNIPPET INPUT...
set -eu
sim=$1 rate=$2 seconds=$3 out=$4 node=$5 board=$6 server=$7
shift 7
here=$(cd "$(dirname "$0")" && pwd)
tag=orvane-rtp-$$
hub=$tag-server
boards=
end() {
    touch "$out/stop"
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
    ip link add eth0 netns "$ns" type veth peer name "port$k" netns "$hub"
    ip -n "$hub" link set "port$k" master br0 up
    ip -n "$ns" link set lo up
    ip -n "$ns" link set eth0 up
    ip -n "$ns" addr add "10.200.0.$((10 + k))/24" dev eth0
    ip -n "$ns" route add 224.0.0.0/4 dev eth0
    ip netns exec "$ns" "$sim" --rate $((rate / 4)) --input "$input" \
        --record-sent "$out/$name-sent.wav" -- \
        dbus-run-session -- sh "$here/rtp-board.sh" "$node" "$board" "$name" \
        "10.200.0.$((10 + k))" $((46000 + k)) "$rate" "$out/stop" > "$out/$name.log" 2>&1 &
    names="$names $name"
done
# shellcheck disable=SC2086
ip netns exec "$hub" dbus-run-session -- sh "$here/rtp-server.sh" "$server" "$rate" "$seconds" \
    "$out" br0 $names
