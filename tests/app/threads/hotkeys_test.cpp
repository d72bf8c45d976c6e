/*
 * Drives hotkey registration and the hotkey event loop with fakes in place of the system's hotkeys
 * and the window. The fixture's run queues events, lets hotkey_event_thread work through them on
 * the calling thread and returns the messages it sent. The other effects are read from the shared
 * state, the recorded visibility calls and debug.log.
 */
#include "app/threads/hotkeys.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/time.h"
#include "platform/fake/desktop_fake.h"
#include "support/temp_dir.h"

using namespace vorrel;
using platform::HotkeyEvent;

namespace {

// Counts repaint requests, so a test can tell whether the user interface was woken for a message.
struct CountingGui : GuiContext {
  std::atomic<int> repaints{0};
  void request_repaint() override { ++repaints; }
};

class HotkeysTest : public ::testing::Test {
 protected:
  // The callbacks replace the real desktop: visible plays the window's state, shows records each
  // change asked for, and the fixed foreground value is what nav_target_window is later compared
  // with.
  void SetUp() override {
    auto db = open_db(data.path() / "history.db");
    ASSERT_TRUE(db) << db.error().full_text();
    shared = std::make_unique<SharedState>(Config{}, std::move(*db));
    desktop.window_visible = [this] { return visible; };
    desktop.set_visible = [this](bool v) {
      visible = v;
      shows.push_back(v);
    };
    desktop.foreground = [] { return uint64_t{0x400001}; };
    desktop.nav_started = [this] { ++nav_starts; };
  }
  // Runs the hotkey thread over these events until the registrar's loop ends.
  std::vector<UiMessage> run(std::vector<HotkeyEvent> events) {
    for (auto e : events) hotkeys.queue(e);
    // Stopping before the loop starts is what makes run return: the queued events are still
    // delivered, then the loop ends instead of waiting for more.
    hotkeys.stop();  // the loop ends once it has delivered them
    auto [tx, rx] = make_channel<UiMessage>();
    hotkey_event_thread(hotkeys, tx, gui, *shared, HOTKEY_PAUSE, HOTKEY_QUICK, desktop);
    return rx.drain();
  }
  std::string log() { return test::read_all(data.path() / "debug.log"); }
  // Declared before shared, so the database inside shared is destroyed before this folder object.
  test::TempDataDir data;
  std::unique_ptr<SharedState> shared;
  CountingGui gui;
  platform::fake::FakeHotkeys hotkeys;
  HotkeyDesktop desktop;
  bool visible = false;
  std::vector<bool> shows;
  int nav_starts = 0;
};

TEST_F(HotkeysTest, RegistersInOrderAndGoesOnPastAFailure) {
  // Makes the second of the three combinations, Ctrl+Shift+Z, unavailable, so the third shows
  // whether registration goes on.
  hotkeys.taken.insert({platform::MOD_CTRL | platform::MOD_SHIFT, 'Z'});
  register_hotkeys(hotkeys);
  ASSERT_EQ(hotkeys.registered.size(), 2u);
  EXPECT_EQ(hotkeys.registered[0].id, HOTKEY_SHOW);
  EXPECT_EQ(hotkeys.registered[0].key, 'V');
  EXPECT_EQ(hotkeys.registered[0].modifiers, platform::MOD_CTRL | platform::MOD_SHIFT);
  EXPECT_EQ(hotkeys.registered[1].id, HOTKEY_QUICK);
  EXPECT_EQ(hotkeys.registered[1].key, 'C');
  std::string l = log();
  auto v = l.find("] hotkey registered: Ctrl+Shift+V\n");
  auto z = l.find("] hotkey register FAILED: 热键已被占用\n");
  auto c = l.find("] hotkey registered: Ctrl+Shift+C\n");
  // Presence is asserted before order because npos is the largest size_t: a missing last line
  // would otherwise pass as coming after the others.
  ASSERT_NE(v, std::string::npos);
  ASSERT_NE(z, std::string::npos);
  ASSERT_NE(c, std::string::npos);
  EXPECT_LT(v, z);
  EXPECT_LT(z, c);
}

TEST_F(HotkeysTest, ShowTogglesTheWindowAndStartsNavigationOnlyWithKbNav) {
  // Each round shows the window and then hides it, so the next round, and the unknown id after the
  // loop, start from a hidden window.
  for (bool kb_nav : {false, true}) {
    SCOPED_TRACE(kb_nav);
    shared->kb_nav = kb_nav;
    shared->nav_active = false;
    shared->nav_opened = false;
    shared->nav_target_window = 0;
    shows.clear();
    nav_starts = 0;
    // The release must do nothing, or the window would be hidden again at once.
    auto msgs = run({{HOTKEY_SHOW, true}, {HOTKEY_SHOW, false}});
    EXPECT_TRUE(msgs.empty());
    EXPECT_EQ(shows, std::vector<bool>{true});
    EXPECT_EQ(shared->nav_active.load(), kb_nav);
    EXPECT_EQ(shared->nav_opened.load(), kb_nav);
    EXPECT_EQ(shared->nav_target_window.load(), kb_nav ? 0x400001u : 0u);
    EXPECT_EQ(nav_starts, kb_nav ? 1 : 0);
    // Pressed again it hides the window; hiding never starts navigation.
    shared->nav_opened = false;
    run({{HOTKEY_SHOW, true}});
    EXPECT_EQ(shows, (std::vector<bool>{true, false}));
    EXPECT_FALSE(shared->nav_opened.load());
  }
  // Any id other than pause and quick counts as the show combination.
  run({{77, true}});
  EXPECT_TRUE(visible);
}

TEST_F(HotkeysTest, PauseSendsToggleMonitorEachPress) {
  auto msgs = run({{HOTKEY_PAUSE, true}, {HOTKEY_PAUSE, false}, {HOTKEY_PAUSE, true}, {HOTKEY_PAUSE, false}});
  ASSERT_EQ(msgs.size(), 2u);
  for (const auto& m : msgs) EXPECT_TRUE(std::holds_alternative<ui_message::ToggleMonitor>(m));
  EXPECT_EQ(gui.repaints.load(), 2);
  EXPECT_TRUE(shows.empty());
  std::string l = log();
  size_t pressed = 0, released = 0;
  // Stepping one past each hit keeps the search from finding the same line again. Releases are
  // logged too, although only presses send a message.
  for (size_t at = 0; (at = l.find("hotkey event: state=Pressed\n", at)) != std::string::npos; ++at) ++pressed;
  for (size_t at = 0; (at = l.find("hotkey event: state=Released\n", at)) != std::string::npos; ++at) ++released;
  EXPECT_EQ(pressed, 2u);
  EXPECT_EQ(released, 2u);
}

TEST_F(HotkeysTest, QuickOpensThePopupOnlyBeforeTheDeadline) {
  struct Case {
    const char* name;
    int64_t deadline;  // 0: none; otherwise relative to now
    bool opens;
  };
  // With a 5 s limit, 3 s after the copy leaves 5000 - 3000 = 2000 ms, and 6 s after it the
  // deadline is 1000 ms in the past.
  const Case cases[] = {
      {"no copy yet", 0, false},
      {"3 s after a copy with 5 s", 2000, true},
      {"6 s after a copy with 5 s", -1000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Zero stays zero instead of being added to the clock, since it means that no deadline is set.
    int64_t deadline = c.deadline == 0 ? 0 : unix_now_ms() + c.deadline;
    shared->quick_deadline_ms = deadline;
    shared->quick_mode = false;
    shows.clear();
    run({{HOTKEY_QUICK, true}, {HOTKEY_QUICK, false}});
    EXPECT_EQ(shared->quick_mode.load(), c.opens);
    EXPECT_EQ(shows, c.opens ? std::vector<bool>{true} : std::vector<bool>{});
    EXPECT_EQ(shared->quick_deadline_ms.load(), deadline);  // unchanged: works again until it passes
  }
}

}  // namespace
