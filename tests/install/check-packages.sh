#!/bin/sh
# SPDX-License-Identifier: MIT
# Checks the Debian packages that scripts/package built:
#   - lintian --pedantic: no error and no warning on any package;
#   - the unpacked amd64 library and -dev serve a C consumer and a CMake one;
#   - the amd64 and arm64 library, -dev and plugin packages install side by
#     side (Multi-Arch: same) into a scratch dpkg root;
#   - a consumer cross-builds against the arm64 -dev, through
#     aarch64-linux-gnu-pkg-config and through CMake with the toolchain file,
#     and runs under qemu.
#   check-packages.sh PACKAGE_DIR WORK_DIR
set -eu
pkgs=$1
work=$2
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)
pkgs=$(cd "$pkgs" && pwd)
passed=0
failed=0
# Runs a check in a subshell of its own, where any failing command fails it.
check() {
    name=$1
    shift
    set +e
    (set -e; "$@") >"$work/$name.log" 2>&1
    rc=$?
    set -e
    if [ "$rc" -eq 0 ]; then
        echo "package check passed: $name"
        passed=$((passed + 1))
    else
        echo "package check FAILED: $name" >&2
        sed 's/^/    /' "$work/$name.log" >&2
        failed=$((failed + 1))
    fi
}

lintian_clean() {
    out=$(lintian --pedantic -I "$pkgs"/*.deb 2>&1 | grep -v "running with root privileges" || true)
    echo "$out"
    if echo "$out" | grep -q "^[EW]: "; then return 1; fi
}

unpacked_serves_consumers() {
    root="$work/unpacked"
    for pkg in liborvane1 liborvane-dev orvane-tools orvane-sim; do
        dpkg-deb -x "$pkgs/${pkg}_1.0.0-1_amd64.deb" "$root"
    done
    test -x "$root/usr/bin/orvane-record"
    test -x "$root/usr/bin/orvane-sim"
    "$here/check-installed.sh" "$root" /usr lib/x86_64-linux-gnu "$work/consumer"
}

# A dpkg database of its own, with arm64 added.
side_by_side() {
    root="$work/multiarch"
    admin="$root/var/lib/dpkg"
    mkdir -p "$admin/info" "$admin/updates"
    : > "$admin/status"
    : > "$admin/available"
    dpkg --root="$root" --add-architecture arm64
    dpkg --root="$root" --force-depends --force-script-chrootless --no-triggers -i \
        "$pkgs"/liborvane1_1.0.0-1_amd64.deb "$pkgs"/liborvane1_1.0.0-1_arm64.deb \
        "$pkgs"/liborvane-dev_1.0.0-1_amd64.deb "$pkgs"/liborvane-dev_1.0.0-1_arm64.deb \
        "$pkgs"/libasound2-plugin-orvane_1.0.0-1_amd64.deb \
        "$pkgs"/libasound2-plugin-orvane_1.0.0-1_arm64.deb
    for p in liborvane1:amd64 liborvane1:arm64 liborvane-dev:amd64 liborvane-dev:arm64 \
        libasound2-plugin-orvane:amd64 libasound2-plugin-orvane:arm64; do
        dpkg --root="$root" -s "$p" | grep -qx "Status: install ok installed"
    done
    test -e "$root/usr/lib/x86_64-linux-gnu/liborvane.so.1"
    test -e "$root/usr/lib/aarch64-linux-gnu/liborvane.so.1"
}

# Against the arm64 -dev installed above, through the multiarch paths.
cross_consumer() {
    root="$work/multiarch"
    emulate="qemu-aarch64 -L /usr/aarch64-linux-gnu -E LD_LIBRARY_PATH=$root/usr/lib/aarch64-linux-gnu"
    flags=$(PKG_CONFIG_SYSROOT_DIR="$root" PKG_CONFIG_LIBDIR="$root/usr/lib/aarch64-linux-gnu/pkgconfig" \
        aarch64-linux-gnu-pkg-config --cflags --libs orvane)
    # shellcheck disable=SC2086
    aarch64-linux-gnu-gcc -std=c99 -Wall -Werror "$here/consumer.c" -o "$work/consumer-arm64" $flags
    file "$work/consumer-arm64" | grep -q "ARM aarch64"
    $emulate "$work/consumer-arm64"
    cmake -S "$here/cmake-consumer" -B "$work/cmake-arm64" \
        -DCMAKE_TOOLCHAIN_FILE="$top/cmake/aarch64-linux-gnu.cmake" \
        -DCMAKE_PREFIX_PATH="$root/usr" >/dev/null
    cmake --build "$work/cmake-arm64" >/dev/null
    $emulate "$work/cmake-arm64/consumer"
}

check lintian-clean lintian_clean
check unpacked-serves-consumers unpacked_serves_consumers
check amd64-and-arm64-side-by-side side_by_side
check arm64-consumer-cross-builds cross_consumer
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
