# Cross-compiling for 64-bit Windows with Debian's MinGW-w64 (POSIX thread model, for std::thread and C++20).
# ZELMORA_WINDOWS_PREFIX names the prefix that scripts/windows-sdk fills; CMake looks for libraries only there.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_triple}-windres)
set(CMAKE_AR ${_triple}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${_triple}-ranlib CACHE FILEPATH "")

if(NOT ZELMORA_WINDOWS_PREFIX AND DEFINED ENV{ZELMORA_WINDOWS_PREFIX})
    set(ZELMORA_WINDOWS_PREFIX "$ENV{ZELMORA_WINDOWS_PREFIX}")
endif()
# try_compile projects get a fresh cache: hand the prefix on to them.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZELMORA_WINDOWS_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/${_triple} ${ZELMORA_WINDOWS_PREFIX})
set(CMAKE_PREFIX_PATH ${ZELMORA_WINDOWS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must not see the build machine's .pc files.
set(ENV{PKG_CONFIG_LIBDIR} "${ZELMORA_WINDOWS_PREFIX}/lib/pkgconfig:${ZELMORA_WINDOWS_PREFIX}/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
set(ENV{PKG_CONFIG_PATH} "")
