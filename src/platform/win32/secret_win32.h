#pragma once
// Key protection for the current Windows user: the system's data protection
// (CryptProtectData in the user's scope), so a copied data directory cannot be
// unprotected by another user or on another machine.
#include <string>

#include "platform/secret.h"

namespace vorrel::platform::win32 {

class Win32Secret : public Secret {
 public:
  Win32Secret() = default;
  // `scope` is mixed into every protection as its secondary entropy: bytes protected
  // in one scope are refused in another. The program uses none; tests give each
  // stand-in user a scope, as the system's own user binding cannot be switched.
  explicit Win32Secret(std::string scope) : scope_(std::move(scope)) {}

  // Any thread.
  Result<std::string> protect(std::string_view plain) override;
  Result<std::string> unprotect(std::string_view sealed) override;

 private:
  std::string scope_;
};

}  // namespace vorrel::platform::win32
