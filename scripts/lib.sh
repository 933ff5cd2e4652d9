# SPDX-License-Identifier: MIT
# Shared by the scripts: package installation and common paths.
# shellcheck shell=sh

ORVANE_ROOT=$(cd "$(dirname "$0")/.." && pwd)
JOBS=$(nproc 2>/dev/null || echo 2)

as_root() {
    if [ "$(id -u)" -eq 0 ]; then
        "$@"
    elif command -v sudo >/dev/null 2>&1; then
        sudo "$@"
    else
        echo "error: need root or sudo to run: $*" >&2
        exit 1
    fi
}

# The Debian packages among the arguments that are not installed yet.
missing_packages() {
    for pkg in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "ok installed"; then
            echo "$pkg"
        fi
    done
}

# Installs the Debian packages that are not installed yet.
ensure_packages() {
    missing=$(missing_packages "$@" | tr '\n' ' ')
    [ -z "$missing" ] && return 0
    echo "installing:$missing" >&2
    # Scripts that run side by side take turns (apt refuses a second
    # process outright); a lock apt itself holds is waited for as well.
    if [ -z "${ORVANE_APT_UPDATED:-}" ]; then
        as_root flock /var/lib/apt/orvane.lock apt-get -o DPkg::Lock::Timeout=900 update -qq
        ORVANE_APT_UPDATED=1
    fi
    # shellcheck disable=SC2086
    as_root flock /var/lib/apt/orvane.lock env DEBIAN_FRONTEND=noninteractive \
        apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends $missing >&2
}

# Runs COMMAND (with sh -eu) in the root filesystem DIR as USER (root, or a
# user of DIR's), with what a booted machine has: /proc, /sys, /dev,
# /dev/shm and a fresh /run and /tmp, in a mount namespace of its own, so
# that whatever it mounts goes with it. The environment holds HOME, USER,
# PATH and LANG (C.UTF-8) only.
#   in_room DIR USER COMMAND
in_room() {
    unshare --mount --propagation private sh -eu -c '
        dir=$1 user=$2 commands=$3
        # The root a mount of its own, as on a booted machine (ip netns
        # exec makes it a slave).
        mount --bind "$dir" "$dir"
        mount -t proc proc "$dir/proc"
        mount --rbind /sys "$dir/sys"
        mount --rbind /dev "$dir/dev"
        mount -t tmpfs -o mode=1777 tmpfs "$dir/dev/shm"
        mount -t tmpfs -o mode=755 tmpfs "$dir/run"
        mount -t tmpfs -o mode=1777 tmpfs "$dir/tmp"
        cp /etc/resolv.conf "$dir/etc/resolv.conf" 2>/dev/null || true
        path=/usr/sbin:/usr/bin:/sbin:/bin
        if [ "$user" = root ]; then
            exec chroot "$dir" /usr/bin/env -i HOME=/root USER=root PATH=$path LANG=C.UTF-8 \
                sh -euc "$commands"
        fi
        exec chroot "$dir" /usr/bin/env -i HOME="/home/$user" USER="$user" PATH=$path \
            LANG=C.UTF-8 setpriv --reuid="$user" --regid="$user" --init-groups sh -euc "$commands"
    ' room "$1" "$2" "$3"
}

# What the demo, the fidelity report and the bench speak.
DEMO_PHRASE="Orvane captures voice samples from a peripheral on the SPI bus, removes isolated spikes and raises the sample rate fourfold."

# The ALSA programs the plugin is tried under: GStreamer, ffmpeg, sox's rec,
# a JACK server, PyAudio (PortAudio) and a PipeWire daemon with WirePlumber
# under a D-Bus session of its own; and the ALSA plugins a desktop has, whose
# rate converter plug then picks. The network test: iproute2 for its
# namespaces and bridge, nftables for lost packets and partitions, VDE's
# wirefilter for delays, ping to see them.
CLIENT_PACKAGES="gstreamer1.0-tools gstreamer1.0-alsa gstreamer1.0-plugins-base \
gstreamer1.0-plugins-good ffmpeg libsox-fmt-alsa jackd2 python3-pyaudio pipewire pipewire-bin \
wireplumber dbus-daemon libasound2-plugins zita-ajbridge spi-tools iproute2 nftables vde2 iputils-ping"

