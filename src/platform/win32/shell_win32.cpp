#include "platform/win32/shell_win32.h"

#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include <cstdio>

#include "platform/win32/text_win32.h"

namespace vorrel::platform::win32 {

namespace {

// A scheme ("https:", "mailto:") of two letters or more: one letter is a drive.
bool has_scheme(const std::string& s) {
  size_t i = 0;
  while (i < s.size() &&
         (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '+' || s[i] == '-' || s[i] == '.')) {
    ++i;
  }
  return i >= 2 && i < s.size() && s[i] == ':' && std::isalpha(static_cast<unsigned char>(s[0]));
}

// COM for the calling thread, as the shell's handlers need it, for one call.
struct ComForCall {
  HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  ~ComForCall() {
    if (SUCCEEDED(hr)) CoUninitialize();
  }
};

Result<void> execute(const wchar_t* file, const std::wstring& params, const std::string& what) {
  ComForCall com;
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // Done when the call returns (the calling thread may end); no dialog of the shell's.
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"open";
  info.lpFile = file;
  info.lpParameters = params.empty() ? nullptr : params.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (!ShellExecuteExW(&info)) return std::unexpected(win32_error("无法打开: " + what, GetLastError()));
  return {};
}

}  // namespace

std::wstring link_for_shell(const std::string& url_or_path) {
  if (!has_scheme(url_or_path)) return widen(url_or_path);
  std::string out;
  for (char c : url_or_path) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F || c == '"') {
      char esc[4];
      std::snprintf(esc, sizeof esc, "%%%02X", u);
      out += esc;
    } else {
      out += c;
    }
  }
  return widen(out);
}

Result<void> Win32Shell::open(const std::string& url_or_path) {
  const std::wstring target = link_for_shell(url_or_path);
  return execute(target.c_str(), L"", url_or_path);
}

Result<void> Win32Shell::reveal(const std::filesystem::path& file) {
  std::error_code ec;
  std::filesystem::path full = std::filesystem::absolute(file, ec);
  if (ec) full = file;
  full.make_preferred();
  if (std::filesystem::exists(full, ec)) {
    // A file name holds no double quote, so the quotes keep it whole.
    return execute(explorer_.c_str(), L"/select,\"" + full.wstring() + L"\"", full.string());
  }
  std::filesystem::path folder = full.parent_path();
  if (folder.empty()) folder = L".";
  return execute(explorer_.c_str(), L"\"" + folder.wstring() + L"\"", folder.string());
}

}  // namespace vorrel::platform::win32
