# cmake -DBUILD_DIR=dir -DOBJDUMP=objdump [-DREQUIRED=names] -P win64-imports.cmake: fails
# when a .exe or .dll under BUILD_DIR imports a DLL that is not part of Windows (e.g.
# libwinpthread-1.dll or libstdc++-6.dll when a link was not static), naming the file and
# the DLL, or when a file named in REQUIRED (comma-separated: vorrel.exe,vorrel-pdf.dll) is
# not there.
cmake_minimum_required(VERSION 3.25)
string(REPLACE "," ";" REQUIRED "${REQUIRED}")
# The DLLs that every 64-bit Windows 10 has in its system folder.
set(system_dlls
    advapi32 bcrypt comctl32 comdlg32 crypt32 dbghelp dnsapi dwmapi gdi32 gdiplus imm32 iphlpapi kernel32
    msvcrt ncrypt normaliz ntdll ole32 oleaut32 opengl32 propsys psapi rpcrt4 runtimeobject secur32
    setupapi shcore shell32 shlwapi user32 userenv uxtheme version winhttp winmm wintrust wldap32 ws2_32
    wtsapi32 mswsock netapi32 combase)
file(GLOB_RECURSE binaries ${BUILD_DIR}/*.exe ${BUILD_DIR}/*.dll)
list(FILTER binaries EXCLUDE REGEX "/CMakeFiles/")
if(NOT binaries)
  message(FATAL_ERROR "no .exe or .dll under ${BUILD_DIR}")
endif()
foreach(name IN LISTS REQUIRED)
  set(found "")
  foreach(binary IN LISTS binaries)
    get_filename_component(file_name "${binary}" NAME)
    if(file_name STREQUAL name)
      set(found "${binary}")
    endif()
  endforeach()
  if(NOT found)
    message(FATAL_ERROR "${name} is not under ${BUILD_DIR}")
  endif()
endforeach()
set(bad "")
foreach(binary IN LISTS binaries)
  execute_process(COMMAND ${OBJDUMP} -p ${binary} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${OBJDUMP} -p ${binary} failed")
  endif()
  string(REGEX MATCHALL "DLL Name: [^\r\n]+" names "${dump}")
  foreach(entry IN LISTS names)
    string(REGEX REPLACE "DLL Name: " "" dll "${entry}")
    string(TOLOWER "${dll}" dll)
    string(REGEX REPLACE "\\.dll$" "" stem "${dll}")
    if(NOT stem IN_LIST system_dlls AND NOT stem MATCHES "^api-ms-win-")
      string(APPEND bad "  ${binary}: ${dll}\n")
    endif()
  endforeach()
endforeach()
list(LENGTH binaries count)
if(bad)
  message(FATAL_ERROR "imports outside Windows:\n${bad}")
endif()
message(STATUS "${count} programs and modules import only Windows system DLLs")
