#include "app/threads/tray.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <stop_token>
#include <thread>

#include "base/thread.h"

#include "platform/fake/desktop_fake.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

using namespace vorrel;
using namespace std::chrono_literals;
using platform::TrayIcon;

namespace {

struct CountingGui : GuiContext {
  std::atomic<int> repaints{0};
  void request_repaint() override { ++repaints; }
};

class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = open_db(data.path() / "history.db");
    ASSERT_TRUE(db) << db.error().full_text();
    shared = std::make_unique<SharedState>(Config{}, std::move(*db));
  }
  std::string debug_log_text() { return test::read_all(data.path() / "debug.log"); }
  test::TempDataDir data;
  std::unique_ptr<SharedState> shared;
  platform::fake::FakeTray tray;
};

TEST(TrayMenu, ItemsTextsAndIdsInOrder) {
  for (bool monitoring : {true, false}) {
    auto m = tray_menu(monitoring);
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m[0].id, "vorrel.show");
    EXPECT_EQ(m[0].text, "显示主窗口  (Ctrl+Shift+V)");
    EXPECT_EQ(m[1].id, "vorrel.monitor");
    EXPECT_EQ(m[1].text, monitoring ? "暂停监听剪贴板" : "恢复监听剪贴板");
    EXPECT_EQ(m[2].id, "");  // separator
    EXPECT_EQ(m[3].id, "vorrel.quit");
    EXPECT_EQ(m[3].text, "退出");
  }
  EXPECT_STREQ(TRAY_TOOLTIP, "Vorrel — 剪贴板 AI 增强");
}

// The pixel at (x, y) of `icon`.
const uint8_t* px(const TrayIcon& icon, uint32_t x, uint32_t y) { return &icon.rgba[(y * icon.width + x) * 4]; }

// `icon` turned counter-clockwise by 90 degrees `quarters` times.
TrayIcon turned(const TrayIcon& icon, int quarters) {
  TrayIcon out = icon;
  for (int q = 0; q < quarters; ++q) {
    TrayIcon next = out;
    for (uint32_t y = 0; y < out.height; ++y) {
      for (uint32_t x = 0; x < out.width; ++x) {
        // Counter-clockwise on screen: the source's (x, y) lands at (y, w-1-x).
        std::copy_n(px(out, x, y), 4, &next.rgba[((out.width - 1 - x) * out.width + y) * 4]);
      }
    }
    out = next;
  }
  return out;
}

int differing_pixels(const TrayIcon& a, const TrayIcon& b, int tolerance) {
  int n = 0;
  for (size_t i = 0; i < a.rgba.size(); i += 4) {
    for (size_t c = 0; c < 4; ++c) {
      if (std::abs(int(a.rgba[i + c]) - int(b.rgba[i + c])) > tolerance) {
        ++n;
        break;
      }
    }
  }
  return n;
}

TEST(TrayIcons, EightFramesTurnTheGlyphOnAStillBackground) {
  TrayIcon f0 = tray_icon_frame(0);
  ASSERT_EQ(f0.width, 32u);
  ASSERT_EQ(f0.height, 32u);
  ASSERT_EQ(f0.rgba.size(), 32u * 32u * 4u);
  for (int k = 0; k < TRAY_FRAMES; ++k) {
    SCOPED_TRACE(k);
    TrayIcon f = tray_icon_frame(k);
    ASSERT_EQ(f.rgba.size(), f0.rgba.size());
    if (k % 2 == 0) {
      // Quarter turns land on the pixel grid: the frame is frame 0 turned.
      EXPECT_LE(differing_pixels(f, turned(f0, k / 2), 2), 0);
    }
    if (k != 0) {
      EXPECT_GT(differing_pixels(f, f0, 8), 20) << "the glyph turned";
    }
    // The background's edge and corners stay as they are.
    for (auto [x, y] : {std::pair{0u, 0u}, {31u, 0u}, {0u, 31u}, {31u, 31u}, {16u, 1u}, {1u, 16u}}) {
      EXPECT_TRUE(std::equal(px(f, x, y), px(f, x, y) + 4, px(f0, x, y))) << x << "," << y;
    }
  }
  EXPECT_EQ(tray_icon_frame(8), f0);
  // A transparent corner, an opaque middle.
  EXPECT_EQ(px(f0, 0, 0)[3], 0);
  EXPECT_EQ(px(f0, 16, 16)[3], 255);
}

