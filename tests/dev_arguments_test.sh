#!/usr/bin/env bash
# ./dev's command line: help from anywhere, and every argument a subcommand does not use
# refused, named, with exit 2, before anything is built or installed. ./dev runs by a
# relative path from another folder, with a cmake that only says it was run: a case that
# got past the checks stops there, and nothing is built.
# usage: dev_arguments_test.sh SOURCE_DIR
set -uo pipefail

source_dir=$(cd "$1" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/vlto-dev-arguments.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/elsewhere"
cat >"$work/bin/cmake" <<'FAKE'
#!/bin/sh
echo "cmake was run: $*" >&2
exit 97
FAKE
chmod +x "$work/bin/cmake"
dev=$(realpath --relative-to="$work/elsewhere" "$source_dir/dev")

failures=0
# One row: the exit status wanted, text that standard error (or, with an exit of 0,
# standard output) must hold, then ./dev's arguments.
row() {
    local want_status=$1 want_text=$2
    shift 2
    local status=0
    (cd "$work/elsewhere" && PATH="$work/bin:$PATH" "$dev" "$@") \
        >"$work/out" 2>"$work/err" </dev/null || status=$?
    local shown=$work/err
    [ "$want_status" -ne 0 ] || shown=$work/out
    if [ "$status" -ne "$want_status" ] || ! grep -qF -- "$want_text" "$shown"; then
        echo "FAIL: ./dev $*: exit $status (wanted $want_status), looked for '$want_text' in:"
        sed 's/^/    /' "$shown" | head -n 12
        failures=$((failures + 1))
    else
        echo "ok: ./dev $*"
    fi
}

# Help, from a folder that is not the project's.
for help in --help -h help; do
    for name in build test demo fuzz bench sign package; do
        row 0 "./dev $name" "$help"
    done
done
row 0 "./dev test [linux|wine|sanitize|fuzz]" help test
row 0 "./dev fuzz [SECONDS]" fuzz --help
row 2 "no subcommand 'nope'" help nope
row 2 "not 'fuzz'" help test fuzz
row 2 "no subcommand given" 
row 2 "usage: ./dev SUBCOMMAND" 
row 2 "unknown subcommand 'nosuch'" nosuch

# The pages the help sends a reader to are there.
pages=$(cd "$work/elsewhere" && "$dev" help | grep -o 'docs/[A-Za-z0-9_-]*\.md' | sort -u)
if [ -z "$pages" ]; then
    echo "FAIL: ./dev help names no page under docs/"
    failures=$((failures + 1))
fi
for page in $pages; do
    if [ -f "$source_dir/$page" ]; then
        echo "ok: ./dev help names $page"
    else
        echo "FAIL: ./dev help names $page, which is not there"
        failures=$((failures + 1))
    fi
done

# Refusals, each naming the argument.
row 2 "build takes no arguments, not '--no-such-option'" build --no-such-option
row 2 "build takes no arguments, not 'linux'" build linux
row 2 "demo takes no arguments, not '--fast'" demo --fast
row 2 "package takes no arguments, not 'deb'" package deb
row 2 "not '--verbose'" build --help --verbose
row 2 "not '20' as well" fuzz 10 20
row 2 "not 'ten'" fuzz ten
row 2 "test linux: no option '--no-such-option'" test linux --no-such-option
row 2 "test linux: no option '--bogus'" test linux -j4 -R Suite --bogus
row 2 "test linux: 'stray' is not an option" test linux stray
row 2 "test linux: '-R' takes a value" test linux -R
row 2 "test wine: no option '--nope'" test wine -R x --nope
row 2 "test sanitize: no option '--nope=1'" test sanitize --nope=1
row 2 "name the part before ctest's options" test -R x
row 2 "takes no ctest options" test fuzz -R x
row 2 "not 'nopart'" test nopart
row 2 "bench: no option '--no-such-case'" bench --no-such-case
row 2 "bench: '--runs' takes a value" bench --runs
row 2 "bench: '3' is not an option" bench 3

# What the checks let through reaches the build (the stand-in cmake) untouched.
row 97 "cmake was run" test linux -R 'Suite\.Case' -j4 --output-on-failure --timeout 60
row 97 "cmake was run" test linux --tests-regex=Suite -N
row 97 "cmake was run" bench --runs 1 --cases=large --keep

echo "$failures failed"
[ "$failures" -eq 0 ]
