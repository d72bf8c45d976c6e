#pragma once
// What the desktop tests under Wine do as the user: X programs of the Linux side
// (xdotool) run from the Windows test, and the windows of this process found by class.
#include <windows.h>

#include <string>
#include <vector>

#include "platform/win32/text_win32.h"

namespace vorrel::test::win32 {

// Starts a Linux program (Wine starts Unix programs given by their Z: path); false when
// it could not be started. Wine cannot wait for a Unix process: callers wait for what
// the program does.
inline bool run_linux(const std::string& program, const std::vector<std::string>& args) {
  std::wstring cmd = L"Z:" + platform::win32::widen(program);
  for (wchar_t& c : cmd) {
    if (c == L'/') c = L'\\';
  }
  for (const auto& a : args) cmd += L" \"" + platform::win32::widen(a) + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return false;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return true;
}

inline bool xdotool(const std::vector<std::string>& args) { return run_linux("/usr/bin/xdotool", args); }

// The visible top-level windows of this process whose class is `cls`.
inline std::vector<HWND> own_windows(const wchar_t* cls) {
  struct Search {
    const wchar_t* cls;
    std::vector<HWND> found;
  } s{cls, {}};
  EnumWindows(
      [](HWND w, LPARAM lp) -> BOOL {
        auto* search = reinterpret_cast<Search*>(lp);
        DWORD pid = 0;
        GetWindowThreadProcessId(w, &pid);
        wchar_t name[64] = {};
        GetClassNameW(w, name, 64);
        if (pid == GetCurrentProcessId() && IsWindowVisible(w) && std::wstring(name) == search->cls) {
          search->found.push_back(w);
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&s));
  return s.found;
}

}  // namespace vorrel::test::win32
