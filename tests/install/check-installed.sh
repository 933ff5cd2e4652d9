#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds the C consumer against a tree installed under ROOT (as with DESTDIR
# or an unpacked package), once through pkg-config with ROOT as its sysroot
# and once through find_package(orvane), and runs both; checks the tools'
# manual pages where the tools are there.
#   check-installed.sh ROOT PREFIX LIBDIR WORKDIR     (ROOT /: the system's own)
set -eu
root=$1
prefix=$2
libdir=$3
work=$4
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$work"
mkdir -p "$work"

# The .pc file names the real prefix; the sysroot puts it under ROOT. An
# installed system (ROOT /) is pkg-config's own.
if [ "$root" != / ]; then
    export PKG_CONFIG_SYSROOT_DIR="$root"
    export PKG_CONFIG_LIBDIR="$root$prefix/$libdir/pkgconfig"
fi
cflags=$(pkg-config --cflags --libs orvane)
case "$root:$cflags" in
    /:*-lorvane*) ;;
    *"-I$root$prefix/include"*) ;;
    *) echo "pkg-config gave '$cflags', not the tree under $root" >&2; exit 1 ;;
esac
# shellcheck disable=SC2086
cc -std=c99 -Wall -Wextra -Wpedantic -Werror "$here/consumer.c" -o "$work/consumer-pc" $cflags
LD_LIBRARY_PATH="$root$prefix/$libdir" "$work/consumer-pc"

cmake -S "$here/cmake-consumer" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$root$prefix" >/dev/null
cmake --build "$work/cmake" >/dev/null
LD_LIBRARY_PATH="$root$prefix/$libdir" "$work/cmake/consumer"

# The manual pages of what is there render without warnings: the tools',
# and the ALSA plugin's.
for entry in 1:orvane-record:bin/orvane-record 1:orvane-probe:bin/orvane-probe \
    1:orvane-sim:bin/orvane-sim \
    7:orvane-alsa:$libdir/alsa-lib/libasound_module_pcm_orvane.so; do
    section=${entry%%:*} rest=${entry#*:}
    page=${rest%%:*} what=${rest#*:}
    file="$root$prefix/share/man/man$section/$page.$section"
    [ -e "$root$prefix/$what" ] || continue
    [ -f "$file" ] || file="$file.gz"  # as packages ship it
    [ -f "$file" ] || { echo "missing manual page $file" >&2; exit 1; }
    if command -v man >/dev/null 2>&1; then
        # In the C locale, whatever the builder's (one that is not generated
        # makes man complain of it), and without man's seccomp filter, which
        # refuses what a preloaded clock (faketime) asks of the system.
        if ! warnings=$(LC_ALL=C.UTF-8 MAN_DISABLE_SECCOMP=1 man --warnings -l "$file" 2>&1 >/dev/null); then
            echo "$file: man failed: $warnings" >&2
            exit 1
        fi
        [ -z "$warnings" ] || { echo "$file: $warnings" >&2; exit 1; }
    fi
done
