/*
 * Tests keyboard navigation while another application is in front, from a grabbed press to the
 * NavKey put in the queue. map_nav_key and nav_grab_keys are checked as plain functions. The
 * handlers run on a SharedState over a temporary database and on a desktop made of lambdas, and
 * are judged by their decision, nav_active, the nav_keys queue and the repaint count. The last two
 * tests run kb_nav_hook_thread with a fake hook and read what it wrote to debug.log.
 */
#include "app/threads/kb_nav.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/fake/desktop_fake.h"
#include "support/temp_dir.h"

using namespace vorrel;
using platform::GrabbedPress;
using platform::KeyDecision;

namespace {

// Counts repaint requests, so a test can tell that a swallowed press asked for a frame and a
// passed one did not.
struct CountingGui : GuiContext {
  std::atomic<int> repaints{0};
  void request_repaint() override { ++repaints; }
};

constexpr uint64_t EDITOR = 0x400001, OTHER = 0x500001, MAIN = 0x600001;

TEST(MapNavKey, ArrowsEnterEscapeAnyTimeDigitsOnlyWithCtrl) {
  struct Case {
    uint32_t key;
    bool ctrl;
    std::optional<NavKey> want;
  };
  // Digits map from 1 to 9 and need ctrl: '5' with ctrl gives PasteNth{5}, while '5' alone and '0'
  // with ctrl give nothing. Ctrl does not get in the way of the other keys, as Left and Escape
  // show.
  const Case cases[] = {
      {platform::KEY_UP, false, nav_key::Up{}},
      {platform::KEY_DOWN, false, nav_key::Down{}},
      {platform::KEY_RIGHT, false, nav_key::Right{}},
      {platform::KEY_LEFT, true, nav_key::Left{}},
      {platform::KEY_ENTER, false, nav_key::Enter{}},
      {platform::KEY_ESCAPE, true, nav_key::Esc{}},
      {'1', true, nav_key::PasteNth{1}},
      {'5', true, nav_key::PasteNth{5}},
      {'9', true, nav_key::PasteNth{9}},
      {'5', false, std::nullopt},
      {'0', true, std::nullopt},
      {'A', true, std::nullopt},
      {'V', true, std::nullopt},
      {0, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.key) + (c.ctrl ? " ctrl" : ""));
    EXPECT_EQ(map_nav_key(c.key, c.ctrl), c.want);
  }
}

TEST(NavGrabKeys, ExactlyTheNavigationKeys) {
  auto keys = nav_grab_keys();
  // Four arrows, Enter, Escape and the nine digits 1 to 9 make 15.
  ASSERT_EQ(keys.size(), 15u);
  for (const auto& k : keys) {
    bool digit = k.key >= '1' && k.key <= '9';
    EXPECT_EQ(k.needs_ctrl, digit) << k.key;
    // Asked with ctrl held, because the digits map no other way. A grabbed key that navigation has
    // no use for would fail here.
    EXPECT_TRUE(map_nav_key(k.key, true)) << k.key;
  }
}

class KbNavTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = open_db(data.path() / "history.db");
    ASSERT_TRUE(db) << db.error().full_text();
    shared = std::make_unique<SharedState>(Config{}, std::move(*db));
    // These lambdas read fg and rect when they are called, so a test changes the desktop after
    // SetUp by plain assignment.
    desktop.foreground = [this] { return fg; };
    desktop.main_window = [] { return MAIN; };
    desktop.main_rect = [this] { return rect; };
  }
  std::vector<NavKey> queued() {
    return shared->nav_keys.with([](std::vector<NavKey>& k) { return k; });
  }
  // Declared before shared and so destroyed after it: the state that owns the database goes first,
  // then the directory its file lies in.
  test::TempDataDir data;
  std::unique_ptr<SharedState> shared;
  CountingGui gui;
  KbNavDesktop desktop;
  uint64_t fg = EDITOR;
  // Left, top, right and bottom, not a width and height: the button test counts (299, 399) as
  // inside and x = 300 as outside.
  std::optional<platform::Rect> rect = platform::Rect{100, 100, 300, 400};
};

