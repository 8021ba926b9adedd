# Cross-compiling for 32-bit Windows with Debian's mingw-w64 compilers. The win32 thread
# model is named explicitly, so the result does not depend on which variant the system's
# alternatives point at.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(VLTO_MINGW_TRIPLET i686-w64-mingw32)
set(CMAKE_C_COMPILER ${VLTO_MINGW_TRIPLET}-gcc-win32)
set(CMAKE_CXX_COMPILER ${VLTO_MINGW_TRIPLET}-g++-win32)
set(CMAKE_RC_COMPILER ${VLTO_MINGW_TRIPLET}-windres)
set(CMAKE_AR ${VLTO_MINGW_TRIPLET}-gcc-ar-win32 CACHE FILEPATH "")
set(CMAKE_RANLIB ${VLTO_MINGW_TRIPLET}-gcc-ranlib-win32 CACHE FILEPATH "")

# Libraries and headers come only from the mingw-w64 sysroot and the copies that ./dev
# builds; the host's own (glibc, Debian's Boost libraries) are never picked up.
set(CMAKE_FIND_ROOT_PATH /usr/${VLTO_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
