# The native Linux build and its tests.

build_linux() {
    ensure_native_packages
    cmake --preset linux >/dev/null
    cmake --build --preset linux -j "$JOBS"
}

test_linux() {
    ctest --preset linux -j "$JOBS"
}

cmd_build() {
    build_linux
    for extra in "${EXTRA_BUILDS[@]}"; do
        "$extra"
    done
}

# ./dev test runs every part; ./dev test PART runs one: linux (the quick loop: the native
# build and its suites), wine, sanitize or fuzz.
cmd_test() {
    case ${1:-all} in
        all)
            cmd_build
            test_linux
            for extra in "${EXTRA_TESTS[@]}"; do
                "$extra"
            done
            ;;
        linux) build_linux && test_linux ;;
        wine) build_linux && build_win32 && test_win32 ;;
        sanitize) test_sanitize ;;
        fuzz) test_fuzzers ;;
        *)
            echo "dev: ./dev test [linux|wine|sanitize|fuzz], not '$1'" >&2
            return 2
            ;;
    esac
}

# Later parts (the Windows build, sanitizers, fuzzers) add their steps to these lists.
EXTRA_BUILDS=()
EXTRA_TESTS=()
