// A stand-in for the programs the shell starts (a browser, Explorer): appends its
// arguments, UTF-8, each followed by a 0 byte and the call by a line break, to the
// file named by VORREL_OPEN_RECORD.
#include <windows.h>

#include <shellapi.h>

#include <string>

int main() {
  wchar_t file[MAX_PATH] = {};
  if (!GetEnvironmentVariableW(L"VORREL_OPEN_RECORD", file, MAX_PATH)) return 2;
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::string line;
  for (int i = 1; argv && i < argc; ++i) {
    int n = WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, nullptr, 0, nullptr, nullptr);
    std::string a(static_cast<size_t>(n > 0 ? n - 1 : 0), '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, a.data(), n, nullptr, nullptr);
    line += a;
    line += '\0';
  }
  line += '\n';
  HANDLE h = CreateFileW(file, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 3;
  DWORD done = 0;
  WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &done, nullptr);
  CloseHandle(h);
  return 0;
}
