# The warnings of the program's own code, for src/ and every folder of tests, benchmarks
# and fuzz targets that builds code (each calls vorrel_code_warnings at the top of its
# CMakeLists.txt, which scripts/lint checks): hidden names and conversions that may
# change a value (where one is meant, the cast says so; GCC's sets of these, as clang's
# -Wconversion takes in more), what standard C++ lacks, a class with virtual functions
# and a destructor that is not, and C-style casts. Third-party headers are system
# headers and not checked. The options hold for the calling folder and the folders it
# adds after the call.
set(VORREL_CODE_WARNINGS_GNU -Wshadow -Wconversion)
set(VORREL_CODE_WARNINGS -Wpedantic -Wnon-virtual-dtor -Wold-style-cast)
macro(vorrel_code_warnings)
  add_compile_options("$<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CXX_COMPILER_ID:GNU>>:${VORREL_CODE_WARNINGS_GNU}>"
                      "$<$<COMPILE_LANGUAGE:CXX>:${VORREL_CODE_WARNINGS}>")
endmacro()

# vorrel_library(name SOURCES ... DEPS ...): one static library per module.
function(vorrel_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# vorrel_test(name LABEL unit|x11|peer|smoke SOURCES ... DEPS ... [FRONT_CASES ...]): one
# test binary, each test case registered with CTest under the given label. FRONT_CASES
# (gtest patterns) are the cases that put a window of theirs in front: they share the
# display's lock with the tests whose keys go to the window in front.
function(vorrel_test name)
  cmake_parse_arguments(ARG "" "LABEL;TIMEOUT" "SOURCES;DEPS;FRONT_CASES" ${ARGN})
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  # ThreadSanitizer runs the program 5 to 15 times slower.
  if(CMAKE_CXX_FLAGS MATCHES "sanitize=thread")
    math(EXPR ARG_TIMEOUT "${ARG_TIMEOUT} * 5")
  endif()
  # Test files that exercise Linux itself are left out of the Windows build, each
  # named with its reason in tests/CMakeLists.txt (VORREL_LINUX_ONLY_TESTS).
  if(WIN32)
    foreach(skipped ${VORREL_LINUX_ONLY_TESTS})
      list(FILTER ARG_SOURCES EXCLUDE REGEX "(^|/)${skipped}$")
    endforeach()
    if(NOT ARG_SOURCES)
      return()
    endif()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} vorrel_test_support GTest::gtest_main GTest::gmock Threads::Threads)
  if(WIN32)
    # setenv and unsetenv for the tests' own environment edits.
    target_compile_options(${name} PRIVATE -include ${PROJECT_SOURCE_DIR}/tests/platform/win32/posix_env_win32.h)
    # A crash ends the program at once, failing its test.
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/platform/win32/crash_exit_win32.cpp)
  endif()
  set(props LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT})
  if(ARG_LABEL STREQUAL "x11" OR ARG_LABEL STREQUAL "smoke")
    list(APPEND props RESOURCE_LOCK x11_display)
  endif()
  set(left_out "")
  if(WIN32 AND VORREL_LINUX_ONLY_TEST_CASES)
    list(JOIN VORREL_LINUX_ONLY_TEST_CASES ":" left_out)
  endif()
  if(ARG_FRONT_CASES)
    list(JOIN ARG_FRONT_CASES ":" front)
    gtest_discover_tests(${name} PROPERTIES ${props} RESOURCE_LOCK x11_display DISCOVERY_TIMEOUT 60
                         TEST_FILTER "${front}-${left_out}")
    set(left_out "${front}:${left_out}")
  endif()
  set(filter "")
  if(left_out)
    set(filter TEST_FILTER "-${left_out}")
  endif()
  gtest_discover_tests(${name} PROPERTIES ${props} DISCOVERY_TIMEOUT 60 ${filter})
endfunction()

# vorrel_module(name DEPS ...): a library of every .cpp in the calling folder (an
# interface library while the folder has none yet).
function(vorrel_module name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(sources)
    vorrel_library(${name} SOURCES ${sources} DEPS ${ARG_DEPS} PRIVATE_DEPS ${ARG_PRIVATE_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# vorrel_module_tests(name LABEL l DEPS ...): one test binary of every *_test.cpp in
# the calling folder, if there are any.
function(vorrel_module_tests name)
  cmake_parse_arguments(ARG "" "LABEL;TIMEOUT" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(sources)
    vorrel_test(${name} LABEL ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT} SOURCES ${sources} DEPS ${ARG_DEPS})
  endif()
endfunction()

# Dear ImGui with GLFW and FreeType: Debian's libimgui.a already holds those backends,
# which need the libraries below besides imgui.pc. Its GL backends are never linked in:
# the program draws in software.
if(NOT TARGET vorrel::imgui)
  pkg_check_modules(IMGUI REQUIRED IMPORTED_TARGET imgui)
  pkg_check_modules(GLFW3 REQUIRED IMPORTED_TARGET glfw3)
  pkg_check_modules(FREETYPE REQUIRED IMPORTED_TARGET freetype2)
  add_library(vorrel_imgui INTERFACE)
  target_link_libraries(vorrel_imgui INTERFACE PkgConfig::IMGUI PkgConfig::GLFW3 PkgConfig::STB PkgConfig::FREETYPE)
  add_library(vorrel::imgui ALIAS vorrel_imgui)
endif()

# cmark-gfm with its extensions (tables).
if(NOT TARGET vorrel::cmark)
  pkg_check_modules(CMARK_GFM REQUIRED IMPORTED_TARGET libcmark-gfm)
  add_library(vorrel_cmark INTERFACE)
  target_link_libraries(vorrel_cmark INTERFACE PkgConfig::CMARK_GFM)
  add_library(vorrel::cmark ALIAS vorrel_cmark)
endif()

# vorrel_program_module(name MODULE file-name SOURCES ... DEPS ...): a library the
# program loads when a feature first needs it (platform/library.h), built next to the
# program as file-name plus the system's suffix (.so, .dll). Only its entry is exported.
set(VORREL_MODULE_DIR ${PROJECT_BINARY_DIR}/src)
function(vorrel_program_module name)
  cmake_parse_arguments(ARG "" "MODULE" "SOURCES;DEPS" ${ARGN})
  add_library(${name} MODULE ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES PREFIX "" OUTPUT_NAME ${ARG_MODULE} LIBRARY_OUTPUT_DIRECTORY ${VORREL_MODULE_DIR}
                                           CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
endfunction()
