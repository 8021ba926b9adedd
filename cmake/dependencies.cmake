# Imported targets for the libraries the updater calls. On the native build they come
# from Debian's packages; the Windows cross build points at the copies that ./dev builds
# from Debian's source packages (see cmake/win32-dependencies.cmake).

set(VLTO_WARNINGS -Wall -Wextra)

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

# libcrypto for SHA-256: the same library libcurl loads for TLS.
find_package(OpenSSL 3.0 REQUIRED COMPONENTS Crypto)
add_library(vlto::crypto ALIAS OpenSSL::Crypto)

find_package(CURL REQUIRED)
add_library(vlto::curl ALIAS CURL::libcurl)
