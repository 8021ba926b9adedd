# The benchmark: an update pass against the same work done with standard tools, and the
# updater's peak memory. Not part of the tests; it prints figures and judges none.
# Options go to bench/run_bench.py (--runs N,
# --cases large,small,distant,distant-h2,wine,long,digest,point, --small-files N, --wine-files N,
# --delay-ms MS, --rate-mbit MBIT,
# --keep).

BENCH_PACKAGES=(nginx openssl minisign curl strace)

# Whether the options ask for a case that runs the Windows build (wine, and digest, which
# times both builds' digests): all cases do unless --cases leaves them out.
bench_wants_windows() {
    local cases="large,small,distant,distant-h2,wine,long,digest,point" previous=
    for argument in "$@"; do
        case "$argument" in
            --cases=*) cases=${argument#--cases=} ;;
            *) [ "$previous" = --cases ] && cases=$argument ;;
        esac
        previous=$argument
    done
    case ",$cases," in *,wine,* | *,digest,*) return 0 ;; *) return 1 ;; esac
}

# The bench needs about 4 GiB while it runs; build/ is used when its disk has room.
bench_folder() {
    local wanted_kib=$((6 * 1024 * 1024)) candidate available
    for candidate in "$ROOT/build/bench" /tmp/vlto-bench; do
        mkdir -p "$(dirname "$candidate")"
        available=$(df -Pk "$(dirname "$candidate")" | awk 'NR == 2 { print $4 }')
        if [ "$available" -ge "$wanted_kib" ]; then
            echo "$candidate"
            return 0
        fi
    done
    echo "dev: no disk with 6 GiB free for the bench (tried build/ and /tmp)" >&2
    return 1
}

cmd_bench() {
    ensure_native_packages
    ensure_packages "${BENCH_PACKAGES[@]}"
    cmake --preset linux >/dev/null
    # Only the programs the bench runs: a test that does not build yet holds nothing up.
    cmake --build --preset linux -j "$JOBS" --target vlto_updater vlto_manifest digest_speed
    local windows=()
    if bench_wants_windows "$@"; then
        ensure_win32_packages
        ensure_win32_deps
        cmake --preset win32 >/dev/null
        cmake --build --preset win32 -j "$JOBS" --target vlto_updater digest_speed \
            desktop_holder commit_moves
        windows=(--windows-updater "$WIN32_BUILD_DIR/vlto_updater.exe"
            --windows-digest-tool "$WIN32_BUILD_DIR/bench/digest_speed.exe"
            --windows-desktop-holder "$WIN32_BUILD_DIR/bench/desktop_holder.exe"
            --windows-commit-moves "$WIN32_BUILD_DIR/bench/commit_moves.exe")
    fi

    local folder
    folder=$(bench_folder)
    mkdir -p "$folder"
    local tools="$ROOT/build/bench-tools"
    mkdir -p "$tools"
    cc -O2 -Wall -Wextra -o "$tools/write_floor" "$ROOT/bench/write_floor.c"
    cc -O2 -Wall -Wextra -o "$tools/measure" "$ROOT/bench/measure.c"
    python3 "$ROOT/bench/run_bench.py" \
        --updater "$ROOT/build/linux/vlto_updater" \
        --manifest-tool "$ROOT/build/linux/vlto_manifest" \
        --floor-tool "$tools/write_floor" \
        --measure-tool "$tools/measure" \
        --digest-tool "$ROOT/build/linux/bench/digest_speed" \
        "${windows[@]}" \
        --work "$folder" "$@"
}
