#!/bin/sh
# SPDX-License-Identifier: MIT
# The library's ABI against the 1.0.0 baseline kept in tests/abi (made with
# abi-dumper from a build with debug information): abi-compliance-checker
# finds no binary or source incompatibility.
#   check_abi.sh LIBRARY HEADERS_DIR BASELINE WORK_DIR
set -eu
library=$1
headers=$2
baseline=$3
work=$4
rm -rf "$work"
mkdir -p "$work"
abi-dumper "$library" -o "$work/current.dump" -lver current -public-headers "$headers" >/dev/null
if ! abi-compliance-checker -l orvane -old "$baseline" -new "$work/current.dump" \
    -report-path "$work/report.html" >"$work/result.txt" 2>&1; then
    cat "$work/result.txt" >&2
    echo "the ABI changed incompatibly since 1.0.0: see $work/report.html" >&2
    exit 1
fi
grep "compatibility problems" "$work/result.txt"