TEST(TrayIcons, GreyLevelsFollowTheLumaWeights) {
  struct Case {
    uint8_t r, g, b, a, grey;
  };
  const Case cases[] = {
      {255, 0, 0, 255, 76},    {0, 255, 0, 200, 149}, {0, 0, 255, 7, 29},
      {255, 255, 255, 0, 255}, {0, 0, 0, 255, 0},     {10, 20, 30, 128, 18},
  };
  TrayIcon icon{static_cast<uint32_t>(std::size(cases)), 1, {}};
  for (const auto& c : cases) icon.rgba.insert(icon.rgba.end(), {c.r, c.g, c.b, c.a});
  TrayIcon grey = grey_icon(icon);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(grey.rgba[i * 4], cases[i].grey);
    EXPECT_EQ(grey.rgba[i * 4 + 1], cases[i].grey);
    EXPECT_EQ(grey.rgba[i * 4 + 2], cases[i].grey);
    EXPECT_EQ(grey.rgba[i * 4 + 3], cases[i].a);
  }
  EXPECT_EQ(paused_tray_icon(), grey_icon(tray_icon_frame(0)));
}

// Every pixel of the paused icon is the normal icon's pixel at its luma, computed here
// in double precision (one level of rounding apart at most), with its alpha kept; the
// normal icon has colour, so greying changes it.
TEST(TrayIcons, PausedIconIsTheNormalIconGreyedPixelByPixel) {
  const TrayIcon normal = tray_icon_frame(0);
  const TrayIcon paused = paused_tray_icon();
  ASSERT_EQ(paused.width, normal.width);
  ASSERT_EQ(paused.height, normal.height);
  ASSERT_EQ(paused.rgba.size(), normal.rgba.size());
  int coloured = 0;
  for (uint32_t y = 0; y < normal.height; ++y) {
    for (uint32_t x = 0; x < normal.width; ++x) {
      const uint8_t* n = px(normal, x, y);
      const uint8_t* p = px(paused, x, y);
      SCOPED_TRACE(testing::Message() << x << "," << y);
      const double luma = n[0] * 0.299 + n[1] * 0.587 + n[2] * 0.114;
      EXPECT_EQ(p[0], p[1]);
      EXPECT_EQ(p[1], p[2]);
      EXPECT_LE(std::abs(p[0] - std::floor(luma)), 1.0);
      EXPECT_EQ(p[3], n[3]);
      if (n[3] > 0 && (n[0] != n[1] || n[1] != n[2])) ++coloured;
    }
  }
  EXPECT_GT(coloured, 100) << "the normal icon is in colour";
}

