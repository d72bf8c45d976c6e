#pragma once
// What every Integration backend must do alike, run against the fake and the
// freedesktop entries (in a home of the test's own). A backend type is made once per
// test:
//   static const char* unavailable();
//   std::unique_ptr<Integration> make();
//   bool autostart_on(); bool url_scheme_on(); bool identity_known();  // as the desktop sees it
#include <gtest/gtest.h>

#include <memory>

#include "platform/integration.h"

namespace vorrel::platform::contract {

template <class Backend>
class IntegrationContract : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* why = Backend::unavailable()) GTEST_FAIL() << why;
    backend = std::make_unique<Backend>();
    integration = backend->make();
  }
  std::unique_ptr<Backend> backend;
  std::unique_ptr<Integration> integration;
};

TYPED_TEST_SUITE_P(IntegrationContract);

// Each switch follows the last call, a repeated call changes nothing, and the two are
// independent of each other.
TYPED_TEST_P(IntegrationContract, EachSwitchFollowsItsLastCall) {
  auto& b = *this->backend;
  auto& i = *this->integration;
  EXPECT_FALSE(b.autostart_on());
  EXPECT_FALSE(b.url_scheme_on());
  ASSERT_TRUE(i.set_autostart(false));  // off when never on
  ASSERT_TRUE(i.set_autostart(true));
  ASSERT_TRUE(i.set_autostart(true));
  EXPECT_TRUE(b.autostart_on());
  EXPECT_FALSE(b.url_scheme_on());
  ASSERT_TRUE(i.set_url_scheme(true));
  EXPECT_TRUE(b.url_scheme_on());
  ASSERT_TRUE(i.set_autostart(false));
  EXPECT_FALSE(b.autostart_on());
  EXPECT_TRUE(b.url_scheme_on());
  ASSERT_TRUE(i.set_url_scheme(false));
  ASSERT_TRUE(i.set_url_scheme(false));
  EXPECT_FALSE(b.url_scheme_on());
}

TYPED_TEST_P(IntegrationContract, TheIdentityIsMadeOnceAndKept) {
  ASSERT_TRUE(this->integration->ensure_app_identity());
  ASSERT_TRUE(this->integration->ensure_app_identity());
  EXPECT_TRUE(this->backend->identity_known());
}

REGISTER_TYPED_TEST_SUITE_P(IntegrationContract, EachSwitchFollowsItsLastCall, TheIdentityIsMadeOnceAndKept);

}  // namespace vorrel::platform::contract
