// The Windows form of the small program the process tests run as a child; argv[1]
// picks what it does, as in support/process_helper.cpp:
//   echo          copies its input to its output
//   args A...     writes each argument (UTF-8) followed by a 0 byte
//   exit N        writes "out" and "err" to its outputs, exits with N
//   env NAME...   one line per name: "NAME=value" or "NAME unset"
//   pwd           writes its working folder (UTF-8)
//   hang          waits until killed
//   grandchild    starts a child of its own in its job (writes its pid), both wait
//   escape        starts a child that leaves the job (writes its pid), both wait
#include <windows.h>

#include <shellapi.h>

#include <string>
#include <vector>

namespace {

std::string narrow(const wchar_t* w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n - 1 : 0), '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
  return out;
}

void put(HANDLE h, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    DWORD n = 0;
    if (!WriteFile(h, s.data() + done, static_cast<DWORD>(s.size() - done), &n, nullptr) || n == 0) ExitProcess(3);
    done += n;
  }
}

void out(const std::string& s) { put(GetStdHandle(STD_OUTPUT_HANDLE), s); }

[[noreturn]] void hang() {
  for (;;) Sleep(INFINITE);
}

DWORD start_self(const wchar_t* mode, DWORD flags) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring cmd = std::wstring(L"\"") + self + L"\" " + mode;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(self, cmd.data(), nullptr, nullptr, FALSE, flags | CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi))
    ExitProcess(3);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return pi.dwProcessId;
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv || argc < 2) return 2;
  std::wstring mode = argv[1];
  if (mode == L"echo") {
    char buf[65536];
    for (;;) {
      DWORD n = 0;
      if (!ReadFile(GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &n, nullptr) || n == 0) return 0;
      out(std::string(buf, n));
    }
  }
  if (mode == L"args") {
    for (int i = 2; i < argc; ++i) out(narrow(argv[i]) + '\0');
    return 0;
  }
  if (mode == L"exit" && argc > 2) {
    out("out");
    put(GetStdHandle(STD_ERROR_HANDLE), "err");
    return _wtoi(argv[2]);
  }
  if (mode == L"env") {
    for (int i = 2; i < argc; ++i) {
      wchar_t value[32768];
      DWORD n = GetEnvironmentVariableW(argv[i], value, 32768);
      bool set = n > 0 || GetLastError() != ERROR_ENVVAR_NOT_FOUND;
      out(narrow(argv[i]) + (set ? "=" + narrow(value) : std::string(" unset")) + "\n");
    }
    return 0;
  }
  if (mode == L"pwd") {
    wchar_t buf[32768];
    if (!GetCurrentDirectoryW(32768, buf)) return 3;
    out(narrow(buf));
    return 0;
  }
  if (mode == L"hang") hang();
  if (mode == L"grandchild") {
    out(std::to_string(start_self(L"hang", 0)) + "\n");
    hang();
  }
  if (mode == L"escape") {
    // Inheriting nothing but holding its own copy of our output pipe, as a process
    // outside the group holds the pipe on Linux.
    HANDLE mine = GetStdHandle(STD_OUTPUT_HANDLE);
    SetHandleInformation(mine, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring cmd = std::wstring(L"\"") + self + L"\" hang";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = mine;
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(self, cmd.data(), nullptr, nullptr, TRUE, CREATE_BREAKAWAY_FROM_JOB | CREATE_NO_WINDOW, nullptr,
                        nullptr, &si, &pi))
      return 3;
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    out(std::to_string(pi.dwProcessId) + "\n");
    hang();
  }
  return 2;
}