# The client packages, and jack_rec: jackd2's on Debian 12, from Debian 13 on
# jack-example-tools' (which jackd2 only recommends there); and PulseAudio's
# daemon, unpacked into the build folder (prepare_pulseaudio).
ensure_client_packages() {
    ensure_packages $CLIENT_PACKAGES
    command -v jack_rec >/dev/null 2>&1 || ensure_packages jack-example-tools
    prepare_pulseaudio
}

# PulseAudio's daemon, unpacked into build/pulseaudio/root (where the tests
# look for it), with the libraries it needs and parecord installed: the
# package itself is not, as on a desktop it would replace PipeWire's
# PulseAudio server.
prepare_pulseaudio() {
    pulse_root="$ORVANE_ROOT/build/pulseaudio/root"
    libraries=$(apt-cache depends --no-recommends --no-suggests pulseaudio |
        awk '$1 == "Depends:" && $2 ~ /^lib/ { print $2 }')
    # shellcheck disable=SC2086
    ensure_packages pulseaudio-utils $libraries
    [ -x "$pulse_root/usr/bin/pulseaudio" ] || unpack_packages "$ORVANE_ROOT/build/pulseaudio" pulseaudio
}

# What building the library, its tests and its tools needs (universal-ctags:
# abi-dumper reads the headers with it, and only recommends it).
BUILD_PACKAGES="build-essential cmake pkg-config googletest libgtest-dev libgmock-dev \
umockdev libumockdev-dev libglib2.0-dev libsndfile1-dev libsoxr-dev binutils dpkg-dev file python3 espeak-ng sox libsox-fmt-base libasound2-dev alsa-utils abi-dumper abi-compliance-checker universal-ctags qemu-user"

# The target libraries a cross build and its tests need.
CROSS_LIBRARIES="libgtest-dev libgmock-dev libglib2.0-dev libsndfile1-dev libsoxr-dev libudev1 \
libpcap0.8 libasound2-dev"

# What cross-building for a Debian architecture (arm64, s390x) and running
# it under qemu needs. Sets CROSS_TRIPLET and UMOCKDEV_CROSS_ROOT, the
# unpacked umockdev of the target (it cannot be installed beside the
# host's).
#   prepare_cross ARCH TRIPLET
prepare_cross() {
    if ! dpkg --print-foreign-architectures | grep -qx "$1"; then
        as_root dpkg --add-architecture "$1"
        ORVANE_APT_UPDATED=
    fi
    CROSS_TRIPLET=$2
    # shellcheck disable=SC2086
    ensure_packages $BUILD_PACKAGES "g++-$2" qemu-user \
        $(for p in $CROSS_LIBRARIES pkgconf; do printf '%s:%s ' "$p" "$1"; done)
    UMOCKDEV_CROSS_ROOT="$ORVANE_ROOT/build/umockdev-$1/root"
    [ -e "$UMOCKDEV_CROSS_ROOT/usr/lib/$2/libumockdev.so.0" ] ||
        unpack_packages "$ORVANE_ROOT/build/umockdev-$1" "umockdev:$1" "libumockdev0:$1" \
            "libumockdev-dev:$1"
}

