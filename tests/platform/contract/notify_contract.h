#pragma once
// What every Notify backend must do alike, run against the fake (unit) and libnotify
// on a private session bus with a notification server of the tests (x11). A backend
// type is made once per test and gives:
//   static const char* unavailable();
//   std::unique_ptr<Notify> make();              // failures go to errors()
//   std::vector<std::pair<std::string, std::string>> shown();  // (title, body) so far
//   std::vector<std::string> errors();
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/notify.h"
#include "support/eventually.h"

namespace vorrel::platform::contract {

template <class Backend>
class NotifyContract : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* why = Backend::unavailable()) GTEST_FAIL() << why;
    backend = std::make_unique<Backend>();
    n = backend->make();
    ASSERT_TRUE(n);
  }
  std::unique_ptr<Backend> backend;
  std::unique_ptr<Notify> n;
};

TYPED_TEST_SUITE_P(NotifyContract);

using Toasts = std::vector<std::pair<std::string, std::string>>;

TYPED_TEST_P(NotifyContract, EachToastArrivesWithItsTitleAndMarkupBodyFromAnyThread) {
  Toasts sent{{"Vorrel", "<b>总结</b> 已完成 &amp; 已复制"}, {"任务失败", "第一行 &lt;tag&gt; 第二段"}};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3; ++i) {
        const auto& [title, body] = sent[(t + i) % 2];
        this->n->show_toast(title, body + " " + std::to_string(t * 10 + i));
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(eventually([&] { return this->backend->shown().size() >= 12; }));
  Toasts want;
  for (int t = 0; t < 4; ++t) {
    for (int i = 0; i < 3; ++i) {
      const auto& [title, body] = sent[(t + i) % 2];
      want.emplace_back(title, body + " " + std::to_string(t * 10 + i));
    }
  }
  Toasts got = this->backend->shown();
  std::sort(want.begin(), want.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
  EXPECT_TRUE(this->backend->errors().empty()) << testing::PrintToString(this->backend->errors());
}

REGISTER_TYPED_TEST_SUITE_P(NotifyContract, EachToastArrivesWithItsTitleAndMarkupBodyFromAnyThread);

}  // namespace vorrel::platform::contract
