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

# Installs the Debian packages that are not installed yet.
ensure_packages() {
    missing=""
    for pkg in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "ok installed"; then
            missing="$missing $pkg"
        fi
    done
    [ -z "$missing" ] && return 0
    echo "installing:$missing" >&2
    if [ -z "${ORVANE_APT_UPDATED:-}" ]; then
        as_root apt-get update -qq
        ORVANE_APT_UPDATED=1
    fi
    # shellcheck disable=SC2086
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing >&2
}

# What building the library, its tests and its tools needs.
BUILD_PACKAGES="build-essential cmake pkg-config googletest libgtest-dev libgmock-dev \
umockdev libumockdev-dev libglib2.0-dev libsndfile1-dev binutils"
