#pragma once
// What every Shell backend must do alike, run against the fake and xdg-open (a
// recording stand-in first on PATH). A backend type is made once per test:
//   static const char* unavailable();
//   std::unique_ptr<Shell> make();
//   std::vector<std::string> opened();  // what the desktop was asked to open, waited for
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/shell.h"

namespace vorrel::platform::contract {

template <class Backend>
class ShellContract : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* why = Backend::unavailable()) GTEST_FAIL() << why;
    backend = std::make_unique<Backend>();
    shell = backend->make();
  }
  std::unique_ptr<Backend> backend;
  std::unique_ptr<Shell> shell;
};

TYPED_TEST_SUITE_P(ShellContract);

// A link reaches the desktop as it is: one argument, never read by a shell.
TYPED_TEST_P(ShellContract, ALinkIsHandedOverWhole) {
  const std::string link = "https://www.bing.com/search?q=a b;echo $(id)`x` '\"&x=中文";
  ASSERT_TRUE(this->shell->open(link));
  EXPECT_EQ(this->backend->opened(), (std::vector<std::string>{link}));
}

REGISTER_TYPED_TEST_SUITE_P(ShellContract, ALinkIsHandedOverWhole);

}  // namespace vorrel::platform::contract
