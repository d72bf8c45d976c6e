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
};

}  // namespace vorrel::platform
