// Thread names on Windows (shown by debuggers and crash dumps).
#include <windows.h>

#include <string_view>

#include "base/thread.h"
#include "platform/thread_names.h"
#include "platform/win32/text_win32.h"

namespace vorrel::platform {

namespace {

using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);

void name_current_thread(std::string_view name) {
  // Looked up at run time: systems before Windows 10 1607 have no such call.
  static const auto set_description = reinterpret_cast<SetDescription>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (set_description) set_description(GetCurrentThread(), win32::widen(name).c_str());
}

}  // namespace

void install_thread_names() { set_thread_namer(&name_current_thread); }

}  // namespace vorrel::platform
