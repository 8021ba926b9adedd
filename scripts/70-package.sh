# What is handed to others, made in build/package/ by ./dev package: the Debian package of
# vlto_manifest, for a vendor's build server, and a zip of the two Windows exes with the
# licence texts of everything linked into them.

PACKAGE_DIR="$ROOT/build/package"
PACKAGE_PACKAGES=(dpkg-dev debootstrap zip unzip)

# The licence texts for the zip, as Debian records them: the file written in licences/,
# what it covers, and the files it is made of, in order.
WIN32_LICENCES=(
    "boost.txt|Boost 1.74 (Filesystem, Serialization, System and the headers)|/usr/share/doc/libboost1.74-dev/copyright"
    "libsodium.txt|libsodium|/usr/share/doc/libsodium-dev/copyright"
    "openssl.txt|OpenSSL's libcrypto|/usr/share/doc/libssl-dev/copyright /usr/share/common-licenses/Apache-2.0"
    "zstd.txt|zstd's libzstd|/usr/share/doc/libzstd-dev/copyright"
    "mingw-w64.txt|the mingw-w64 run-time and Windows import libraries|/usr/share/doc/mingw-w64-common/copyright"
    "gcc.txt|GCC's libgcc and libstdc++ (under the GCC Runtime Library Exception)|/usr/share/doc/gcc-mingw-w64-base/copyright /usr/share/common-licenses/GPL-3"
)

# One version for everything made together: the commit's time, then its hash.
package_version() {
    local commit
    if commit=$(git -C "$ROOT" log -1 --format='%cd.%h' --date=format-local:%Y%m%d%H%M%S 2>/dev/null); then
        echo "0.0.0+git$commit"
    else
        echo "0.0.0+unknown"
    fi
}

# Writes the zip of the Windows exes and their licences; prints its path.
package_windows_zip() {
    local version=$1 stage name folder entry file covers sources
    name="vlto_updater-$version-win32"
    stage=$(mktemp -d "$PACKAGE_DIR/.stage.XXXXXX")
    folder=$stage/$name
    mkdir -p "$folder/licences"
    cp "$WIN32_BUILD_DIR/vlto_updater.exe" "$WIN32_BUILD_DIR/vlto_manifest.exe" "$folder/"
    {
        echo "vlto_updater.exe and vlto_manifest.exe link these libraries in statically;"
        echo "their copyright notices and licences are in licences/:"
        echo
    } >"$folder/LICENCES.txt"
    for entry in "${WIN32_LICENCES[@]}"; do
        IFS='|' read -r file covers sources <<<"$entry"
        # shellcheck disable=SC2086
        cat $sources >"$folder/licences/$file" ||
            { echo "dev: a licence text of $covers is missing" >&2; rm -rf "$stage"; return 1; }
        printf '  licences/%-14s %s\n' "$file" "$covers" >>"$folder/LICENCES.txt"
    done
    local zip="$PACKAGE_DIR/$name.zip"
    rm -f "$zip"
    (cd "$stage" && zip -q -X -r -9 "$zip" "$name")
    rm -rf "$stage"
    echo "$zip"
}

cmd_package() {
    ensure_native_packages
    ensure_packages "${PACKAGE_PACKAGES[@]}"
    build_linux
    build_win32
    mkdir -p "$PACKAGE_DIR"
    local version deb zip
    version=$(package_version)
    rm -f "$PACKAGE_DIR"/vlto-manifest_*.deb "$PACKAGE_DIR"/vlto_updater-*-win32.zip
    deb=$(VLTO_PACKAGE_VERSION=$version scripts/debian-package.sh "$ROOT/build/linux" "$PACKAGE_DIR")
    zip=$(package_windows_zip "$version")
    echo "checking that apt installs $(basename "$deb") in a clean Debian root"
    bash tests/package_install_test.sh "$deb" "$ROOT/build/linux/package-root"
    echo "package: $deb"
    echo "package: $zip"
    unzip -l "$zip" | sed -n '4,$p' | head -n -2 | awk '{ print "    " $4 }'
}
