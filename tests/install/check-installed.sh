#!/bin/sh
# Builds the C consumer against an installed tree, once through pkg-config
# and once through find_package(orvane), and runs both.
#   check-installed.sh PREFIX LIBDIR WORKDIR
set -eu
prefix=$1
libdir=$2
work=$3
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$work"
mkdir -p "$work"

export PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig"
cc -std=c99 -Wall -Wextra -Wpedantic -Werror "$here/consumer.c" -o "$work/consumer-pc" \
    $(pkg-config --cflags --libs orvane)
LD_LIBRARY_PATH="$prefix/$libdir" "$work/consumer-pc"

cmake -S "$here/cmake-consumer" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake" >/dev/null
LD_LIBRARY_PATH="$prefix/$libdir" "$work/cmake/consumer"

# The tools' manual pages, when the tools were built, render without warnings.
for page in orvane-record orvane-sim; do
    file="$prefix/share/man/man1/$page.1"
    [ -e "$prefix/bin/$page" ] || continue
    [ -f "$file" ] || { echo "missing manual page $file" >&2; exit 1; }
    if command -v man >/dev/null 2>&1; then
        warnings=$(man --warnings -l "$file" 2>&1 >/dev/null)
        [ -z "$warnings" ] || { echo "$file: $warnings" >&2; exit 1; }
    fi
done
