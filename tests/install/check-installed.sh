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
