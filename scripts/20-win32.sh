# The 32-bit Windows build (cross-compiled with mingw-w64) and its end-to-end suite under
# Wine. Boost, libsodium, libcrypto and libzstd for the target are built once from Debian's own
# source packages into build/deps/win32 and reused; a stamp file says they are complete.

WIN32_BUILD_DIR="$ROOT/build/win32"
WIN32_DEPS_DIR="$ROOT/build/deps/win32"
# Bump when the way the dependencies are built changes, so that old copies are rebuilt.
WIN32_DEPS_STAMP="$WIN32_DEPS_DIR/.complete-6"
WIN32_CXX=i686-w64-mingw32-g++-win32
WIN32_AR=i686-w64-mingw32-gcc-ar-win32

WIN32_PACKAGES=(
    g++-mingw-w64-i686 binutils-mingw-w64-i686
    wine wine32:i386 xvfb
    autoconf automake libtool dpkg-dev xz-utils perl
)

# The files of Boost 1.74 that paths and the text archives need; Boost.System is header-only.
WIN32_BOOST_FILESYSTEM_SOURCES=(
    codecvt_error_category directory exception operations path path_traits portability
    unique_path utf8_codecvt_facet windows_file_codecvt
)
WIN32_BOOST_SERIALIZATION_SOURCES=(
    archive_exception basic_archive basic_iarchive basic_iserializer basic_oarchive
    basic_oserializer basic_pointer_iserializer basic_pointer_oserializer basic_serializer_map
    basic_text_iprimitive basic_text_oprimitive extended_type_info extended_type_info_typeid
    text_iarchive text_oarchive void_cast stl_port codecvt_null utf8_codecvt_facet
)

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# wine32 exists only once the i386 architecture is known to dpkg and apt.
ensure_i386_architecture() {
    if ! dpkg --print-foreign-architectures | grep -qx i386; then
        echo "dev: adding the i386 architecture for wine32" >&2
        as_root dpkg --add-architecture i386
        APT_UPDATED=
    fi
}

# `apt-get source` needs a deb-src entry; it mirrors the binary entry of Debian's archive.
ensure_deb_src() {
    local list=/etc/apt/sources.list.d/vlto-debian-src.sources
    if grep -qs '^Types:.*deb-src' /etc/apt/sources.list.d/*.sources ||
        grep -qs '^deb-src ' /etc/apt/sources.list /etc/apt/sources.list.d/*.list; then
        return 0
    fi
    echo "dev: adding a deb-src entry for Debian's archive" >&2
    local template=/etc/apt/sources.list.d/debian.sources
    if [ -f "$template" ]; then
        sed -e 's/^Types:.*/Types: deb-src/' "$template" | as_root tee "$list" >/dev/null
    else
        # A one-line sources.list only: take its Debian lines and ask for sources.
        grep -E '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' |
            as_root tee /etc/apt/sources.list.d/vlto-debian-src.list >/dev/null
    fi
    APT_UPDATED=
    as_root apt-get update -qq
    APT_UPDATED=1
}

ensure_win32_packages() {
    ensure_i386_architecture
    ensure_packages "${WIN32_PACKAGES[@]}"
}