TEST_F(TrayTest, StepFollowsCaptureAndAnimatesOnlyWhileRunsAndCaptureAreOn) {
  shared->monitoring = false;
  ASSERT_TRUE(tray.create(paused_tray_icon(), TRAY_TOOLTIP, tray_menu(false), [](const std::string&) {}));
  auto t0 = MonoClock::now();
  TrayLoopState st{false, 0, false, t0};
  auto menu_text = [&] { return tray.menu[1].text; };

  // Paused and idle: nothing changes and nothing is due, the loop waits without limit.
  EXPECT_EQ(tray_step(st, tray, *shared, t0), std::nullopt);
  EXPECT_EQ(tray.icons.size(), 1u);
  // A run while paused: the grey icon stays still, so there is still nothing to wait for.
  shared->running_runs = 1;
  EXPECT_EQ(tray_step(st, tray, *shared, t0 + 500ms), std::nullopt);
  EXPECT_EQ(tray.icons.size(), 1u);
  // Capture resumed while the run goes on: colour icon and text, then frame 1 once the
  // step is due; the next one is due a full step later.
  shared->monitoring = true;
  EXPECT_EQ(tray_step(st, tray, *shared, t0 + 530ms), 110ms);
  EXPECT_EQ(menu_text(), "暂停监听剪贴板");
  ASSERT_EQ(tray.icons.size(), 3u);
  EXPECT_EQ(tray.icons[1], tray_icon_frame(0));
  EXPECT_EQ(tray.icons[2], tray_icon_frame(1));  // 530 ms since the last step
  // Steps come no sooner than 110 ms apart and cycle 1..7, 0, 1.
  auto now = t0 + 530ms;
  EXPECT_EQ(tray_step(st, tray, *shared, now + 109ms), 1ms);
  EXPECT_EQ(tray.icons.size(), 3u);
  for (int k = 2; k <= 9; ++k) {
    now += 110ms;
    EXPECT_EQ(tray_step(st, tray, *shared, now), 110ms) << k;
    EXPECT_EQ(tray.icons.back(), tray_icon_frame(k % 8)) << k;
  }
  EXPECT_EQ(tray.icons.size(), 11u);
  // The last run ends: back to frame 0 at once, then still.
  shared->running_runs = 0;
  EXPECT_EQ(tray_step(st, tray, *shared, now + 1ms), std::nullopt);
  EXPECT_EQ(tray.icons.back(), tray_icon_frame(0));
  EXPECT_EQ(st.frame_index, 0);
  tray_step(st, tray, *shared, now + 500ms);
  EXPECT_EQ(tray.icons.size(), 12u);
  // Paused: grey icon and the resume text.
  shared->monitoring = false;
  tray_step(st, tray, *shared, now + 600ms);
  EXPECT_EQ(menu_text(), "恢复监听剪贴板");
  EXPECT_EQ(tray.icons.back(), paused_tray_icon());
}

// The thread sleeps in the tray's wait without a limit while nothing moves; the state
// changes of the program wake it.
TEST_F(TrayTest, ThreadSleepsUntilTheStateChanges) {
  shared->monitoring = true;
  auto [tx, rx] = make_channel<std::string>();
  std::stop_source stop;
  std::thread t([&, tx = tx] { tray_thread(tray, *shared, tx, stop.get_token()); });
  auto seen = [&](auto cond) {
    return platform::contract::eventually([&] {
      std::lock_guard lk(tray.mu);
      return cond();
    });
  };
  auto idle_wait = [&] { return tray.waits > 0 && tray.woken == false && !tray.last_timeout; };
  EXPECT_TRUE(seen(idle_wait));

  set_monitoring(*shared, false);
  EXPECT_TRUE(seen([&] { return tray.icons.back() == paused_tray_icon() && tray.menu[1].text == "恢复监听剪贴板"; }));
  set_monitoring(*shared, true);
  EXPECT_TRUE(seen([&] { return tray.icons.back() == tray_icon_frame(0); }));

  // A run animates: waits are bounded by the next frame's step until the run ends.
  increment_running_runs(*shared);
  EXPECT_TRUE(seen([&] { return tray.icons.size() >= 5 && tray.last_timeout && *tray.last_timeout <= 110ms; }));
  decrement_running_runs(*shared);
  EXPECT_TRUE(seen([&] { return tray.icons.back() == tray_icon_frame(0) && !tray.last_timeout; }));
  int waits = 0;
  {
    std::lock_guard lk(tray.mu);
    waits = tray.waits;
  }
  // Values that do not change wake nothing.
  set_running_runs(*shared, 0);
  set_monitoring(*shared, true);
  stop.request_stop();
  t.join();
  EXPECT_EQ(tray.waits, waits);
  shared->tray_waker.with([](std::function<void()>& wake) { EXPECT_FALSE(wake) << "the ended thread is not woken"; });
}

