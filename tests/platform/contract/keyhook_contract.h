#pragma once
// What every KeyHook backend must do alike, run against the fake (unit) and the X11
// backend (x11). A backend object per test gives:
//   static const char* unavailable();                    // why it cannot run here, or null
//   std::unique_ptr<KeyHook> make();
//   uint64_t front();                                    // the application in front
//   // The user types `key` (a NavKeyCode, or a digit) with Ctrl held when `ctrl`, or
//   // (type_own) the program sends it; both return once it was decided on.
//   void type(KeyHook&, uint32_t key, bool ctrl);
//   void type_own(KeyHook&, uint32_t key);
//   size_t reached(KeyHook&, uint32_t key, bool ctrl);   // its presses the application got
//   void click(KeyHook&, int button, Point at);          // a button pressed at `at`
//   void activate_other(KeyHook&);                       // another application comes to the front
#include <gtest/gtest.h>

#include <atomic>
#include <map>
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
class KeyHookContract : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* why = Backend::unavailable()) GTEST_FAIL() << why;
    hook = backend.make();
    ASSERT_TRUE(hook);
    handlers.wanted = [this] { return wanted.load(); };
    handlers.target = [this] { return backend.front(); };
    handlers.on_key = [this](const GrabbedPress& p) {
      std::lock_guard lk(mu);
      pressed.push_back(p);
      if (end_on_key) wanted = false;
      auto it = decisions.find(p.key);
      return it == decisions.end() ? KeyDecision::Swallow : it->second;
    };
    handlers.on_button = [this](int button, Point at) {
      std::lock_guard lk(mu);
      buttons.emplace_back(button, at);
    };
    handlers.on_active_change = [this] { ++front_changes; };
    handlers.on_ready = [this] { ready = true; };
  }
  void TearDown() override { stop_run(); }

  void start_run() {
    auto t = spawn_thread("keyhook_contract", [this] { run_result = hook->run(keys, handlers); });
    ASSERT_TRUE(t);
    runner = std::move(*t);
    ASSERT_TRUE(eventually([&] { return ready.load(); }));
  }
  void stop_run() {
    if (!hook) return;
    hook->stop();
    runner.join();
  }
  // Navigation wanted or not, and the grabs made to match.
  void want(bool on) {
    wanted = on;
    ASSERT_TRUE(hook->settle(std::chrono::seconds(10)));
  }
  // Types the key and tells whether the application received it.
  bool reaches(uint32_t key, bool ctrl = false) {
    const size_t before = backend.reached(*hook, key, ctrl);
    backend.type(*hook, key, ctrl);
    return backend.reached(*hook, key, ctrl) > before;
  }
  std::vector<GrabbedPress> presses() {
    std::lock_guard lk(mu);
    return pressed;
  }
  // The end mark of a typing can reach the application on another connection than
  // the keys reach the hook: the hook may still be handing over the last of them.
  std::vector<GrabbedPress> presses(size_t n) {
    EXPECT_TRUE(eventually([&] { return presses().size() >= n; }));
    return presses();
  }

  Backend backend;
  std::unique_ptr<KeyHook> hook;
  const std::vector<GrabKey> keys{{KEY_DOWN, false}, {KEY_UP, false}, {'5', true}};
  KeyHookHandlers handlers;
  std::atomic<bool> wanted{false};
  std::atomic<bool> ready{false};
  std::atomic<bool> end_on_key{false};
  std::atomic<int> front_changes{0};
  std::mutex mu;
  std::map<uint32_t, KeyDecision> decisions;
  std::vector<GrabbedPress> pressed;
  std::vector<std::pair<int, Point>> buttons;
  Thread runner;
  Result<void> run_result;
};

TYPED_TEST_SUITE_P(KeyHookContract);

