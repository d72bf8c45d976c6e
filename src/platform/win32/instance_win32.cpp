/*
 * Claims a named mutex so that a second copy can tell it is not the first, and brings an existing
 * window forward by title.
 */
#include "platform/win32/instance_win32.h"

#include <windows.h>

namespace vorrel::platform::win32 {

Result<bool> Win32Instance::acquire(const std::string& name, const std::filesystem::path&) {
  std::string mutex_name = name == "vorrel" ? SINGLE_INSTANCE_MUTEX : std::string("Global\\") + name;
  // Not inheritable: a child process never holds it.
  HANDLE h = CreateMutexW(nullptr, TRUE, widen(mutex_name).c_str());
  // A mutex that already exists still yields a valid handle; only the last error tells, so it is
  // read at once.
  DWORD e = GetLastError();
  if (!h) return fail(win32_error("无法创建单实例互斥量", e));
  if (e == ERROR_ALREADY_EXISTS) {
    CloseHandle(h);
    return false;
  }
  mutex_.reset(h);
  return true;
}

bool Win32Instance::show_existing_window(const std::string& title) {
  HWND w = FindWindowW(nullptr, widen(title).c_str());
  if (!w) return false;
  ShowWindow(w, SW_SHOW);
  if (IsIconic(w)) ShowWindow(w, SW_RESTORE);
  SetForegroundWindow(w);
  return true;
}

}  // namespace vorrel::platform::win32
