#pragma once
// What every Input backend must do alike, run against the fake (unit) and the X11
// backend (x11). A backend type gives:
//   static const char* unavailable();
//   static std::unique_ptr<Input> make();
//   static void click(Input&, int button);            // the user presses and releases it
//   static void move_pointer(Input&, Point p);
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "base/thread.h"
#include "platform/input.h"
#include "support/eventually.h"

namespace vorrel::platform::contract {

template <class Backend>
class InputContract : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* why = Backend::unavailable()) GTEST_FAIL() << why;
    in = Backend::make();
    ASSERT_TRUE(in);
  }
  void TearDown() override {
    if (in) in->stop();
    hook.join();
  }
  void start_hook() {
    auto t = spawn_thread("input_contract", [this] { hook_result = in->run_mouse_hook([this] { ++presses; }); });
    ASSERT_TRUE(t);
    hook = std::move(*t);
  }
  std::unique_ptr<Input> in;
  std::atomic<int> presses{0};
  Result<void> hook_result;
  Thread hook;
};

TYPED_TEST_SUITE_P(InputContract);

TYPED_TEST_P(InputContract, EveryLeftPressIsReportedAndNoOtherButton) {
  Input& input = *this->in;
  TypeParam::move_pointer(input, Point{150, 150});
  this->start_hook();
  // The hook listens once its thread runs: click until it hears one. Each click is
  // waited for before the next, so none is still on its way afterwards.
  ASSERT_TRUE(eventually([&] {
    int n = this->presses.load();
    TypeParam::click(input, 1);
    return eventually([&] { return this->presses.load() > n; }, std::chrono::seconds(5));
  }));
  int before = this->presses.load();
  TypeParam::click(input, 3);
  TypeParam::click(input, 2);
  TypeParam::click(input, 1);
  TypeParam::click(input, 1);
  // In order: had another button counted, the count would overshoot.
  ASSERT_TRUE(eventually([&] { return this->presses.load() >= before + 2; }));
  input.stop();
  this->hook.join();
  EXPECT_EQ(this->presses.load(), before + 2);
  EXPECT_TRUE(this->hook_result);
}

TYPED_TEST_P(InputContract, StopFromAnotherThreadEndsTheRunningAndEveryLaterHook) {
  Input& input = *this->in;
  this->start_hook();
  std::thread([&] { input.stop(); }).join();
  this->hook.join();
  EXPECT_TRUE(this->hook_result);
  EXPECT_TRUE(input.run_mouse_hook([] {}));
}

TYPED_TEST_P(InputContract, CursorPositionFollowsThePointer) {
  Input& input = *this->in;
  for (Point p : {Point{321, 123}, Point{0, 0}, Point{1000, 700}}) {
    TypeParam::move_pointer(input, p);
    auto got = input.cursor_position();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->x, p.x);
    EXPECT_EQ(got->y, p.y);
  }
}

TYPED_TEST_P(InputContract, NoMainWindowRectBeforeTheWindowIsKnown) { EXPECT_FALSE(this->in->main_window_rect()); }

REGISTER_TYPED_TEST_SUITE_P(InputContract, EveryLeftPressIsReportedAndNoOtherButton,
                            StopFromAnotherThreadEndsTheRunningAndEveryLaterHook, CursorPositionFollowsThePointer,
                            NoMainWindowRectBeforeTheWindowIsKnown);

}  // namespace vorrel::platform::contract
