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

cmd_test() {
    cmd_build
    test_linux
    for extra in "${EXTRA_TESTS[@]}"; do
        "$extra"
    done
}

# Later parts (the Windows build, sanitizers, fuzzers) add their steps to these lists.
EXTRA_BUILDS=()
EXTRA_TESTS=()
