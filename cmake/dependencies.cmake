# Imported targets for the libraries the updater calls. On the native build they come
# from Debian's packages; the Windows cross build points at the copies that ./dev builds
# from Debian's source packages (see cmake/win32-dependencies.cmake).

# A result the code drops without saying so is an error: a call made for what it may
# achieve says that where it is made (IgnoreOutcome).
set(VLTO_WARNINGS -Wall -Wextra -Werror=unused-result)

if(WIN32)
    include(${CMAKE_CURRENT_LIST_DIR}/win32-dependencies.cmake)
    return()
endif()

find_package(Boost 1.74 REQUIRED COMPONENTS filesystem serialization)
add_library(vlto::boost INTERFACE IMPORTED)
target_link_libraries(vlto::boost INTERFACE Boost::filesystem Boost::serialization Boost::headers)
target_compile_definitions(vlto::boost INTERFACE BOOST_FILESYSTEM_NO_DEPRECATED)

find_package(PkgConfig REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
add_library(vlto::sodium ALIAS PkgConfig::SODIUM)

# libzstd's decoder for the compressed forms and patches of a release.
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
add_library(vlto::zstd ALIAS PkgConfig::ZSTD)

# libcrypto for SHA-256: the same library libcurl loads for TLS.
find_package(OpenSSL 3.0 REQUIRED COMPONENTS SSL Crypto)
add_library(vlto::crypto ALIAS OpenSSL::Crypto)

# libcurl as ./dev builds it from Debian's curl source (scripts/15-curl.sh): static, with
# HTTP, HTTPS and FILE only, over the system's OpenSSL and nghttp2.
set(VLTO_LINUX_DEPS_DIR "${CMAKE_SOURCE_DIR}/build/deps/linux" CACHE PATH
    "libcurl built for the native build")
if(NOT EXISTS ${VLTO_LINUX_DEPS_DIR}/lib/libcurl.a)
    message(FATAL_ERROR "${VLTO_LINUX_DEPS_DIR}/lib/libcurl.a is missing: `./dev build` builds it.")
endif()
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
find_package(Threads REQUIRED)
add_library(vlto::curl STATIC IMPORTED)
set_target_properties(vlto::curl PROPERTIES
    IMPORTED_LOCATION ${VLTO_LINUX_DEPS_DIR}/lib/libcurl.a
    INTERFACE_INCLUDE_DIRECTORIES ${VLTO_LINUX_DEPS_DIR}/include
    INTERFACE_LINK_LIBRARIES "PkgConfig::NGHTTP2;OpenSSL::SSL;OpenSSL::Crypto;Threads::Threads")
