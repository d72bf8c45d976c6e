/*
 * Seals a string by reversing its bytes behind an owner prefix and opens it by matching that
 * prefix and reversing again: with owner "user", "abc" becomes "sealed:user:cba" and back.
 */
#include "platform/fake/secret_fake.h"

#include <algorithm>

namespace vorrel::platform::fake {

Result<std::string> FakeSecret::protect(std::string_view plain) {
  if (fail_protect) return fail("protect failed");
  std::string body(plain.rbegin(), plain.rend());
  return "sealed:" + owner + ":" + body;
}

Result<std::string> FakeSecret::unprotect(std::string_view sealed) {
  std::string prefix = "sealed:" + owner + ":";
  if (!sealed.starts_with(prefix)) return fail("数据无法解密");
  auto body = sealed.substr(prefix.size());
  return std::string(body.rbegin(), body.rend());
}

}  // namespace vorrel::platform::fake
