#!/bin/sh
# SPDX-License-Identifier: MIT
# The library's ABI against the 1.0.0 baseline kept in tests/abi (made with
# abi-dumper from a build with debug information): abi-compliance-checker
# -strict finds no binary or source incompatibility, not even a warning.
# The result codes are returned as int, so the checker never looks at their
# enum: their names and values, as the library's debug information has
# them, are compared with the 1.0.0 list beside the baseline.
#   check_abi.sh LIBRARY HEADERS_DIR BASELINE WORK_DIR
set -eu
library=$1
headers=$2
baseline=$3
work=$4
rm -rf "$work"
mkdir -p "$work"
abi-dumper "$library" -o "$work/current.dump" -lver current -public-headers "$headers" >/dev/null
abi-dumper "$library" -o "$work/all-types.dump" -lver current -public-headers "$headers" \
    -all-types >/dev/null
perl -e 'our $VAR1; do $ARGV[0] or die "cannot read $ARGV[0]\n";
    for my $t (values %{$VAR1->{TypeInfo}}) {
        next unless ($t->{Name} // "") eq "enum orvane_result";
        print "$_->{name} $_->{value}\n" for sort { $a->{value} <=> $b->{value} } values %{$t->{Memb}};
        exit 0;
    }
    die "no enum orvane_result in the debug information\n";' "$work/all-types.dump" > "$work/result-codes.txt"
if ! diff -u "$(dirname "$baseline")/result-codes-1.0.0.txt" "$work/result-codes.txt" >&2; then
    echo "the result codes changed since 1.0.0: callers compiled against it return other numbers" >&2
    exit 1
fi
if ! abi-compliance-checker -strict -l orvane -old "$baseline" -new "$work/current.dump" \
    -report-path "$work/report.html" >"$work/result.txt" 2>&1; then
    cat "$work/result.txt" >&2
    echo "the ABI changed incompatibly since 1.0.0: see $work/report.html" >&2
    exit 1
fi
grep "compatibility problems" "$work/result.txt"
