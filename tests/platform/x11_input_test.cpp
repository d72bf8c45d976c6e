// The X11 input backend against a real server: xdotool moves and clicks, and a small
// X client of ours records the keys that reach the focused window.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

#include "platform/support/x11_clients.h"
#include "platform/support/x11_probe.h"
#include "platform/x11/injected_x11.h"
#include "platform/x11/input_x11.h"

namespace vorrel::platform::x11 {
namespace {

using test::KeyRecorder;
using test::wait_until;
using test::xdotool;
using namespace std::chrono_literals;

constexpr uint32_t MARKER = 0x56525231;

class X11InputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_FAIL() << "needs an X display (run under scripts/with-xvfb)";
    auto made = make_x11_input();
    ASSERT_TRUE(made) << made.error().full_text();
    input = std::move(*made);
  }
  void TearDown() override {
    if (input) xdotool({"keyup", "shift", "alt", "super", "ctrl"});
  }
  std::unique_ptr<X11Input> input;
};

TEST_F(X11InputTest, SyntheticPasteTypesCtrlVIntoTheFocusedWindow) {
  KeyRecorder rec;
  ASSERT_TRUE(rec.ready());
  clear_injected_keys();
  input->send_ctrl_v(MARKER);
  ASSERT_TRUE(rec.wait_lines(4));
  EXPECT_EQ(rec.lines(),
            (std::vector<std::string>{"press Control_L 0", "press v 4", "release v 4", "release Control_L 4"}));
  // Each of the four events was noted once as the program's own, in both directions.
  unsigned ctrl = test::keycode_of("Control_L"), v = test::keycode_of("v");
  for (auto [code, press] : {std::pair{ctrl, true}, {v, true}, {v, false}, {ctrl, false}}) {
    EXPECT_TRUE(take_injected_key(code, press)) << code << press;
    EXPECT_FALSE(take_injected_key(code, press)) << code << press;
  }
}

// Released for the paste, then pressed again: the user still holds them, and a key
// typed next must carry them.
TEST_F(X11InputTest, HeldModifiersAreReleasedForThePasteAndPutBack) {
  struct Case {
    const char* key;
    const char* keysym;
    unsigned state;  // the key's own modifier bit while it is held
  };
  const Case cases[] = {{"shift", "Shift_L", 1}, {"alt", "Alt_L", 8}, {"super", "Super_L", 64}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    KeyRecorder rec;
    ASSERT_TRUE(rec.ready());
    ASSERT_TRUE(xdotool({"keydown", c.key}));
    ASSERT_TRUE(rec.wait_lines(1));
    input->send_ctrl_v(MARKER);
    ASSERT_TRUE(rec.wait_lines(7));
    ASSERT_TRUE(xdotool({"key", "x"}));
    ASSERT_TRUE(rec.wait_lines(9));
    ASSERT_TRUE(xdotool({"keyup", c.key}));
    std::string key = c.keysym, state = std::to_string(c.state);
    auto lines = rec.lines();
    lines.resize(9);
    EXPECT_EQ(lines, (std::vector<std::string>{"press " + key + " 0", "release " + key + " " + state,
                                               "press Control_L 0", "press v 4", "release v 4", "release Control_L 4",
                                               "press " + key + " 0", "press x " + state, "release x " + state}));
  }
}

TEST_F(X11InputTest, ALaterPasteArrivesAndOneStillWaitingGoesWithTheBackend) {
  KeyRecorder rec;
  ASSERT_TRUE(rec.ready());
  input->send_ctrl_v_after(20ms, MARKER);
  ASSERT_TRUE(rec.wait_lines(4));
  EXPECT_EQ(rec.lines(),
            (std::vector<std::string>{"press Control_L 0", "press v 4", "release v 4", "release Control_L 4"}));
  // Going away does not wait out the delay, and nothing is typed afterwards.
  input->send_ctrl_v_after(std::chrono::hours(1), MARKER);
  input.reset();
  ASSERT_TRUE(xdotool({"key", "x"}));
  ASSERT_TRUE(rec.wait_lines(6));
  EXPECT_EQ(rec.lines().size(), 6u);
}

TEST_F(X11InputTest, CursorPositionFollowsThePointer) {
  for (Point p : {Point{321, 123}, Point{0, 0}, Point{1919, 1079}}) {
    ASSERT_TRUE(xdotool({"mousemove", std::to_string(p.x), std::to_string(p.y)}));
    auto got = input->cursor_position();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->x, p.x);
    EXPECT_EQ(got->y, p.y);
  }
}

TEST_F(X11InputTest, MainWindowRectIsTheKnownWindowInScreenCoordinates) {
  EXPECT_FALSE(input->main_window_rect());
  KeyRecorder rec;
  ASSERT_TRUE(rec.ready());
  input->set_main_window(rec.window());
  auto r = input->main_window_rect();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->left, 100);
  EXPECT_EQ(r->top, 100);
  EXPECT_EQ(r->right, 300);
  EXPECT_EQ(r->bottom, 300);
  // A window that is gone (or never was) gives none, and the X error does no harm.
  input->set_main_window(0x7fffff0);
  EXPECT_FALSE(input->main_window_rect());
  input->set_main_window(0);
  EXPECT_FALSE(input->main_window_rect());
}

TEST_F(X11InputTest, MouseHookReportsEveryLeftPressAndSwallowsNothing) {
  KeyRecorder rec;
  ASSERT_TRUE(rec.ready());
  ASSERT_TRUE(xdotool({"mousemove", "150", "150"}));
  std::atomic<int> presses{0};
  Result<void> hook_result;
  std::thread hook([&] { hook_result = input->run_mouse_hook([&] { presses.fetch_add(1); }); });
  // The hook selects its events once its thread runs: click until it sees one.
  ASSERT_TRUE(wait_until([&] {
    xdotool({"click", "1"});
    return presses.load() > 0;
  }));
  int before = presses.load();
  ASSERT_TRUE(xdotool({"click", "3"}));
  ASSERT_TRUE(xdotool({"click", "1"}));
  ASSERT_TRUE(xdotool({"mousemove", "1000", "800", "click", "1"}));
  // Events arrive in order: had the right press counted, the count would overshoot.
  EXPECT_TRUE(wait_until([&] { return presses.load() >= before + 2; }));
  EXPECT_EQ(presses.load(), before + 2);
  // The window under the pointer still got its presses.
  auto lines = rec.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "button 3"), lines.end());
  EXPECT_GE(std::count(lines.begin(), lines.end(), "button 1"), 2);
  input->stop();
  hook.join();
  EXPECT_TRUE(hook_result) << hook_result.error().full_text();
}

}  // namespace
}  // namespace vorrel::platform::x11
