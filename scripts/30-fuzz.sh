# libFuzzer targets for the parsers of untrusted input, built with clang under
# AddressSanitizer and UBSan (preset fuzz). Each runs on a copy of its committed corpus in
# fuzz/corpus/<name>/, so the corpus in the tree changes only when someone adds to it.
# An input that crashes, leaks, hangs or runs out of memory is kept in build/fuzz/findings/.

FUZZ_PACKAGES=(clang libclang-rt-14-dev)
FUZZ_TARGETS=(minisign update_manifest download_url release_index update_root)
FUZZ_FINDINGS_DIR="$ROOT/build/fuzz/findings"

build_fuzzers() {
    ensure_native_packages
    ensure_packages "${FUZZ_PACKAGES[@]}"
    cmake --preset fuzz >/dev/null
    cmake --build --preset fuzz -j "$JOBS"
}

# Runs one target for SECONDS on a scratch copy of its corpus; its log goes to LOG.
run_fuzzer() {
    local target=$1 seconds=$2 log=$3
    local work
    work=$(mktemp -d "${TMPDIR:-/tmp}/vlto-fuzz-$target.XXXXXX")
    cp -R "fuzz/corpus/$target/." "$work/"
    local status=0
    "build/fuzz/fuzz/${target}_fuzz" "$work" \
        -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$FUZZ_FINDINGS_DIR/$target-" >"$log" 2>&1 || status=$?
    rm -rf "$work"
    return "$status"
}

# ./dev fuzz [SECONDS]: every target for SECONDS (60 by default), all at once.
cmd_fuzz() {
    local seconds=${1:-60}
    case $seconds in
        '' | *[!0-9]*) echo "dev: fuzz takes a number of seconds, not '$seconds'" >&2; return 2 ;;
    esac
    build_fuzzers
    mkdir -p "$FUZZ_FINDINGS_DIR"
    local logs
    logs=$(mktemp -d "${TMPDIR:-/tmp}/vlto-fuzz-logs.XXXXXX")
    local target pids=()
    for target in "${FUZZ_TARGETS[@]}"; do
        run_fuzzer "$target" "$seconds" "$logs/$target.log" &
        pids+=($!)
    done
    local failed=0 i runs
    for i in "${!FUZZ_TARGETS[@]}"; do
        target=${FUZZ_TARGETS[$i]}
        if wait "${pids[$i]}"; then
            runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$logs/$target.log")
            echo "fuzz: ${target}_fuzz ran ${runs:-?} inputs in ${seconds} s, no findings"
        else
            failed=1
            echo "fuzz: ${target}_fuzz found a fault; the input is in $FUZZ_FINDINGS_DIR:" >&2
            grep -E -A 25 '^==[0-9]+==ERROR|runtime error|^==[0-9]+== ERROR|ALARM|deadly signal' \
                "$logs/$target.log" | head -n 60 >&2 || tail -n 40 "$logs/$target.log" >&2
        fi
    done
    rm -rf "$logs"
    return "$failed"
}

test_fuzzers() {
    cmd_fuzz 60
}

EXTRA_TESTS+=(test_fuzzers)
