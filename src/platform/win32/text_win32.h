#pragma once
// UTF-8 (the program's text) to and from UTF-16 (the system's), and Windows error
// codes as text.
#include <windows.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace vorrel::platform::win32 {

// Invalid UTF-8 becomes U+FFFD, as the system converts it.
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// "WIN32_ERROR(5)": the form the registry errors carry.
std::string win32_code(DWORD code);
// The system's message for the code followed by its number, e.g. "拒绝访问。 (os error 5)".
std::string win32_text(DWORD code);
Error win32_error(std::string msg, DWORD code);

// A handle closed when it goes; INVALID_HANDLE_VALUE and null both mean none.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(Handle&& o) noexcept : h_(o.release()) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset(HANDLE h = nullptr) {
    if (*this) CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace vorrel::platform::win32
