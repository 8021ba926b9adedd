#!/usr/bin/env bash
# Makes the Debian package of vlto_manifest from a configured and built native tree:
# `cmake --install` into a staging root, the documentation Debian's layout asks for, the
# Depends that dpkg-shlibdeps finds for the libraries the tool links, and dpkg-deb. Prints
# the path of the package it wrote.
# usage: debian-package.sh BUILD_DIR OUT_DIR
set -euo pipefail

[ $# -eq 2 ] || { echo "usage: $0 BUILD_DIR OUT_DIR" >&2; exit 2; }
build=$(cd "$1" && pwd)
mkdir -p "$2"
out=$(cd "$2" && pwd)
source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

name=vlto-manifest
arch=$(dpkg --print-architecture)
# A version that grows with every commit: the commit's time, then its hash (or the
# caller's VLTO_PACKAGE_VERSION, so that what is made together carries one version).
if [ -n "${VLTO_PACKAGE_VERSION:-}" ]; then
    version=$VLTO_PACKAGE_VERSION
elif commit=$(git -C "$source_dir" log -1 --format='%cd.%h' --date=format-local:%Y%m%d%H%M%S 2>/dev/null); then
    version="0.0.0+git$commit"
else
    version="0.0.0+unknown"
fi

stage=$(mktemp -d "$out/.stage.XXXXXX")
trap 'rm -rf "$stage"' EXIT
root=$stage/root
umask 022

DESTDIR=$root cmake --install "$build" --prefix /usr --strip >/dev/null
tool=$root/usr/bin/vlto_manifest
gzip -9n "$root/usr/share/man/man1/vlto_manifest.1"

doc=$root/usr/share/doc/$name
mkdir -p "$doc"
{
    echo "vlto_manifest writes, reads, indexes and checks the releases that vlto_updater"
    echo "installs. libcurl is linked into it statically; its copyright and licence follow."
    echo
    cat /usr/share/doc/libcurl4/copyright
} >"$doc/copyright"
git -C "$source_dir" log -1 --format='built from commit %H (%cd)' >"$doc/source" 2>/dev/null || true

# dpkg-shlibdeps reads the package's name from a debian/control of the source.
mkdir -p "$stage/debian"
printf 'Source: %s\n\nPackage: %s\nArchitecture: any\n' "$name" "$name" >"$stage/debian/control"
depends=$(cd "$stage" && dpkg-shlibdeps -O -e"$tool" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')
[ -n "$depends" ] || { echo "debian-package: dpkg-shlibdeps found no libraries" >&2; exit 1; }
# The release command signs through the minisign program; check verifies by itself.
if "$tool" --help | grep -q '^  vlto_manifest release '; then
    depends="$depends, minisign"
fi

mkdir -p "$root/DEBIAN"
cat >"$root/DEBIAN/control" <<CONTROL
Package: $name
Version: $version
Architecture: $arch
Maintainer: vlto_updater developers <vlto-updater@invalid>
Installed-Size: $(du -sk --exclude=DEBIAN "$root" | cut -f1)
Depends: $depends
Suggests: minisign
Section: utils
Priority: optional
Description: writes, indexes and checks the releases vlto_updater installs
 vlto_manifest is the vendor's side of vlto_updater, the program that finishes the
 self-update of a desktop application: it writes and reads update manifests, writes
 the release index of a folder of files (with patches from earlier releases and
 compressed forms), and checks a release folder or a live base URL exactly as the
 updater will fetch it, against the vendor's minisign public key.
CONTROL

package=$out/${name}_${version}_${arch}.deb
dpkg-deb --root-owner-group -Zxz --build "$root" "$package" >/dev/null
echo "$package"
