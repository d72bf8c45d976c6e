# Cross build for 64-bit Windows with Debian's mingw-w64 (the posix thread model: the
# default win32 one has no std::thread), fully static, tested under Wine.
#
# Libraries: scripts/setup-win64 cross-builds every compiled library from Debian's source
# packages and gathers the header-only ones into one prefix, build/win64-deps. The prefix
# holds the usual pkg-config files and CMake package files, so the project's own
# find_package() and pkg_check_modules() calls find the Windows builds there and nothing of
# the Linux system: it is the only place searched besides mingw-w64's own sysroot.
# VORREL_WIN64_PREFIX (environment) names another prefix; setup-win64 uses it while it
# builds the libraries into a fresh one, and then no test emulator is set.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_AR x86_64-w64-mingw32-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB x86_64-w64-mingw32-gcc-ranlib-posix CACHE FILEPATH "")

# -static: no libwinpthread-1.dll, libstdc++ or libgcc DLL beside the program.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

if(DEFINED ENV{VORREL_WIN64_PREFIX})
  set(VORREL_WIN64_PREFIX "$ENV{VORREL_WIN64_PREFIX}")
else()
  # The link's target: pkg-config reports paths under it, and CMake leaves paths that are
  # already inside a find root as they are.
  file(REAL_PATH "${CMAKE_CURRENT_LIST_DIR}/../build/win64-deps" VORREL_WIN64_PREFIX)
  if(NOT EXISTS "${VORREL_WIN64_PREFIX}/lib")
    message(FATAL_ERROR "The Windows libraries are missing: run scripts/setup-win64")
  endif()
  # Every test binary runs under the project's Wine prefix (scripts/with-wine).
  set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/../scripts/with-wine;--exe")
  # Tests are listed when ctest runs, inside the Wine session, not at build time.
  set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
endif()

set(CMAKE_FIND_ROOT_PATH "${VORREL_WIN64_PREFIX}" /usr/x86_64-w64-mingw32)
list(APPEND CMAKE_PREFIX_PATH "${VORREL_WIN64_PREFIX}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(ENV{PKG_CONFIG_LIBDIR} "${VORREL_WIN64_PREFIX}/lib/pkgconfig:${VORREL_WIN64_PREFIX}/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
