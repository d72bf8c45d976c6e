/*
 * Converts between UTF-8 and the UTF-16 of the wide Windows calls, and words error codes for
 * messages, with narrow turning the system's own text into UTF-8.
 */
#include "platform/win32/text_win32.h"

#include <fmt/format.h>

namespace vorrel::platform::win32 {

std::wstring widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  // The first call only measures, the second fills. With the length given, no terminator is
  // counted and embedded zeros survive; with flags 0, malformed bytes become replacement
  // characters instead of an error.
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string win32_code(DWORD code) { return fmt::format("WIN32_ERROR({})", code); }

std::string win32_text(DWORD code) {
  wchar_t* buf = nullptr;
  // The system allocates the buffer, hence LocalFree below. Inserts such as %1 stay as text, as no
  // arguments are passed for them.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n > 0 && buf) {
    text = narrow(std::wstring_view(buf, n));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  }
  if (buf) LocalFree(buf);
  // Code 5 on an English system reads "Access is denied. (os error 5)"; a code without a message
  // keeps just its number.
  if (text.empty()) return fmt::format("os error {}", code);
  return fmt::format("{} (os error {})", text, code);
}

Error win32_error(std::string msg, DWORD code) { return Error::with_cause(std::move(msg), win32_text(code)); }

}  // namespace vorrel::platform::win32
