#!/usr/bin/env bash
# The Debian package of vlto_manifest, made from this build: its fields, its files, and its
# tool run in a root that holds only the package and the packages it declares (with theirs,
# as apt would bring them), copied from this machine's installed ones. A library the tool
# links that no declared package brings stops it there.
# usage: package_deb_test.sh BUILD_DIR SOURCE_DIR
set -uo pipefail

build_dir=$1
source_dir=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/vlto-package-deb.XXXXXX")
trap 'rm -rf "$work"' EXIT

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

package=$("$source_dir/scripts/debian-package.sh" "$build_dir" "$work/out") ||
    { echo "FAIL: the package could not be made"; exit 1; }
echo "made $(basename "$package")"

field() { dpkg-deb -f "$package" "$1"; }
[ "$(field Package)" = vlto-manifest ] || fail "Package is '$(field Package)'"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture is '$(field Architecture)'"
case $(field Version) in [0-9]*) ;; *) fail "Version '$(field Version)' does not start with a digit" ;; esac
depends=$(field Depends)
[ -n "$depends" ] || fail "no Depends"

contents=$(dpkg-deb -c "$package")
for file in ./usr/bin/vlto_manifest ./usr/share/man/man1/vlto_manifest.1.gz \
    ./usr/share/doc/vlto-manifest/copyright; do
    grep -q " $file\$" <<<"$contents" || fail "the package holds no $file"
done
grep -q '^-rwxr-xr-x root/root .* ./usr/bin/vlto_manifest$' <<<"$contents" ||
    fail "the tool is not root's and 0755: $(grep vlto_manifest$ <<<"$contents")"
if grep -vE '^(d|-)rw[-x]r-[-x]r-[-x] root/root ' <<<"$contents" | grep -q .; then
    fail "entries not root's or writable by others: $(grep -vE '^(d|-)rw[-x]r-[-x]r-[-x] root/root ' <<<"$contents")"
fi

# The root: the package unpacked, then every file of each declared package and of the
# packages those depend on (the first of alternatives that is installed), closed over.
root=$work/root
arch=$(dpkg --print-architecture)
dpkg-deb -x "$package" "$root"
declare -A seen=()
queue=()
add_depends() {
    local list=$1 alternatives name
    while read -r alternatives; do
        [ -n "$alternatives" ] || continue
        name=
        local choice
        for choice in ${alternatives//|/ }; do
            choice=${choice%%(*}
            choice=${choice%%:*}
            # This machine may hold a package for a second architecture too (i386 for Wine).
            local instance
            for instance in "$choice:$arch" "$choice"; do
                if dpkg-query -W -f='${Status}' "$instance" 2>/dev/null | grep -q 'install ok installed'; then
                    name=$instance
                    break 2
                fi
            done
        done
        if [ -z "$name" ]; then
            fail "declared '$alternatives' is not installed on this machine"
            continue
        fi
        [ -n "${seen[$name]:-}" ] && continue
        seen[$name]=1
        queue+=("$name")
    done < <(sed -e 's/([^)]*)//g' -e 's/ //g' <<<"$list" | tr ',' '\n')
}
add_depends "$depends"
while [ ${#queue[@]} -gt 0 ]; do
    name=${queue[0]}
    queue=("${queue[@]:1}")
    add_depends "$(dpkg-query -W -f='${Pre-Depends},${Depends}' "$name")"
    dpkg-query -L "$name" | while read -r path; do
        case $path in /usr/share/* | /.) continue ;; esac
        # A folder is made as one, also where this machine has a link to it (/lib64 on
        # a merged /usr), so that the files below it land inside the root.
        if [ -d "$path" ]; then
            mkdir -p "$root$path"
        elif [ -L "$path" ] || [ -f "$path" ]; then
            mkdir -p "$root$(dirname "$path")"
            cp -a "$path" "$root$path"
        fi
    done
done
echo "root of vlto-manifest and ${#seen[@]} packages: ${!seen[*]}"

# With no locale named: the root holds none of the system's Essential packages, which
# bring the locales a named one would need.
in_root() {
    local as_root=()
    [ "$(id -u)" -eq 0 ] || as_root=("$(command -v unshare)" --map-root-user)
    env -i PATH=/usr/bin:/bin "${as_root[@]}" "$(command -v chroot)" "$root" "$@"
}

if ! in_root /usr/bin/vlto_manifest --help >"$work/help" 2>"$work/help.err"; then
    fail "vlto_manifest --help did not run in the root: $(cat "$work/help.err")"
elif ! grep -q '^  vlto_manifest index ' "$work/help"; then
    fail "vlto_manifest --help printed no usage"
fi

# The tool at work there: an index of a folder, and a manifest written from it and read back.
mkdir -p "$root/release/sub"
printf 'one\n' >"$root/release/a.txt"
head -c 100000 /dev/urandom >"$root/release/sub/b.bin"
if ! in_root /usr/bin/vlto_manifest index --sequence 7 --out /release/update_index /release \
    >"$work/index.out" 2>&1; then
    fail "vlto_manifest index failed in the root: $(cat "$work/index.out")"
elif ! in_root /usr/bin/vlto_manifest write --base https://example.invalid/app/ --out /update_self \
    --from-index /release/update_index >"$work/write.out" 2>&1 ||
    ! in_root /usr/bin/vlto_manifest read /update_self >"$work/read.out" 2>&1; then
    fail "vlto_manifest write or read failed in the root: $(cat "$work/write.out" "$work/read.out")"
elif [ "$(sort "$work/read.out" | tr '\n' ' ')" != 'a.txt https://example.invalid/app/ sub\b.bin ' ]; then
    fail "the manifest read back is: $(cat "$work/read.out")"
fi

echo "$failures failed"
[ "$failures" -eq 0 ]
