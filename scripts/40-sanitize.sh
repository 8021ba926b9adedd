# The Linux unit and end-to-end suites once more, built with AddressSanitizer and
# UndefinedBehaviorSanitizer in build/linux-sanitize (preset linux-sanitize). Every suite
# of the normal build runs there except memcheck's, which cannot run a sanitized program.
# Most cases wait on child processes, the loopback server or a stalled download rather
# than on the processor, so they run two per core.

test_sanitize() {
    ensure_native_packages
    cmake --preset linux-sanitize >/dev/null
    cmake --build --preset linux-sanitize -j "$JOBS"
    ctest --preset linux-sanitize -j "$((JOBS * 2))" "$@"
}

EXTRA_TESTS+=(test_sanitize)
