#!/bin/sh
# SPDX-License-Identifier: MIT
# Checks the Debian packages that scripts/package built:
#   - lintian --pedantic: no error and no warning on the source package or
#     any binary one;
#   - a second build from another path made the same binaries, byte for byte
#     (ORVANE_SECOND_BUILD: where its .debs are);
#   - under noopt nothing is optimised (ORVANE_NOOPT_LOG: the compile lines
#     of the library's internals, configured by debian/rules with noopt);
#   - a user's DEB_CXXFLAGS_APPEND holds: with -O1 appended, the internals
#     but the two signal stages are compiled at -O1, the stages at -O3
#     (ORVANE_APPENDED_LOG);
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
version=$(dpkg-parsechangelog -l "$top/debian/changelog" -S Version)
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

# The Policy version is the one Debian 13 and unstable expect (4.7.2);
# Debian 12's lintian knows Policy only up to 4.6.2 and calls any later one
# newer than it knows, which is all that tag says there.
lintian_clean() {
    known=$(sed -n 's/^ *"version" : "\([0-9.]*\)".*/\1/p' \
        /usr/share/lintian/data/debian-policy/releases.json 2>/dev/null | head -n 1)
    suppress=
    if dpkg --compare-versions "${known:-0}" lt 4.7.2; then suppress="--suppress-tags newer-standards-version"; fi
    # shellcheck disable=SC2086
    out=$(lintian --pedantic -I $suppress "$pkgs"/*.dsc "$pkgs"/*.deb 2>&1 |
        grep -v "running with root privileges" || true)
    echo "$out"
    if echo "$out" | grep -q "^[EWP]: "; then return 1; fi
}

same_from_another_path() {
    for deb in "$pkgs"/*_amd64.deb; do
        cmp "$deb" "$ORVANE_SECOND_BUILD/$(basename "$deb")"
    done
}

noopt_unoptimised() {
    lines=$(grep -E ' -c [^ ]*src/[a-z_]+\.cpp' "$ORVANE_NOOPT_LOG")
    echo "$lines"
    [ "$(echo "$lines" | wc -l)" -eq 6 ]
    echo "$lines" | grep -q -- '-O0'
    if echo "$lines" | grep -qE -- '-O[1-3s]'; then return 1; fi
}

appended_flags_hold() {
    lines=$(grep -E ' -c [^ ]*src/[a-z_]+\.cpp' "$ORVANE_APPENDED_LOG")
    [ "$(echo "$lines" | wc -l)" -eq 6 ]
    echo "$lines" | while read -r line; do
        last=$(echo "$line" | grep -oE -- ' -O[0-3s]' | tail -n 1)
        case "$line" in
            *spike_filter.cpp*|*rate_doubler.cpp*) want=" -O3" ;;
            *) want=" -O1" ;;
        esac
        [ "$last" = "$want" ] || { echo "got$last, want$want: $line"; return 1; }
    done
}

unpacked_serves_consumers() {
    root="$work/unpacked"
    for pkg in liborvane1 liborvane-dev orvane-tools orvane-sim; do
        dpkg-deb -x "$pkgs/${pkg}_${version}_amd64.deb" "$root"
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
        "$pkgs"/liborvane1_${version}_amd64.deb "$pkgs"/liborvane1_${version}_arm64.deb \
        "$pkgs"/liborvane-dev_${version}_amd64.deb "$pkgs"/liborvane-dev_${version}_arm64.deb \
        "$pkgs"/libasound2-plugin-orvane_${version}_amd64.deb \
        "$pkgs"/libasound2-plugin-orvane_${version}_arm64.deb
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
check same-binaries-from-another-path same_from_another_path
check noopt-compiles-without-optimisation noopt_unoptimised
check appended-flags-hold appended_flags_hold
check unpacked-serves-consumers unpacked_serves_consumers
check amd64-and-arm64-side-by-side side_by_side
check arm64-consumer-cross-builds cross_consumer
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
