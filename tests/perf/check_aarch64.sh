#!/bin/sh
# SPDX-License-Identifier: MIT
# On aarch64: the signal chain costs at most 30 instructions per input
# sample on frames of 160 and 1000 samples in every optimised build type,
# and at most 16 on 1000-sample frames in Release (counted under qemu); and
# the library's filter loop is NEON code.
#   check_aarch64.sh CHAIN_COUNT BUILD_TYPE LIBRARY OBJDUMP
set -eu
here=$(cd "$(dirname "$0")" && pwd)
program=$1
build_type=$2
library=$3
objdump=$4
status=0
for samples in 40 160 1000; do
    count=$("$here/../../scripts/count-aarch64" "$program" "$samples" 10)
    limit=""
    [ "$samples" -ge 160 ] && limit=30
    [ "$samples" -eq 1000 ] && [ "$build_type" = Release ] && limit=16
    echo "$build_type, $samples-sample frames: $count instructions per input sample${limit:+ (at most $limit)}"
    if [ -n "$limit" ] && awk -v c="$count" -v l="$limit" 'BEGIN { exit !(c > l) }'; then
        echo "  above its target" >&2
        status=1
    fi
done
# The filter's loop: vector min and max on four lanes of 32 bits.
neon=$("$objdump" -d --no-show-raw-insn -C "$library" |
    awk '/^[0-9a-f]+ <.*(filter_frame|SpikeFilter::filterVoice).*>:$/ { in_filter = 1; next }
         /^[0-9a-f]+ <.*>:$/ { in_filter = 0 }
         in_filter && /\t(smin|smax)\tv[0-9]+\.4s/ { n++ }
         END { print n + 0 }')
echo "NEON min/max instructions in the filter loop: $neon"
[ "$neon" -ge 8 ] || { echo "  the filter loop is not NEON code" >&2; status=1; }
exit $status