# The same, for an architecture whose packages cannot be installed beside
# the host's (its archive may lag the host's security updates): the target
# libraries, umockdev and everything they depend on are unpacked into a
# system root of their own, CROSS_SYSROOT; nothing of the target is
# installed.
#   prepare_cross_sysroot ARCH TRIPLET
prepare_cross_sysroot() {
    if ! dpkg --print-foreign-architectures | grep -qx "$1"; then
        as_root dpkg --add-architecture "$1"
        ORVANE_APT_UPDATED=
    fi
    CROSS_TRIPLET=$2
    ensure_packages $BUILD_PACKAGES "g++-$2" qemu-user
    CROSS_SYSROOT="$ORVANE_ROOT/build/sysroot-$1/root"
    UMOCKDEV_CROSS_ROOT=$CROSS_SYSROOT
    [ -e "$CROSS_SYSROOT/usr/lib/$2/libumockdev.so.0" ] && return 0
    # Every library they depend on, of the target; the C library and the
    # compiler's own come with the cross toolchain.
    # shellcheck disable=SC2046
    packages=$(apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts \
        --no-breaks --no-replaces --no-enhances \
        $(for p in $CROSS_LIBRARIES umockdev libumockdev0 libumockdev-dev; do
            printf '%s:%s ' "$p" "$1"
        done) | grep "^[a-z0-9][^ ]*:$1\$" | grep -v "^\(libc6\|libc-dev\|libgcc-s1\|libstdc++6\|gcc-12-base\|libpython\|python\|perl\|dpkg\|tar\|install-info\|libglib2.0-bin\|libglib2.0-dev-bin\|libgirepository\|gir1.2\)" |
        sort -u)
    # shellcheck disable=SC2086
    unpack_packages "$ORVANE_ROOT/build/sysroot-$1" $packages "umockdev:$1"
}

prepare_aarch64() { prepare_cross arm64 aarch64-linux-gnu; }

# Packages downloaded into DIR/debs and unpacked into DIR/root, not
# installed.
#   unpack_packages DIR PACKAGE...
unpack_packages() {
    unpack_dir=$1
    shift
    mkdir -p "$unpack_dir/debs"
    (cd "$unpack_dir/debs" && apt-get download "$@")
    for deb in "$unpack_dir/debs"/*.deb; do dpkg-deb -x "$deb" "$unpack_dir/root"; done
}

# cmake arguments of a cross build (after prepare_cross).
cross_cmake_args() {
    echo "-DCMAKE_TOOLCHAIN_FILE=$ORVANE_ROOT/cmake/$CROSS_TRIPLET.cmake" \
        "-DORVANE_UMOCKDEV_ROOT=$UMOCKDEV_CROSS_ROOT" \
        "-DORVANE_CROSS_SYSROOT=${CROSS_SYSROOT:-}" \
        "-DORVANE_CROSS_EXTRA_LIBDIRS=$UMOCKDEV_CROSS_ROOT/usr/lib/$CROSS_TRIPLET;$UMOCKDEV_CROSS_ROOT/lib/$CROSS_TRIPLET"
}

# Options of the test scripts: --sanitize LIST (sets $sanitize), --long
# (sets $long) and --help (the script's leading comment).
parse_test_options() {
    sanitize="" long="" kernel=""
    while [ $# -gt 0 ]; do
        case "$1" in
            --kernel) kernel=1; shift ;;
            --sanitize) sanitize=${2:?--sanitize needs a list}; shift 2 ;;
            --sanitize=*) sanitize=${1#*=}; shift ;;
            --long) long=1; shift ;;
            -h|--help) awk 'NR > 1 && /^#/ { print; next } NR > 1 { exit }' "$0"; exit 0 ;;
            *) echo "$(basename "$0"): unknown option: $1" >&2; exit 2 ;;
        esac
    done
}

# Runtime options of the sanitizers. The preload comes before the sanitizer
# runtime under umockdev-wrapper; the suppressions name umockdev's and GLib's
# own races and lifetime allocations.
sanitizer_environment() {
    supp="$ORVANE_ROOT/tests/sanitizers"
    export ASAN_OPTIONS="verify_asan_link_order=0:detect_leaks=1:abort_on_error=1:halt_on_error=1"
    export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
    export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
    export TSAN_OPTIONS="suppressions=$supp/tsan.supp:halt_on_error=1:second_deadlock_stack=1"
}
