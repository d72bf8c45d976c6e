#pragma once
// What every Instance backend must do alike, run against the fake and the flock on a
// Linux desktop. Each instance object stands for one process. A backend type is made
// once per test:
//   static const char* unavailable();
//   std::unique_ptr<Instance> make();   // another process of the same user
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/instance.h"
#include "support/temp_dir.h"

namespace vorrel::platform::contract {

template <class Backend>
class InstanceContract : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* why = Backend::unavailable()) GTEST_FAIL() << why;
    backend = std::make_unique<Backend>();
  }
  Result<bool> start(Instance& i, const std::string& name) { return i.acquire(name, fallback.path()); }
  test::TempDir fallback;
  std::unique_ptr<Backend> backend;
};

TYPED_TEST_SUITE_P(InstanceContract);

TYPED_TEST_P(InstanceContract, OneProcessHoldsANameUntilItGoes) {
  auto first = this->backend->make();
  EXPECT_EQ(this->start(*first, "vorrel"), true);
  auto second = this->backend->make();
  EXPECT_EQ(this->start(*second, "vorrel"), false);
  auto other = this->backend->make();
  EXPECT_EQ(this->start(*other, "vorrel-other"), true);

  first.reset();
  auto next = this->backend->make();
  EXPECT_EQ(this->start(*next, "vorrel"), true);
}

TYPED_TEST_P(InstanceContract, NoWindowOfARunningCopyIsNothingShown) {
  auto i = this->backend->make();
  EXPECT_FALSE(i->show_existing_window("Vorrel no such window"));
}

REGISTER_TYPED_TEST_SUITE_P(InstanceContract, OneProcessHoldsANameUntilItGoes, NoWindowOfARunningCopyIsNothingShown);

}  // namespace vorrel::platform::contract
