#!/bin/sh
# Builds the Debian packages of the tree, unpacks them into a scratch root
# and builds and runs the C consumer against that root, through pkg-config
# and through find_package(orvane).
#   check-packages.sh SOURCE_DIR WORK_DIR MULTIARCH
set -eu
src=$1
work=$2
multiarch=$3
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$work"
mkdir -p "$work"
cmake -S "$src" -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DORVANE_BUILD_TESTS=OFF >/dev/null
cmake --build "$work/build" -j "$(nproc)" >/dev/null
(cd "$work/build" && cpack -G DEB -B "$work/packages" >/dev/null)
for name in liborvane1 liborvane-dev orvane-tools; do
    deb=$(ls "$work"/packages/${name}_*.deb)
    dpkg-deb -x "$deb" "$work/root"
done
test -x "$work/root/usr/bin/orvane-record"
test -x "$work/root/usr/bin/orvane-sim"
"$here/check-installed.sh" "$work/root/usr" "lib/$multiarch" "$work/consumer"