# Compiles the listed Boost sources of one library in parallel and archives them.
build_boost_library() {
    local library=$1 source_root=$2 include_dir=$3
    shift 3
    local objects="$WIN32_DEPS_DIR/obj/$library"
    mkdir -p "$objects"
    printf '%s\n' "$@" |
        xargs -P "$JOBS" -I{} "$WIN32_CXX" -std=c++17 -O2 -DBOOST_ALL_NO_LIB \
            -isystem "$include_dir" -c "$source_root/libs/$library/src/{}.cpp" \
            -o "$objects/{}.o"
    rm -f "$WIN32_DEPS_DIR/lib/libboost_$library.a"
    "$WIN32_AR" rcs "$WIN32_DEPS_DIR/lib/libboost_$library.a" "$objects"/*.o
}

build_win32_boost() {
    local work=$1
    (cd "$work" && apt-get source --download-only boost1.74 >/dev/null 2>&1) ||
        { echo "dev: apt-get source boost1.74 failed" >&2; return 1; }
    # Only the library sources are needed; the headers are Debian's installed ones.
    tar -xJf "$work"/boost1.74_*.orig.tar.xz -C "$work" --wildcards \
        'boost*/libs/filesystem/src/*' 'boost*/libs/serialization/src/*'
    local source_root
    source_root=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'boost*' | head -n 1)
    # Debian's patches for these two libraries, applied as the package build does.
    tar -xJf "$work"/boost1.74_*.debian.tar.xz -C "$work" debian/patches
    local patch
    while read -r patch; do
        [ -n "$patch" ] && [ "${patch#\#}" = "$patch" ] || continue
        if grep -qE '^\+\+\+ [^ ]*libs/(filesystem|serialization)/src/' "$work/debian/patches/$patch"; then
            patch -d "$source_root" -p1 -s <"$work/debian/patches/$patch"
        fi
    done <"$work/debian/patches/series"

    # The headers of libboost-dev match the sources; a folder holding only a `boost` link
    # keeps the rest of /usr/include (glibc's headers) away from the cross compiler.
    mkdir -p "$WIN32_DEPS_DIR/include" "$WIN32_DEPS_DIR/lib"
    ln -sfn /usr/include/boost "$WIN32_DEPS_DIR/include/boost"
    build_boost_library filesystem "$source_root" "$WIN32_DEPS_DIR/include" \
        "${WIN32_BOOST_FILESYSTEM_SOURCES[@]}"
    build_boost_library serialization "$source_root" "$WIN32_DEPS_DIR/include" \
        "${WIN32_BOOST_SERIALIZATION_SOURCES[@]}"
}

build_win32_sodium() {
    local work=$1
    (cd "$work" && apt-get source --download-only libsodium >/dev/null 2>&1) ||
        { echo "dev: apt-get source libsodium failed" >&2; return 1; }
    (cd "$work" && dpkg-source --no-check -x libsodium_*.dsc sodium >/dev/null)
    (
        cd "$work/sodium"
        # Debian's orig tarball carries no configure script.
        ./autogen.sh -s >autogen.log 2>&1
        ./configure --host=i686-w64-mingw32 --disable-shared --enable-static \
            --enable-minimal --prefix="$WIN32_DEPS_DIR" \
            CC=i686-w64-mingw32-gcc-win32 CFLAGS=-O2 >configure.log 2>&1
        make -j "$JOBS" >make.log 2>&1
        make install >install.log 2>&1
    ) || { echo "dev: building libsodium failed; logs in $work/sodium" >&2; return 1; }
}

# Downloads the newest source of `package` that the archive serves whole: a mirror can list
# a version whose files it no longer has, so older ones listed are tried in turn.
download_newest_source() {
    local work=$1 package=$2 version
    for version in $(apt-cache showsrc "$package" | sed -n 's/^Version: //p' | sort -ruV); do
        if (cd "$work" && apt-get source --download-only "$package=$version" >/dev/null 2>&1); then
            return 0
        fi
        rm -f "$work/${package}_"*
    done
    echo "dev: apt-get source $package failed for every version listed" >&2
    return 1
}

# Only libcrypto, for SHA-256: with the assembly that uses the CPU's SHA instructions when
# present. Left out: the shared library, tests, everything loaded at run time (engines,
# provider modules, the configuration file, which would be read from a folder of the
# user's machine) and the algorithms nothing here needs, which keeps the build short and
# the exe small.
WIN32_CRYPTO_OPTIONS=(
    no-shared no-tests no-module no-dso no-engine no-autoload-config no-legacy no-deprecated
    no-ui-console no-sock no-async no-err no-cms no-ts no-ocsp no-ct no-srp no-comp no-rfc3779
    no-camellia no-aria no-sm2 no-sm3 no-sm4 no-siphash no-dsa no-dh no-ec no-chacha
    no-poly1305 no-blake2 no-scrypt no-rmd160 no-ocb no-siv no-cmac no-multiblock
)

build_win32_crypto() {
    local work=$1
    download_newest_source "$work" openssl || return 1
    (cd "$work" && dpkg-source --no-check -x openssl_*.dsc openssl >/dev/null) || return 1
    (
        cd "$work/openssl" || exit 1
        # Debian's patch for position-independent x86 assembly writes ELF relocations, which
        # a Windows object file cannot hold; the upstream assembly is used instead.
        patch -R -p1 -s <debian/patches/pic.patch &&
            ./Configure mingw --prefix="$WIN32_DEPS_DIR" --libdir=lib \
                CC=i686-w64-mingw32-gcc-win32 AR="$WIN32_AR" \
                RANLIB=i686-w64-mingw32-gcc-ranlib-win32 RC=i686-w64-mingw32-windres \
                "${WIN32_CRYPTO_OPTIONS[@]}" >configure.log 2>&1 &&
            make -j "$JOBS" build_generated >generate.log 2>&1 &&
            make -j "$JOBS" libcrypto.a >make.log 2>&1 &&
            mkdir -p "$WIN32_DEPS_DIR/include/openssl" "$WIN32_DEPS_DIR/lib" &&
            cp include/openssl/*.h "$WIN32_DEPS_DIR/include/openssl/" &&
            cp libcrypto.a "$WIN32_DEPS_DIR/lib/"
    ) || { echo "dev: building libcrypto failed; logs in $work/openssl" >&2; return 1; }
}

# libzstd as one static library, from Debian's source: its decoder for the updater, and its
# encoder for the vendor's tool, which makes the patches and compressed forms (the updater
# links only what it calls). No legacy formats, no threads, no assembly (the one source of
# it is for x86-64).
build_win32_zstd() {
    local work=$1
    download_newest_source "$work" libzstd || return 1
    (cd "$work" && dpkg-source --no-check -x libzstd_*.dsc zstd >/dev/null) || return 1
    local objects="$WIN32_DEPS_DIR/obj/zstd" source
    mkdir -p "$objects" "$WIN32_DEPS_DIR/include" "$WIN32_DEPS_DIR/lib"
    (
        cd "$work/zstd/lib" || exit 1
        for source in common/*.c compress/*.c decompress/*.c; do
            echo "$source"
        done | xargs -P "$JOBS" -I{} sh -c 'i686-w64-mingw32-gcc-win32 -O2 \
            -DZSTD_LEGACY_SUPPORT=0 -DZSTD_DISABLE_ASM -DXXH_NAMESPACE=ZSTD_ \
            -c "$1" -o "$2/$(echo "$1" | tr / _).o"' sh {} "$objects" &&
            rm -f "$WIN32_DEPS_DIR/lib/libzstd.a" &&
            "$WIN32_AR" rcs "$WIN32_DEPS_DIR/lib/libzstd.a" "$objects"/*.o &&
            cp zstd.h zstd_errors.h "$WIN32_DEPS_DIR/include/"
    ) || { echo "dev: building libzstd failed; sources in $work/zstd" >&2; return 1; }
}

ensure_win32_deps() {
    [ -f "$WIN32_DEPS_STAMP" ] && return 0
    ensure_deb_src
    echo "dev: building Boost, libsodium, libcrypto and libzstd for i686-w64-mingw32 (once)" >&2
    local started=$SECONDS work
    rm -rf "$WIN32_DEPS_DIR"
    mkdir -p "$WIN32_DEPS_DIR"
    work=$(mktemp -d "$ROOT/build/deps/win32-src.XXXXXX")
    build_win32_boost "$work"
    build_win32_sodium "$work"
    build_win32_crypto "$work"
    build_win32_zstd "$work"
    rm -rf "$work" "$WIN32_DEPS_DIR/obj"
    touch "$WIN32_DEPS_STAMP"
    echo "dev: Windows dependencies built in $((SECONDS - started)) s" >&2
}

build_win32() {
    ensure_win32_packages
    ensure_win32_deps
    cmake --preset win32 >/dev/null
    cmake --build --preset win32 -j "$JOBS"
    # The native build hosts the Wine suite, which needs to know where the exe is.
    cmake --preset linux -DVLTO_WIN32_BUILD_DIR="$WIN32_BUILD_DIR" >/dev/null
    cmake --build --preset linux -j "$JOBS" --target wine_end_to_end_test
}

# Every Wine case is a test of its own (tests/CMakeLists.txt); options go to ctest, so
# `-R PATTERN` runs the matching cases only, after the one that prepares their prefix.
test_win32() {
    ctest --preset wine "$@"
}

EXTRA_BUILDS+=(build_win32)
EXTRA_TESTS+=(test_win32)
