#pragma once
// A test program that crashes ends at once, with the fault, where it was and an exit code
// that fails the test. Left to Wine, a crash in a thread of its own starts the debugger
// while the rest of the program runs on: the program may then exit 0 as if nothing had
// happened, or, under load, hang until the test's time-out while its window stays in
// front of the next tests'.
#include <windows.h>

#include <cstdio>

namespace vorrel::test {

inline LONG WINAPI report_crash_and_end(EXCEPTION_POINTERS* e) {
  const EXCEPTION_RECORD* r = e->ExceptionRecord;
  wchar_t module_name[MAX_PATH] = L"no module";
  HMODULE module = nullptr;
  if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         static_cast<LPCWSTR>(r->ExceptionAddress), &module)) {
    GetModuleFileNameW(module, module_name, MAX_PATH);
  }
  std::fprintf(stderr, "unhandled exception 0x%08lx at %p (%ls) in thread %04lx: the test program ends\n",
               r->ExceptionCode, r->ExceptionAddress, module_name, GetCurrentThreadId());
  std::fflush(stderr);
  TerminateProcess(GetCurrentProcess(), r->ExceptionCode);
  return EXCEPTION_EXECUTE_HANDLER;
}

inline void end_on_crash() { SetUnhandledExceptionFilter(report_crash_and_end); }

}  // namespace vorrel::test
