# The Windows package: `cmake --build --preset win64 --target package` makes
# Vorrel-<version>-win64.zip in the build folder, one folder holding vorrel.exe, the
# modules it loads when first needed (vorrel-curl.dll, and vorrel-pdf.dll when poppler was
# built), and under licenses/ the licence of
# every library linked into them (scripts/setup-win64-licences gathers them into
# build/win64-licences from the Debian packages they were built from). Included by the
# top-level CMakeLists.txt for Windows builds, after the program's targets.
set(VORREL_WIN64_LICENCES "${PROJECT_SOURCE_DIR}/build/win64-licences")

vorrel_win64_program_targets(program_targets)
install(TARGETS ${program_targets} RUNTIME DESTINATION . LIBRARY DESTINATION .)
if(EXISTS "${PROJECT_SOURCE_DIR}/LICENSE")
  install(FILES "${PROJECT_SOURCE_DIR}/LICENSE" DESTINATION .)
endif()
if(EXISTS "${VORREL_WIN64_LICENCES}/versions.txt")
  file(REAL_PATH "${VORREL_WIN64_LICENCES}" licences)
  install(DIRECTORY "${licences}/" DESTINATION licenses)
else()
  # Packing without them would ship the libraries without their licences.
  install(CODE "message(FATAL_ERROR \"The libraries' licences are missing: run scripts/setup-win64-licences\")")
endif()

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME Vorrel)
set(CPACK_PACKAGE_VENDOR Vorrel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(VORREL_WIN64_PACKAGE "Vorrel-${PROJECT_VERSION}-win64")
set(CPACK_PACKAGE_FILE_NAME "${VORREL_WIN64_PACKAGE}")
set(CPACK_PACKAGE_DIRECTORY "${PROJECT_BINARY_DIR}")
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
# Without the debug information the build keeps for its own tests.
set(CPACK_STRIP_FILES ON)
include(CPack)

# vorrel_win64_package_check(): a test that makes the package and checks what the zip
# holds: the program, its modules, every gathered licence, and only
# programs and modules that import Windows' own DLLs.
function(vorrel_win64_package_check)
  vorrel_win64_program_files(expected)
  add_test(NAME win64_package_holds_the_program_and_the_licences
           COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${PROJECT_BINARY_DIR} -DLICENCES=${VORREL_WIN64_LICENCES}
                   -DZIP=${PROJECT_BINARY_DIR}/${VORREL_WIN64_PACKAGE}.zip -DEXPECTED=${expected}
                   -DOBJDUMP=${CMAKE_OBJDUMP} -P ${PROJECT_SOURCE_DIR}/cmake/win64-package-check.cmake)
  # Packing runs the build tool in the build folder: alone, so that no other test's
  # build step meets it.
  set_tests_properties(win64_package_holds_the_program_and_the_licences PROPERTIES LABELS unit RUN_SERIAL ON
                                                                                   TIMEOUT 300)
endfunction()
