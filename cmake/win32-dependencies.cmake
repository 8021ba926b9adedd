# The libraries of the Windows cross build: Boost.Filesystem, Boost.Serialization,
# libsodium, libcrypto and libzstd, compiled for i686-w64-mingw32 from Debian's source
# packages by ./dev into build/deps/win32. Everything is linked statically, so the exe imports only
# system DLLs.

set(VLTO_WIN32_DEPS_DIR "${CMAKE_SOURCE_DIR}/build/deps/win32" CACHE PATH
    "Boost, libsodium and libcrypto built for the Windows target")

foreach(library
        ${VLTO_WIN32_DEPS_DIR}/lib/libboost_filesystem.a
        ${VLTO_WIN32_DEPS_DIR}/lib/libboost_serialization.a
        ${VLTO_WIN32_DEPS_DIR}/lib/libsodium.a
        ${VLTO_WIN32_DEPS_DIR}/lib/libcrypto.a
        ${VLTO_WIN32_DEPS_DIR}/lib/libzstd.a)
    if(NOT EXISTS ${library})
        message(FATAL_ERROR "${library} is missing: `./dev build` builds it.")
    endif()
endforeach()

# The include folder holds only a link to Debian's Boost headers (the same version as
# the sources), never /usr/include itself, whose glibc headers break mingw's.
add_library(vlto::boost INTERFACE IMPORTED)
target_include_directories(vlto::boost SYSTEM INTERFACE ${VLTO_WIN32_DEPS_DIR}/include)
target_link_libraries(vlto::boost INTERFACE
    ${VLTO_WIN32_DEPS_DIR}/lib/libboost_serialization.a
    ${VLTO_WIN32_DEPS_DIR}/lib/libboost_filesystem.a)
target_compile_definitions(vlto::boost INTERFACE BOOST_ALL_NO_LIB BOOST_FILESYSTEM_NO_DEPRECATED)

add_library(vlto::sodium STATIC IMPORTED)
set_target_properties(vlto::sodium PROPERTIES
    IMPORTED_LOCATION ${VLTO_WIN32_DEPS_DIR}/lib/libsodium.a
    INTERFACE_INCLUDE_DIRECTORIES ${VLTO_WIN32_DEPS_DIR}/include
    INTERFACE_COMPILE_DEFINITIONS SODIUM_STATIC)

# libcrypto calls system DLLs only: kernel32, advapi32 (its random source and event log)
# and user32 (its check for a service's window station, and the message box it shows
# otherwise). The ws2_32 and crypt32 that OpenSSL's own build names serve the sockets and
# engines this build leaves out.
add_library(vlto::crypto STATIC IMPORTED)
set_target_properties(vlto::crypto PROPERTIES
    IMPORTED_LOCATION ${VLTO_WIN32_DEPS_DIR}/lib/libcrypto.a
    INTERFACE_INCLUDE_DIRECTORIES ${VLTO_WIN32_DEPS_DIR}/include
    INTERFACE_LINK_LIBRARIES "advapi32;user32")

# libzstd calls the C run-time only.
add_library(vlto::zstd STATIC IMPORTED)
set_target_properties(vlto::zstd PROPERTIES
    IMPORTED_LOCATION ${VLTO_WIN32_DEPS_DIR}/lib/libzstd.a
    INTERFACE_INCLUDE_DIRECTORIES ${VLTO_WIN32_DEPS_DIR}/include)

# The system libraries the Win32 layer calls: windows, the shell's command-line parser,
# the URL moniker with WinINet's cache and options, and the COM interface ids.
add_library(vlto::win32_system INTERFACE IMPORTED)
target_link_libraries(vlto::win32_system INTERFACE wininet shlwapi shell32 user32 advapi32)

# Wide Win32 calls by default; Windows 7 is the oldest system served.
add_compile_definitions(UNICODE _UNICODE _WIN32_WINNT=0x0601 WINVER=0x0601 NOMINMAX)
# One self-contained exe: the C++ run-time and libgcc are linked in, not taken from DLLs.
add_link_options(-static -static-libgcc -static-libstdc++)
# The exe users receive carries no symbols.
add_link_options($<$<CONFIG:Release>:-s>)
