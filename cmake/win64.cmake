# The Windows build's libraries: included by the top-level CMakeLists.txt before
# cmake/vorrel.cmake when building for Windows (cmake/toolchain-mingw64.cmake).
#
# scripts/setup-win64 puts every library into one prefix, build/win64-deps, with the usual
# pkg-config and CMake package files, so the project's find_package() and
# pkg_check_modules() calls find them unchanged (the toolchain file makes that prefix and
# mingw-w64's sysroot the only places searched):
#   SQLite::SQLite3, CURL::libcurl (Schannel, HTTP and HTTPS only), ZLIB::ZLIB, PNG::PNG,
#   GTest::gtest_main and GTest::gmock (Debian's googletest sources),
#   nlohmann_json::nlohmann_json, fmt::fmt (header-only mode), and the pkg-config modules
#   re2, libdeflate, stb, cpp-httplib (its one-header form), libcmark-gfm (with extensions),
#   freetype2, imgui.
# Only what differs from the Linux build is defined here: Dear ImGui with its Win32 and
# OpenGL 3 backends and FreeType instead of GLFW. Nothing of the Linux system is linked.
# The libraries found are cached with their paths: a new prefix needs a fresh cache.
if(DEFINED CACHE{VORREL_WIN64_PREFIX_USED} AND NOT VORREL_WIN64_PREFIX_USED STREQUAL VORREL_WIN64_PREFIX)
  message(FATAL_ERROR "build/win64-deps now names another prefix than this build's cache: "
                      "configure afresh (cmake --preset win64 --fresh)")
endif()
set(VORREL_WIN64_PREFIX_USED "${VORREL_WIN64_PREFIX}" CACHE INTERNAL "")
find_package(PkgConfig REQUIRED)
if(NOT TARGET vorrel::imgui)
  pkg_check_modules(IMGUI REQUIRED IMPORTED_TARGET imgui)
  add_library(vorrel_imgui INTERFACE)
  target_link_libraries(vorrel_imgui INTERFACE PkgConfig::IMGUI)
  add_library(vorrel::imgui ALIAS vorrel_imgui)
endif()

# vorrel_win64_import_check(): a test that every program and module of the build imports
# only DLLs that Windows itself ships (a missing DLL fails silently under Wine).
function(vorrel_win64_import_check)
  add_test(NAME win64_imports_only_system_dlls
           COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${PROJECT_BINARY_DIR} -DOBJDUMP=x86_64-w64-mingw32-objdump
                   -P ${PROJECT_SOURCE_DIR}/cmake/win64-imports.cmake)
  set_tests_properties(win64_imports_only_system_dlls PROPERTIES LABELS unit)
endfunction()
