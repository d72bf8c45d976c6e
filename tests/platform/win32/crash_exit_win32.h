#pragma once
// A test program that crashes ends at once, with the fault, where it was and an exit code
// that fails the test. Left to Wine, a crash in a thread of its own starts the debugger
// while the rest of the program runs on: the program may then exit 0 as if nothing had
// happened, or, under load, hang until the test's time-out while its window stays in
// front of the next tests'.
#include <windows.h>

#include <cstdint>

namespace vorrel::test {

namespace crash_detail {

// Written without the C library, whose locks a thread ended mid-call may still hold.
inline void put(char*& at, const char* end, const char* text) {
  while (*text && at < end) *at++ = *text++;
}
inline void put_hex(char*& at, const char* end, uint64_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0 && at < end; shift -= 4)
    *at++ = "0123456789abcdef"[(value >> shift) & 15];
}

}  // namespace crash_detail

inline LONG WINAPI report_crash_and_end(EXCEPTION_POINTERS* e) {
  const EXCEPTION_RECORD* r = e->ExceptionRecord;
  char module_name[MAX_PATH] = "no module";
  HMODULE module = nullptr;
  if (GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         static_cast<LPCSTR>(r->ExceptionAddress), &module)) {
    GetModuleFileNameA(module, module_name, MAX_PATH);
  }
  char line[512];
  char* at = line;
  const char* end = line + sizeof line - 1;
  using namespace crash_detail;
  put(at, end, "unhandled exception 0x");
  put_hex(at, end, r->ExceptionCode, 8);
  put(at, end, " at 0x");
  put_hex(at, end, reinterpret_cast<uintptr_t>(r->ExceptionAddress), 16);
  put(at, end, " (");
  put(at, end, module_name);
  put(at, end, ") in thread ");
  put_hex(at, end, GetCurrentThreadId(), 4);
  put(at, end, ": the test program ends\n");
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), line, static_cast<DWORD>(at - line), &written, nullptr);
  TerminateProcess(GetCurrentProcess(), r->ExceptionCode);
  return EXCEPTION_EXECUTE_HANDLER;
}

inline void end_on_crash() { SetUnhandledExceptionFilter(report_crash_and_end); }

}  // namespace vorrel::test
