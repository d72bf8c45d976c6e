#pragma once
#include <string>

#include "platform/secret.h"

namespace vorrel::platform::fake {

// Reversible, user-bound in name only: "sealed:" + owner + ":" + reversed bytes.
// `owner` stands for the user and machine; a different owner cannot unprotect.
struct FakeSecret : Secret {
  explicit FakeSecret(std::string owner_id = "user") : owner(std::move(owner_id)) {}
  Result<std::string> protect(std::string_view plain) override;
  Result<std::string> unprotect(std::string_view sealed) override;
  std::string owner;
  bool fail_protect = false;
};

}  // namespace vorrel::platform::fake
