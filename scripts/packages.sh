# Installing Debian packages on demand. Quick when everything is present: dpkg is asked
# first, and apt-get runs only for what is missing.

APT_UPDATED=${APT_UPDATED:-}

# Installs every named package (NAME or NAME:ARCH) that dpkg does not report installed.
ensure_packages() {
    local missing=() package
    for package in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$package")
        fi
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "dev: installing ${missing[*]}" >&2
    local sudo=
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    if [ -z "$APT_UPDATED" ]; then
        $sudo apt-get update -qq
        APT_UPDATED=1
    fi
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# What the native build and its tests need; libcurl is built from Debian's source with the
# autotools (scripts/15-curl.sh).
NATIVE_PACKAGES=(
    build-essential cmake ninja-build pkg-config
    libboost1.74-dev libboost-filesystem1.74-dev libboost-serialization1.74-dev
    libboost-system1.74-dev
    libsodium-dev libssl-dev libnghttp2-dev libzstd-dev zstd
    autoconf automake libtool dpkg-dev
    libgtest-dev googletest
    minisign python3 curl strace valgrind e2fsprogs debootstrap
    nginx openssl
)

# Every native command starts here, so the libcurl it links is made here as well.
ensure_native_packages() {
    ensure_packages "${NATIVE_PACKAGES[@]}"
    ensure_native_curl
}
