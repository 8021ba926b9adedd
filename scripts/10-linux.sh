# The native Linux build and its tests.

build_linux() {
    ensure_native_packages
    cmake --preset linux >/dev/null
    cmake --build --preset linux -j "$JOBS"
}

# Options after the part go to ctest as they are, so `-R PATTERN` runs only the tests
# whose names match.
test_linux() {
    ctest --preset linux -j "$JOBS" "$@"
}

cmd_build() {
    build_linux
    for extra in "${EXTRA_BUILDS[@]}"; do
        "$extra"
    done
}

# ./dev test runs every part; ./dev test PART runs one: linux (the quick loop: the native
# build and its suites), wine, sanitize or fuzz. After linux, wine or sanitize come ctest's
# own options, for instance `-R PATTERN` to run the matching tests only: everything they
# need is built first, as for the whole part.
cmd_test() {
    local part=${1:-all}
    [ $# -eq 0 ] || shift
    case $part in
        all | fuzz)
            if [ $# -gt 0 ]; then
                echo "dev: ./dev test $part takes no ctest options ('$*'); give them after" \
                    "linux, wine or sanitize, e.g. ./dev test linux -R PATTERN" >&2
                return 2
            fi
            ;;
    esac
    case $part in
        all)
            cmd_build
            test_linux
            for extra in "${EXTRA_TESTS[@]}"; do
                "$extra"
            done
            ;;
        linux) build_linux && test_linux "$@" ;;
        wine) build_linux && build_win32 && test_win32 "$@" ;;
        sanitize) test_sanitize "$@" ;;
        fuzz) test_fuzzers ;;
        -*)
            echo "dev: name the part before ctest's options: ./dev test linux $part ..." \
                "(or wine, sanitize)" >&2
            return 2
            ;;
        *)
            echo "dev: ./dev test [linux|wine|sanitize|fuzz] [CTEST OPTIONS], not '$part'" >&2
            return 2
            ;;
    esac
}

# Later parts (the Windows build, sanitizers, fuzzers) add their steps to these lists.
EXTRA_BUILDS=()
EXTRA_TESTS=()
