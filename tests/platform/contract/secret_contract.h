#pragma once
// What every Secret backend must do alike, run against the fake and the Linux key
// protection. A backend type is made once per test:
//   static const char* unavailable();
//   std::unique_ptr<Secret> make(const std::string& user);  // the same user: the same key
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/secret.h"

namespace vorrel::platform::contract {

template <class Backend>
class SecretContract : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* why = Backend::unavailable()) GTEST_FAIL() << why;
    backend = std::make_unique<Backend>();
  }
  std::unique_ptr<Backend> backend;
};

TYPED_TEST_SUITE_P(SecretContract);

TYPED_TEST_P(SecretContract, WhatIsProtectedComesBackForTheSameUserOnly) {
  auto mine = this->backend->make("me");
  auto later = this->backend->make("me");  // the next start
  auto theirs = this->backend->make("someone else");
  const std::vector<std::string> plains = {"", "sk-ant-api03-abc", "密钥 key", std::string("a\0b", 3),
                                           std::string(4096, 'k')};
  for (const auto& plain : plains) {
    SCOPED_TRACE(plain.size());
    auto sealed = mine->protect(plain);
    ASSERT_TRUE(sealed) << sealed.error().full_text();
    if (plain.starts_with("sk-")) {
      EXPECT_EQ(sealed->find(plain), std::string::npos);
    }
    EXPECT_EQ(mine->unprotect(*sealed), plain);
    EXPECT_EQ(later->unprotect(*sealed), plain);
    auto stolen = theirs->unprotect(*sealed);
    ASSERT_FALSE(stolen);
    EXPECT_EQ(stolen.error().message, "数据无法解密");
  }
}

TYPED_TEST_P(SecretContract, DamagedOrPlainDataIsRefused) {
  auto secret = this->backend->make("me");
  auto sealed = secret->protect("sk-secret");
  ASSERT_TRUE(sealed);
  for (const std::string& bad : {sealed->substr(1), std::string(), std::string("sk-secret")}) {
    SCOPED_TRACE(bad);
    auto got = secret->unprotect(bad);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "数据无法解密");
  }
}

REGISTER_TYPED_TEST_SUITE_P(SecretContract, WhatIsProtectedComesBackForTheSameUserOnly, DamagedOrPlainDataIsRefused);

}  // namespace vorrel::platform::contract
