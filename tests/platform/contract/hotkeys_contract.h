#pragma once
// What every Hotkeys backend must do alike, run against the fake (unit) and the X11
// backend (x11). A backend type gives:
//   static const char* unavailable();                 // why it cannot run here, or null
//   static std::unique_ptr<Hotkeys> make();
//   static void press(Hotkeys&, uint32_t modifiers, char key);  // the user types it
//   // Another client takes the combination for as long as the result lives.
//   static std::shared_ptr<void> hold_elsewhere(Hotkeys&, uint32_t modifiers, char key);
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/thread.h"
#include "platform/hotkeys.h"
#include "support/eventually.h"

namespace vorrel::platform::contract {

template <class Backend>
class HotkeysContract : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* why = Backend::unavailable()) GTEST_FAIL() << why;
    hk = Backend::make();
    ASSERT_TRUE(hk);
  }
  void TearDown() override { stop_loop(); }

  // Runs the loop on a thread of its own, collecting the events.
  void start_loop() {
    auto t = spawn_thread("hotkey_contract", [this] {
      loop_result = hk->run_event_loop([this](HotkeyEvent e) {
        std::lock_guard lk(mu);
        seen.emplace_back(e.id, e.pressed);
      });
    });
    ASSERT_TRUE(t);
    loop = std::move(*t);
  }
  // Stops the loop from this thread and waits for it to return.
  void stop_loop() {
    if (!hk) return;
    hk->stop();
    loop.join();
  }
  std::vector<std::pair<uint32_t, bool>> events() {
    std::lock_guard lk(mu);
    return seen;
  }
  bool wait_events(size_t n) {
    return eventually([&] { return events().size() >= n; });
  }

  std::unique_ptr<Hotkeys> hk;
  Thread loop;
  Result<void> loop_result;
  std::mutex mu;
  std::vector<std::pair<uint32_t, bool>> seen;
};

TYPED_TEST_SUITE_P(HotkeysContract);

using Events = std::vector<std::pair<uint32_t, bool>>;

TYPED_TEST_P(HotkeysContract, APressIsReportedPressedThenReleasedUnderItsId) {
  Hotkeys& keys = *this->hk;
  ASSERT_TRUE(keys.register_hotkey(7, MOD_CTRL | MOD_ALT, 'K'));
  ASSERT_TRUE(keys.register_hotkey(8, MOD_CTRL | MOD_SHIFT, '5'));
  this->start_loop();
  TypeParam::press(keys, MOD_CTRL | MOD_ALT, 'K');
  ASSERT_TRUE(this->wait_events(2));
  TypeParam::press(keys, MOD_CTRL | MOD_SHIFT, '5');
  ASSERT_TRUE(this->wait_events(4));
  EXPECT_EQ(this->events(), (Events{{7, true}, {7, false}, {8, true}, {8, false}}));
  this->stop_loop();
  EXPECT_TRUE(this->loop_result) << "a stopped loop ends without an error";
}

TYPED_TEST_P(HotkeysContract, ACombinationHeldElsewhereFailsAndTheOthersWork) {
  Hotkeys& keys = *this->hk;
  auto held = TypeParam::hold_elsewhere(keys, MOD_CTRL | MOD_ALT, 'J');
  EXPECT_FALSE(keys.register_hotkey(1, MOD_CTRL | MOD_ALT, 'J'));
  ASSERT_TRUE(keys.register_hotkey(2, MOD_CTRL | MOD_ALT, 'L'));
  this->start_loop();
  TypeParam::press(keys, MOD_CTRL | MOD_ALT, 'J');
  TypeParam::press(keys, MOD_CTRL | MOD_ALT, 'L');
  ASSERT_TRUE(this->wait_events(2));
  EXPECT_EQ(this->events(), (Events{{2, true}, {2, false}}));
}

TYPED_TEST_P(HotkeysContract, AnUnregisteredCombinationIsNoLongerReportedAndCanBeTakenAgain) {
  Hotkeys& keys = *this->hk;
  ASSERT_TRUE(keys.register_hotkey(1, MOD_CTRL | MOD_ALT, 'H'));
  ASSERT_TRUE(keys.register_hotkey(2, MOD_CTRL | MOD_ALT, 'L'));
  this->start_loop();
  keys.unregister_hotkey(1);
  keys.unregister_hotkey(99);  // unknown: ignored
  TypeParam::press(keys, MOD_CTRL | MOD_ALT, 'H');
  TypeParam::press(keys, MOD_CTRL | MOD_ALT, 'L');
  ASSERT_TRUE(this->wait_events(2));
  EXPECT_EQ(this->events(), (Events{{2, true}, {2, false}}));
  // Given back: registering it again works, under a new id.
  ASSERT_TRUE(keys.register_hotkey(3, MOD_CTRL | MOD_ALT, 'H'));
  TypeParam::press(keys, MOD_CTRL | MOD_ALT, 'H');
  ASSERT_TRUE(this->wait_events(4));
  EXPECT_EQ(this->events(), (Events{{2, true}, {2, false}, {3, true}, {3, false}}));
}

TYPED_TEST_P(HotkeysContract, StopEndsTheRunningAndEveryLaterLoop) {
  Hotkeys& keys = *this->hk;
  this->start_loop();
  std::thread([&] { keys.stop(); }).join();
  this->loop.join();
  EXPECT_TRUE(this->loop_result);
  // Once stopped, a loop started later returns at once.
  EXPECT_TRUE(keys.run_event_loop([](HotkeyEvent) {}));
}

REGISTER_TYPED_TEST_SUITE_P(HotkeysContract, APressIsReportedPressedThenReleasedUnderItsId,
                            ACombinationHeldElsewhereFailsAndTheOthersWork,
                            AnUnregisteredCombinationIsNoLongerReportedAndCanBeTakenAgain,
                            StopEndsTheRunningAndEveryLaterLoop);

}  // namespace vorrel::platform::contract
