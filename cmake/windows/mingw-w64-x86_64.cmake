# Cross-compiles for Windows x64 with Debian's MinGW-w64 (the posix thread model, which
# std::thread and std::mutex need). TESSIM_WINDOWS_PREFIX (a -D or the environment) names the
# prefix that scripts/cross-windows.sh builds the dependencies into.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(tessim_mingw_host x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${tessim_mingw_host}-gcc-posix)
set(CMAKE_CXX_COMPILER ${tessim_mingw_host}-g++-posix)
set(CMAKE_RC_COMPILER ${tessim_mingw_host}-windres)

if(NOT TESSIM_WINDOWS_PREFIX)
  set(TESSIM_WINDOWS_PREFIX "$ENV{TESSIM_WINDOWS_PREFIX}")
endif()
# Headers and libraries only from the MinGW sysroot (its zlib) and the prefix: a build machine's
# /usr/include would bring glibc's headers into a Windows build.
set(CMAKE_FIND_ROOT_PATH /usr/${tessim_mingw_host} ${TESSIM_WINDOWS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} "${TESSIM_WINDOWS_PREFIX}/lib/pkgconfig:/usr/${tessim_mingw_host}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Debian 12's wine64 package keeps its loader out of PATH.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)
