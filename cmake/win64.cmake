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

# vorrel_win64_program_targets(VAR): what the program is made of, for its package and its
# checks: the target of vorrel.exe and of each module it loads when a feature first needs
# it (vorrel_program_module: vorrel-curl.dll, vorrel-pdf.dll when poppler was built).
# Call it once src/ has been read.
function(vorrel_win64_program_targets var)
  set(found vorrel)
  set(dirs ${PROJECT_SOURCE_DIR}/src)
  while(dirs)
    list(POP_FRONT dirs dir)
    get_directory_property(subdirs DIRECTORY ${dir} SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_directory_property(targets DIRECTORY ${dir} BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      if(type STREQUAL "MODULE_LIBRARY")
        list(APPEND found ${target})
      endif()
    endforeach()
  endwhile()
  set(${var} ${found} PARENT_SCOPE)
endfunction()

# vorrel_win64_program_files(VAR): their file names (generator expressions), separated
# by commas, for a test's command line.
function(vorrel_win64_program_files var)
  vorrel_win64_program_targets(targets)
  list(TRANSFORM targets REPLACE "(.+)" "$<TARGET_FILE_NAME:\\1>")
  list(JOIN targets "," files)
  set(${var} ${files} PARENT_SCOPE)
endfunction()

# vorrel_win64_import_check(): a test that every program and module of the build imports
# only DLLs that Windows itself ships (a missing DLL fails silently under Wine).
# The program and its modules must be among them.
function(vorrel_win64_import_check)
  vorrel_win64_program_files(required)
  add_test(NAME win64_imports_only_system_dlls
           COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${PROJECT_BINARY_DIR} -DOBJDUMP=x86_64-w64-mingw32-objdump
                   -DREQUIRED=${required} -P ${PROJECT_SOURCE_DIR}/cmake/win64-imports.cmake)
  set_tests_properties(win64_imports_only_system_dlls PROPERTIES LABELS unit)
endfunction()
