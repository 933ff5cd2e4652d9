#!/bin/sh
# SPDX-License-Identifier: MIT
# A fault on one board's network, made with nftables in the board's own
# namespace once the server records (the file OUT/recording exists; none
# if the run stops first, OUT/stop):
#   rtp-fault.sh OUT loss PERCENT        each packet the board sends is
#                                        lost at a chance of PERCENT %
#   rtp-fault.sh OUT partition AFTER SECONDS
#                                        AFTER seconds on, nothing the board
#                                        sends arrives for SECONDS
set -eu
out=$1 kind=$2
until [ -e "$out/recording" ]; do
    [ -e "$out/stop" ] && exit 0
    sleep 0.1
done
drop() {
    nft add table inet orvane-fault
    nft add chain inet orvane-fault out '{ type filter hook output priority 0; }'
    nft add rule inet orvane-fault out meta l4proto udp "$@" drop
}
case $kind in
loss) drop numgen random mod 100 lt "$3" ;;
partition)
    sleep "$3"
    drop
    sleep "$4"
    nft delete table inet orvane-fault
    ;;
*)
    echo "rtp-fault.sh: no fault $kind" >&2
    exit 2
    ;;
esac