TEST_F(TrayTest, ThreadBuildsTheTrayAndForwardsChosenItems) {
  shared->monitoring = true;
  auto [tx, rx] = make_channel<std::string>();
  tray.choose("vorrel.monitor");
  tray.choose("vorrel.quit");
  std::stop_source stop;
  std::thread t([&, tx = tx] { tray_thread(tray, *shared, tx, stop.get_token()); });
  auto first = rx.recv_for(10s);
  auto second = rx.recv_for(10s);
  stop.request_stop();
  t.join();
  EXPECT_EQ(first, "vorrel.monitor");
  EXPECT_EQ(second, "vorrel.quit");
  EXPECT_EQ(tray.icons.front(), tray_icon_frame(0));
  EXPECT_EQ(tray.tooltip, "Vorrel — 剪贴板 AI 增强");
  EXPECT_EQ(tray.menu, tray_menu(true));
  EXPECT_NE(debug_log_text().find("] tray icon built, message pump starting\n"), std::string::npos);
}

TEST_F(TrayTest, ThreadEndsWhenTheTrayCannotBeMade) {
  tray.fail_create = true;
  auto [tx, rx] = make_channel<std::string>();
  tray_thread(tray, *shared, tx);  // returns by itself
  EXPECT_NE(debug_log_text().find("] 创建托盘图标失败: 托盘不可用\n"), std::string::npos);
  EXPECT_EQ(tray.pumps, 0);
}

TEST_F(TrayTest, MenuEventsShowToggleAndQuit) {
  auto [tx, rx] = make_channel<std::string>();
  auto [ui_tx, ui_rx] = make_channel<UiMessage>();
  CountingGui gui;
  std::vector<bool> shown;
  int quits = 0;
  for (const char* id : {"vorrel.monitor", "vorrel.show", "vorrel.other", "vorrel.quit", "vorrel.monitor"}) {
    tx.send(id);
  }
  { auto gone = std::move(tx); }
  menu_event_thread(
      std::move(rx), ui_tx, gui, [&](bool v) { shown.push_back(v); }, [&] { ++quits; });
  auto msgs = ui_rx.drain();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<ui_message::ToggleMonitor>(msgs[0]));
  EXPECT_TRUE(std::holds_alternative<ui_message::ToggleMonitor>(msgs[1]));
  EXPECT_EQ(gui.repaints.load(), 2);
  EXPECT_EQ(shown, std::vector<bool>{true});
  EXPECT_EQ(quits, 1);
  std::string log = debug_log_text();
  for (const char* id : {"vorrel.monitor", "vorrel.show", "vorrel.other", "vorrel.quit"}) {
    EXPECT_NE(log.find(std::string("] menu event: ") + id + "\n"), std::string::npos) << id;
  }
}

// The tray's menu keeps a sender as long as the platform lives: the thread ends on its
// stop all the same, leaving what came after the stop undone.
TEST_F(TrayTest, MenuThreadEndsOnItsStopWhileASenderRemains) {
  auto [tx, rx] = make_channel<std::string>();
  auto [ui_tx, ui_rx] = make_channel<UiMessage>();
  CountingGui gui;
  std::stop_source stop;
  std::atomic<bool> ended = false;
  auto thread = spawn_thread("menu_test", [&, events = std::move(rx)]() mutable {
    menu_event_thread(
        std::move(events), ui_tx, gui, [](bool) {}, [] {}, stop.get_token());
    ended = true;
  });
  ASSERT_TRUE(thread);
  tx.send("vorrel.monitor");
  ASSERT_TRUE(test::eventually([&] { return gui.repaints.load() == 1; }));
  stop.request_stop();
  thread->join();
  EXPECT_TRUE(ended.load());
  EXPECT_EQ(ui_rx.drain().size(), 1u);
  EXPECT_FALSE(tx.send("vorrel.monitor")) << "the receiver went with the thread";
}

// Runs the menu thread with a quit item and the default quit.
void quit_from_menu() {
  auto [tx, rx] = make_channel<std::string>();
  auto [ui_tx, ui_rx] = make_channel<UiMessage>();
  CountingGui gui;
  tx.send("vorrel.quit");
  menu_event_thread(std::move(rx), ui_tx, gui, [](bool) {});
  std::abort();  // not reached
}

TEST_F(TrayTest, QuitEndsTheProcessWithExitCodeZero) {
  EXPECT_EXIT(quit_from_menu(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