TEST_F(KbNavTest, TheKeyPassDecidesBySourceStateAndWindowInFront) {
  struct Case {
    const char* name;
    bool visible, active;
    uint64_t front;
    GrabbedPress press;
    KeyDecision want;
    bool active_after;
    std::optional<NavKey> queued;
  };
  // A swallowed press leaves one queued key and one repaint. A passed press leaves neither, but
  // comes in two kinds: navigation stays on when the press is merely not meant for it (the
  // program's own key, a hidden window, a digit without ctrl), and is switched off when the window
  // in front is no longer the target, even if it is the program's own.
  const Case cases[] = {
      {"down swallowed",
       true,
       true,
       EDITOR,
       {platform::KEY_DOWN, false, false},
       KeyDecision::Swallow,
       true,
       nav_key::Down{}},
      {"ctrl+5 swallowed", true, true, EDITOR, {'5', true, false}, KeyDecision::Swallow, true, nav_key::PasteNth{5}},
      {"own key passes", true, true, EDITOR, {platform::KEY_DOWN, false, true}, KeyDecision::Pass, true, std::nullopt},
      {"hidden window", false, true, EDITOR, {platform::KEY_DOWN, false, false}, KeyDecision::Pass, true, std::nullopt},
      {"navigation off", true, false, EDITOR, {platform::KEY_UP, false, false}, KeyDecision::Pass, false, std::nullopt},
      {"other app in front",
       true,
       true,
       OTHER,
       {platform::KEY_DOWN, false, false},
       KeyDecision::Pass,
       false,
       std::nullopt},
      {"own window in front",
       true,
       true,
       MAIN,
       {platform::KEY_DOWN, false, false},
       KeyDecision::Pass,
       false,
       std::nullopt},
      {"digit without ctrl", true, true, EDITOR, {'5', false, false}, KeyDecision::Pass, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one fixture, so the queue and the count start afresh; otherwise the Down of
    // the first row would make the second row's queue two long.
    shared->nav_keys.with([](std::vector<NavKey>& k) { k.clear(); });
    gui.repaints = 0;
    shared->visible = c.visible;
    shared->nav_active = c.active;
    shared->nav_target_window = EDITOR;
    fg = c.front;
    EXPECT_EQ(kb_nav_key(*shared, gui, desktop, c.press), c.want);
    EXPECT_EQ(shared->nav_active.load(), c.active_after);
    auto q = queued();
    if (c.queued) {
      ASSERT_EQ(q.size(), 1u);
      EXPECT_EQ(q[0], *c.queued);
      EXPECT_EQ(gui.repaints.load(), 1);
    } else {
      EXPECT_TRUE(q.empty());
      EXPECT_EQ(gui.repaints.load(), 0);
    }
  }
}

TEST_F(KbNavTest, PressesOutsideTheWindowEndNavigation) {
  struct Case {
    int button;
    platform::Point at;
    bool ends;
  };
  // The left and top edges belong to the window, the right and bottom ones do not: (100, 100) is
  // inside, (300, 150) and (150, 400) are outside. Buttons 1 to 3 end navigation from outside,
  // button 4 at the same (10, 10) does not.
  const Case cases[] = {
      {1, {150, 150}, false}, {1, {100, 100}, false}, {1, {299, 399}, false},
      {1, {300, 150}, true},  {1, {150, 400}, true},  {1, {99, 150}, true},
      {3, {10, 10}, true},    {2, {10, 10}, true},    {4, {10, 10}, false},  // the wheel is no press
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.button) + " at " + std::to_string(c.at.x) + "," + std::to_string(c.at.y));
    shared->nav_active = true;
    kb_nav_button(*shared, desktop, c.button, c.at);
    EXPECT_EQ(shared->nav_active.load(), !c.ends);
  }
  // Without the window's rectangle nothing is decided.
  rect.reset();
  shared->nav_active = true;
  // This point lies outside the default rectangle, where the same press would have ended
  // navigation.
  kb_nav_button(*shared, desktop, 1, {0, 0});
  EXPECT_TRUE(shared->nav_active.load());
}

TEST_F(KbNavTest, SwitchingApplicationsEndsNavigation) {
  shared->visible = true;
  shared->nav_target_window = EDITOR;
  for (auto [front, stays] : {std::pair{EDITOR, true}, {OTHER, false}, {MAIN, false}}) {
    shared->nav_active = true;
    fg = front;
    kb_nav_active_change(*shared, desktop);
    EXPECT_EQ(shared->nav_active.load(), stays) << front;
  }
}

TEST_F(KbNavTest, HookThreadRunsTheHookWithTheNavigationKeys) {
  platform::fake::FakeKeyHook hook;
  // Plays the platform's part while the hook runs. Enter is swallowed and queued, then the press
  // at (0, 0), outside the rectangle, ends navigation, and wanted() turns from true to false with
  // it.
  hook.script = [&](const platform::KeyHookHandlers& h) {
    shared->visible = true;
    shared->nav_active = true;
    shared->nav_target_window = EDITOR;
    EXPECT_TRUE(h.wanted());
    EXPECT_EQ(h.on_key({platform::KEY_ENTER, false, false}), KeyDecision::Swallow);
    h.on_button(1, {0, 0});
    EXPECT_FALSE(h.wanted());
  };
  kb_nav_hook_thread(hook, *shared, gui, desktop);
  EXPECT_EQ(hook.keys.size(), nav_grab_keys().size());
  EXPECT_EQ(queued(), std::vector<NavKey>{nav_key::Enter{}});
  std::string log = test::read_all(data.path() / "debug.log");
  EXPECT_NE(log.find("] kb_nav hook installed\n"), std::string::npos);
}

TEST_F(KbNavTest, HookThreadLogsWhyItCouldNotStart) {
  platform::fake::FakeKeyHook hook;
  hook.fail_with = "X 服务器缺少 XInput 扩展";
  kb_nav_hook_thread(hook, *shared, gui, desktop);
  std::string log = test::read_all(data.path() / "debug.log");
  // The one reason appears twice, for the keyboard and for the mouse, since a single hook serves
  // both on_key and on_button.
  EXPECT_NE(log.find("] kb_nav hook install FAILED: kb=X 服务器缺少 XInput 扩展 mouse=X 服务器缺少 XInput 扩展\n"),
            std::string::npos);
  // The failure line says "install FAILED", which does not contain "installed", so this search
  // finds the success line alone.
  EXPECT_EQ(log.find("installed"), std::string::npos);

  // A zero handle means there is no main window. The thread then logs that and returns without
  // giving the hook any keys.
  desktop.main_window = [] { return uint64_t{0}; };
  platform::fake::FakeKeyHook unused;
  kb_nav_hook_thread(unused, *shared, gui, desktop);
  EXPECT_NE(test::read_all(data.path() / "debug.log").find("] kb_nav hook: 未找到窗口句柄，钩子未安装\n"),
            std::string::npos);
  EXPECT_TRUE(unused.keys.empty());
}

}  // namespace
