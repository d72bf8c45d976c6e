#pragma once
// Protection of secrets at rest for the current user: protected bytes can only be
// unprotected by the same user on the same machine.
#include <string>
#include <string_view>

#include "base/error.h"

namespace vorrel::platform {

struct Secret {
  virtual ~Secret() = default;
  virtual Result<std::string> protect(std::string_view plain) = 0;
  // Fails for data protected for another user or on another machine, or damaged.
  virtual Result<std::string> unprotect(std::string_view sealed) = 0;
  // Whether the key material the protection needs can be used; fails with the user's
  // text when it is damaged. A backend whose material cannot be damaged never fails.
  virtual Result<void> check() { return {}; }
  // On the user's explicit choice only: puts damaged key material aside (never
  // deleting it) and makes new material. Gives the place the old one was kept. What
  // the old material protected stays unreadable: those secrets must be entered again.
  virtual Result<std::string> renew() { return fail("此平台的密钥无需重新生成"); }
};

}  // namespace vorrel::platform
