#!/usr/bin/env bash
# The Debian package of vlto_manifest installed by apt in a clean Debian root, as a vendor's
# build server would install it: its Depends must exist in Debian's archive under those
# names and versions, apt must bring them, the tool must run, and removing the package must
# take its files away. The clean root is made once with debootstrap, from the mirror and
# release this machine's apt uses, and kept in CACHE_DIR; each run works on a copy.
# usage: package_install_test.sh PACKAGE.deb CACHE_DIR
set -uo pipefail

if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: debootstrap and chroot need root"
    exit 77
fi
package=$(realpath "$1")
cache=$2
mkdir -p "$cache"
cache=$(realpath "$cache")
clean=$cache/clean
stamp=$cache/.complete-1

codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
# The Debian entries this machine's apt reads, binary only: its deb822 files, or else the
# one-line entries of sources.list.
sources=$(awk -v RS= -v ORS='\n\n' '/(^|\n)Types:[^\n]*deb([ \n]|$)/' \
    /etc/apt/sources.list.d/*.sources 2>/dev/null | sed 's/^Types:.*/Types: deb/')
sources_file=debian.sources
mirror=$(sed -n 's/^URIs: *\([^ ]*\).*/\1/p' <<<"$sources" | head -n 1)
if [ -z "$mirror" ]; then
    sources=$(grep -hE '^deb ' /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null)
    sources_file=debian.list
    mirror=$(sed -E 's/^deb +(\[[^]]*\] +)?([^ ]+).*/\2/' <<<"$sources" | head -n 1)
fi
if [ -z "$mirror" ]; then
    echo "FAIL: this machine's apt has no Debian entry to take a mirror from"
    exit 1
fi

# One run makes the clean root; another that starts meanwhile waits for it.
exec 9>"$cache/.lock"
flock 9
if [ ! -f "$stamp" ]; then
    echo "making the clean $codename root (once) in $clean"
    started=$SECONDS
    rm -rf "$clean" "$clean.new"
    if ! debootstrap --variant=minbase "$codename" "$clean.new" "$mirror" >"$cache/debootstrap.log" 2>&1; then
        echo "FAIL: debootstrap failed; its log is $cache/debootstrap.log"
        tail -n 20 "$cache/debootstrap.log"
        exit 1
    fi
    mv "$clean.new" "$clean"
    touch "$stamp"
    echo "clean root made in $((SECONDS - started)) s"
fi
flock -u 9

work=$(mktemp -d "$cache/run.XXXXXX")
root=$work/root
trap 'rm -rf --one-file-system "$work"' EXIT

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"; }

started=$SECONDS
cp -a "$clean" "$root"
rm -f "$root/etc/apt/sources.list"
printf '%s\n' "$sources" >"$root/etc/apt/sources.list.d/$sources_file"
cp /etc/resolv.conf "$root/etc/resolv.conf"
cp "$package" "$root/tmp/"
deb=/tmp/$(basename "$package")

if ! in_root apt-get update -qq >"$work/apt.log" 2>&1 ||
    ! in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
        "$deb" >>"$work/apt.log" 2>&1; then
    fail "apt could not install the package:"
    tail -n 20 "$work/apt.log"
else
    echo "installed with apt in $((SECONDS - started)) s"
    if ! in_root vlto_manifest --help >"$work/help" 2>&1; then
        fail "the installed vlto_manifest --help failed: $(cat "$work/help")"
    elif ! grep -q '^  vlto_manifest check ' "$work/help"; then
        fail "the installed vlto_manifest --help printed no usage"
    fi
    mkdir -p "$root/release"
    printf 'one\n' >"$root/release/a.txt"
    in_root vlto_manifest index --sequence 3 --out /release/update_index /release >"$work/index" 2>&1 &&
        grep -q '^sequence 3$' "$root/release/update_index" ||
        fail "the installed vlto_manifest index failed: $(cat "$work/index")"
    [ -s "$root/usr/share/man/man1/vlto_manifest.1.gz" ] || fail "no manual page installed"
    if ! in_root apt-get remove -y -qq --purge vlto-manifest >"$work/remove.log" 2>&1; then
        fail "apt could not remove the package: $(tail -n 5 "$work/remove.log")"
    elif [ -e "$root/usr/bin/vlto_manifest" ]; then
        fail "the tool is still there after the package was removed"
    fi
fi
echo "installed, ran and removed in $((SECONDS - started)) s"

echo "$failures failed"
[ "$failures" -eq 0 ]