TYPED_TEST_P(KeyHookContract, KeysAreTakenOnlyWhileWantedAndEachIsDecidedOn) {
  KeyHook& grabs = *this->hook;
  EXPECT_FALSE(grabs.settle(std::chrono::milliseconds(50))) << "no run, nothing to settle";
  this->start_run();
  EXPECT_TRUE(this->reaches(KEY_DOWN)) << "not wanted: nothing is taken";
  EXPECT_TRUE(this->presses().empty());

  this->want(true);
  {
    std::lock_guard lk(this->mu);
    this->decisions[KEY_UP] = KeyDecision::Pass;
  }
  EXPECT_FALSE(this->reaches(KEY_DOWN)) << "swallowed";
  EXPECT_TRUE(this->reaches(KEY_UP)) << "passed on as if nothing had looked at it";
  EXPECT_FALSE(this->reaches('5', true));
  EXPECT_TRUE(this->reaches('5')) << "the digit is taken only with Ctrl";
  auto seen = this->presses(3);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].key, KEY_DOWN);
  EXPECT_FALSE(seen[0].ctrl);
  EXPECT_EQ(seen[1].key, KEY_UP);
  EXPECT_EQ(seen[2].key, static_cast<uint32_t>('5'));
  EXPECT_TRUE(seen[2].ctrl);
  for (const auto& p : seen) EXPECT_FALSE(p.own);

  this->want(false);
  EXPECT_TRUE(this->reaches(KEY_DOWN)) << "no longer wanted: the grabs went";
  EXPECT_EQ(this->presses().size(), 3u);
}

TYPED_TEST_P(KeyHookContract, WantedIsAskedAgainAfterEveryEvent) {
  this->start_run();
  this->want(true);
  // Deciding on the key ends navigation: the next one is no longer taken, with no wake().
  this->end_on_key = true;
  EXPECT_FALSE(this->reaches(KEY_DOWN));
  EXPECT_TRUE(this->reaches(KEY_DOWN));
  EXPECT_EQ(this->presses().size(), 1u);
}

TYPED_TEST_P(KeyHookContract, TheProgramsOwnKeysAreMarked) {
  this->start_run();
  this->want(true);
  {
    std::lock_guard lk(this->mu);
    this->decisions[KEY_DOWN] = KeyDecision::Pass;
  }
  const size_t before = this->backend.reached(*this->hook, KEY_DOWN, false);
  this->backend.type_own(*this->hook, KEY_DOWN);
  this->backend.type(*this->hook, KEY_DOWN, false);
  EXPECT_EQ(this->backend.reached(*this->hook, KEY_DOWN, false), before + 2);
  auto seen = this->presses(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].own);
  EXPECT_FALSE(seen[1].own) << "a press typed right after ours is not taken for ours";
}

TYPED_TEST_P(KeyHookContract, ButtonsAndTheApplicationInFrontAreReported) {
  this->start_run();
  // Whether navigation is wanted or not.
  this->backend.click(*this->hook, 1, Point{50, 900});
  this->want(true);
  this->backend.click(*this->hook, 3, Point{60, 910});
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(this->mu);
    return this->buttons.size() >= 2;
  }));
  {
    std::lock_guard lk(this->mu);
    ASSERT_EQ(this->buttons.size(), 2u);
    EXPECT_EQ(this->buttons[0].first, 1);
    EXPECT_EQ(this->buttons[0].second.x, 50);
    EXPECT_EQ(this->buttons[0].second.y, 900);
    EXPECT_EQ(this->buttons[1].first, 3);
    EXPECT_EQ(this->buttons[1].second.x, 60);
    EXPECT_EQ(this->buttons[1].second.y, 910);
  }
  this->backend.activate_other(*this->hook);
  EXPECT_TRUE(eventually([&] { return this->front_changes.load() >= 1; }));
}

TYPED_TEST_P(KeyHookContract, StopEndsTheRunAndItsGrabs) {
  KeyHook& grabs = *this->hook;
  this->start_run();
  this->want(true);
  EXPECT_FALSE(this->reaches(KEY_DOWN));
  std::thread([&] { grabs.stop(); }).join();
  this->runner.join();
  EXPECT_TRUE(this->run_result) << "a stopped run ends without an error";
  EXPECT_FALSE(grabs.settle(std::chrono::milliseconds(50)));
  EXPECT_TRUE(this->reaches(KEY_DOWN)) << "the grabs never outlive the run";
  // Once stopped, a later run returns at once.
  EXPECT_TRUE(grabs.run(this->keys, this->handlers));
}

REGISTER_TYPED_TEST_SUITE_P(KeyHookContract, KeysAreTakenOnlyWhileWantedAndEachIsDecidedOn,
                            WantedIsAskedAgainAfterEveryEvent, TheProgramsOwnKeysAreMarked,
                            ButtonsAndTheApplicationInFrontAreReported, StopEndsTheRunAndItsGrabs);

}  // namespace vorrel::platform::contract
