// The application object on fakes: its frame drawn headless against a real
// history.db (with the quick popup and the way back), the window's widening for the
// detail panel and its maximize, the task-library submissions, the built-in icon.
#include "app/shell/app.h"
// The views and runs the tests drive.
#include "app/dialogs/install.h"
#include "app/dialogs/task_import.h"
#include "app/runs/balance.h"
#include "app/views/history/bottom_bar.h"
#include "app/views/history/history.h"
#include "app/views/rules/rules_win.h"
#include "app/views/tasks/new_task.h"
#include "app/views/tasks/tasks_win.h"

#include <gtest/gtest.h>

#include "app/model/startup.h"
#include "app/runs/chat_send.h"
#include "app/state/transcript.h"
#include "app/views/quick/quick_popup.h"
#include "app_view_fixture.h"
#include "one_shot_task.h"
#include "platform/fake/desktop_fake.h"
#include "support/eventually.h"
#include "support/mock_model_server.h"

using namespace vorrel;
using WRect = platform::Rect;

namespace {

std::array<int32_t, 4> edges(const WRect& r) { return {r.left, r.top, r.right, r.bottom}; }

struct CountingGui : GuiContext {
  std::atomic<int> repaints{0};
  void request_repaint() override { ++repaints; }
};

// An App over the history fixture's store and fakes, with a fake window.
struct AppFixture : test::AppViewFixture {
  AppFixture() : AppViewFixture(std::make_shared<CountingGui>()) {}
};

}  // namespace

TEST(AppFrame, DrawsTheHistoryViewAndNothingWhileHidden) {
  AppFixture f;
  int64_t id = f.add(ItemKind::Text, "会议纪要 first entry", 1'700'000'000);
  reload_history(f.app->history, *f.shared, 500);
  FrameRequests out = f.frame();
  EXPECT_TRUE(out.visible_frame);
  EXPECT_TRUE(f.gui.record().find_hit("card", id)) << "the entry list draws the entry's card";
  EXPECT_TRUE(f.gui.record().has_text("会议纪要 first entry"));
  EXPECT_TRUE(f.gui.record().find_hit("search", 0)) << "the bottom bar's search field";

  f.window.visible = false;
  out = f.frame();
  EXPECT_FALSE(out.visible_frame);
  EXPECT_FALSE(f.gui.record().find_hit("card", id));
  EXPECT_FALSE(f.shared->visible.load());
}

// The toast's time starts when a frame first shows it: a slow frame between the set
// and the screen (a long save on a loaded machine) takes nothing from it, and the
// number of frames (pointer moves) drawn meanwhile does not count.
TEST(AppFrame, ToastTimeIsCountedFromItsFirstFrameInTime) {
  using namespace std::chrono_literals;
  AppFixture f;
  const auto set_at = MonoClock::now() - 30s;  // set long before the frame draws it
  set_toast(*f.app, "保存失败: 磁盘已满", set_at);
  EXPECT_TRUE(toast_visible(*f.app, MonoClock::now()));
  const auto before = MonoClock::now();
  f.frame();
  const auto after = MonoClock::now();
  ASSERT_TRUE(f.app->toast_drawn);
  EXPECT_GE(f.app->toast_at, before);
  EXPECT_LE(f.app->toast_at, after);
  for (int i = 0; i < 50; ++i) f.frame();
  const auto shown = f.app->toast_at;
  EXPECT_TRUE(toast_visible(*f.app, shown + 3900ms));
  EXPECT_FALSE(toast_visible(*f.app, shown + 4000ms));
  // A new text starts afresh.
  set_toast(*f.app, "已复制到剪贴板", shown + 3950ms);
  EXPECT_TRUE(toast_visible(*f.app, shown + 60s));
  note_toast_drawn(*f.app, shown + 60s);
  note_toast_drawn(*f.app, shown + 62s);  // drawn again: the time runs on
  EXPECT_TRUE(toast_visible(*f.app, shown + 63900ms));
  EXPECT_FALSE(toast_visible(*f.app, shown + 64s));
}

TEST(AppFrame, CloseRequestHidesAndEndsNavigationGrabs) {
  AppFixture f;
  f.shared->nav_active = true;
  FrameRequests out = f.frame(true);
  EXPECT_TRUE(out.cancel_close);
  EXPECT_FALSE(f.window.visible);
  EXPECT_FALSE(f.shared->nav_active.load());
  EXPECT_GE(f.hook.wakes.load(), 1) << "the hook is told at once, so its grabs go";
}

TEST(AppFrame, QuickPopupGoesBelowTheWindowFloorAndTheHistoryViewPutsBothBack) {
  AppFixture f;
  f.shared->last_item_id = f.add(ItemKind::Text, "just copied", 1'700'000'000);
  f.window.window_rect = platform::Rect{400, 200, 1012, 980};
  f.window.min_size = {540, 560};
  f.input.set_cursor(platform::Point{700, 300});
  f.shared->quick_mode = true;
  f.frame();
  EXPECT_EQ(f.window.window_rect->right - f.window.window_rect->left, QUICK_POPUP_WIDTH);
  EXPECT_EQ(f.window.min_size, std::make_pair(0, 0)) << "the window manager would keep the popup at the floor";
  EXPECT_TRUE(f.gui.record().has_text("快速执行"));

  // Hidden by a click elsewhere, shown again by the hotkey: the history view.
  f.app->set_window_visible(false);
  f.frame();
  f.window.visible = true;
  f.frame();
  EXPECT_EQ(f.window.window_rect->left, 400);
  EXPECT_EQ(f.window.window_rect->bottom, 980);
  EXPECT_EQ(f.window.min_size, std::make_pair(540, 560));
  EXPECT_FALSE(f.app->quick_saved_rect);
}

TEST(AppFrame, QueuedNavigationKeysMoveTheSelectionOnlyWithKbNavOn) {
  AppFixture f;
  int64_t older = f.add(ItemKind::Text, "older", 1'700'000'000);
  int64_t newer = f.add(ItemKind::Text, "newer", 1'700'000'100);
  reload_history(f.app->history, *f.shared, 500);
  auto queue = [&](std::vector<NavKey> keys) { f.shared->nav_keys.with([&](auto& q) { q = keys; }); };
  f.app->saved_config.kb_nav = false;

  queue({nav_key::Down{}, nav_key::Down{}});
  f.frame();
  EXPECT_FALSE(f.app->history.kb_selection) << "kb_nav is off";
  EXPECT_TRUE(f.shared->nav_keys.with([](auto& q) { return q.empty(); })) << "the keys are taken anyway";

  f.app->saved_config.kb_nav = true;
  queue({nav_key::Down{}});
  f.frame();
  EXPECT_EQ(f.app->history.kb_selection, newer);
  queue({nav_key::Down{}, nav_key::Right{}});
  f.frame();
  EXPECT_EQ(f.app->history.kb_selection, older);
  EXPECT_TRUE(f.app->history.detail_open);
  EXPECT_EQ(f.app->history.detail_item, older);

  queue({nav_key::Esc{}});
  f.frame();
  EXPECT_FALSE(f.window.visible);
  f.frame();
  EXPECT_FALSE(f.app->history.kb_selection) << "a hidden frame clears the selection";
}

TEST(AppFrame, NavigationReachesEntriesFarOutsideWhatIsHeld) {
  AppFixture f;
  f.app->saved_config.kb_nav = true;
  for (int i = 0; i < 300; ++i) f.add(ItemKind::Text, "entry " + std::to_string(i), 1'700'000'000 + i);
  reload_history(f.app->history, *f.shared, 500);
  f.frame();
  ASSERT_EQ(f.app->history.size(), 300u);
  ASSERT_FALSE(f.app->history.row_at(299)) << "the oldest entry is not held while the top is shown";
  auto queue = [&](std::vector<NavKey> keys) { f.shared->nav_keys.with([&](auto& q) { q = keys; }); };
  // Up without a selection: the last entry, which Enter pastes; the list scrolls to it.
  queue({nav_key::Up{}, nav_key::Enter{}});
  f.frame();
  EXPECT_EQ(f.app->history.kb_selection, f.app->history.ids.back());
  EXPECT_EQ(f.clipboard_text(), "entry 0");
  f.window.visible = true;
  f.frame();
  f.frame();
  EXPECT_TRUE(f.gui.record().find_hit("card", f.app->history.ids.back()));
  EXPECT_TRUE(f.gui.record().has_text("300"));
  // Ctrl+3 pastes the third entry, wherever the list is scrolled.
  queue({nav_key::PasteNth{3}});
  f.frame();
  EXPECT_EQ(f.clipboard_text(), "entry 297");
}

TEST(AppFrame, ASearchIsReadOffTheFrameAndShowsWithItsCountWhenRead) {
  AppFixture f;
  for (int i = 0; i < 30; ++i) f.add(ItemKind::Text, (i % 10 == 0 ? "abc " : "xyz ") + std::to_string(i), 1000 + i);
  reload_history(f.app->history, *f.shared, 500);
  f.frame();
  ASSERT_TRUE(f.app->history.search) << "the window reads searches on a thread of its own";
  // As the bottom bar does when its text changes.
  f.app->history.search_text = "abc";
  request_history(f.app->history, *f.shared, 500);
  EXPECT_TRUE(f.app->history.reading());
  // Frames go on while it is read; the list shows what it read once it is there.
  for (int i = 0; i < 100 && (f.app->history.reading() || f.app->history.partial); ++i) {
    f.app->history.search->wait(std::chrono::seconds(5));
    f.frame();
  }
  f.frame();
  ASSERT_EQ(f.app->history.size(), 3u);
  EXPECT_TRUE(f.gui.record().has_text("abc 20"));
  EXPECT_FALSE(f.gui.record().has_text("xyz 29"));
  EXPECT_TRUE(f.gui.record().has_text("3 / 30 条"));
}

TEST(AppFrame, ToggleMonitorMessageFlipsCaptureInHiddenFramesToo) {
  AppFixture f;
  f.window.visible = false;
  ASSERT_TRUE(f.shared->monitoring.load());
  f.app->ui_tx.send(ui_message::ToggleMonitor{});
  f.frame();
  EXPECT_FALSE(f.shared->monitoring.load());
  EXPECT_FALSE(f.app->saved_config.monitor_enabled);
  EXPECT_FALSE(f.app->toast_text.empty());
}

// A follow-up answered while the window is hidden wakes a hidden frame, which writes
// the answer to the transcript on disk before the window is shown again.
TEST(AppFrame, AFollowUpAnsweredWhileHiddenReachesTheTranscriptInAHiddenFrame) {
  test::MockModelServer mock;
  mock.set_fallback(test::ScriptedResponse::anthropic_text("隐藏时的回答"));
  AppFixture f;
  const int64_t id = f.add(ItemKind::Text, "原文", 1'700'000'000);
  test::use_one_shot_task(*f.app, id, mock.base_url());
  f.app->entries[id].chat_lines = std::vector<ChatLine>{ChatLine::Assistant{"第一次"}};
  f.window.visible = false;
  f.frame();
  auto& gui = static_cast<CountingGui&>(*f.app->ctx);
  const int woken = gui.repaints.load();
  ASSERT_TRUE(send_chat_message(*f.app, id, "再说说"));
  ASSERT_TRUE(test::eventually([&] { return gui.repaints.load() > woken; }, std::chrono::seconds(30)))
      << "the answer wakes the hidden window";
  ASSERT_TRUE(test::eventually([&] { return f.shared->running_runs.load() == 0; }, std::chrono::seconds(30)));
  EXPECT_FALSE(f.frame().visible_frame);
  const std::vector<ChatLine> want{ChatLine::Assistant{"第一次"}, ChatLine::User{"再说说"},
                                   ChatLine::Assistant{"隐藏时的回答"}};
  EXPECT_EQ(load_transcript(id), want) << "on disk, as a restart reads it";
  EXPECT_FALSE(f.app->entries[id].chat_busy);
}

TEST(AppWindow, DetailPanelWidensTheWindowAndGivesTheWidthBack) {
  struct Case {
    WRect window;
    WRect work;
    float ppp;
    WRect widened;
  } cases[] = {
      // 2 × 612 − 18 at 1.5 pixels per point; the right edge stays inside the work area.
      {{1000, 100, 1612, 880}, {0, 0, 1920, 1040}, 1.5f, {714, 100, 1920, 880}},
      {{100, 100, 712, 880}, {0, 0, 1920, 1040}, 1.0f, {100, 100, 1312, 880}},
      // A narrow work area limits the width.
      {{0, 0, 612, 780}, {0, 0, 1000, 1040}, 1.0f, {0, 0, 1000, 780}},
  };
  for (const Case& c : cases) {
    AppFixture f;
    f.window.window_rect = c.window;
    f.window.work_area = c.work;
    f.app->history.detail_open = true;
    resize_for_detail_panel(*f.app, c.ppp);
    EXPECT_EQ(edges(*f.window.window_rect), edges(c.widened)) << c.window.left;
    EXPECT_EQ(f.app->unwidened_width, c.window.right - c.window.left);
    // Widening again starts from the saved width and changes nothing.
    resize_for_detail_panel(*f.app, c.ppp);
    EXPECT_EQ(edges(*f.window.window_rect), edges(c.widened));
    f.app->history.detail_open = false;
    resize_for_detail_panel(*f.app, c.ppp);
    EXPECT_EQ(f.window.window_rect->right - f.window.window_rect->left, c.window.right - c.window.left);
    EXPECT_FALSE(f.app->unwidened_width);
  }
}

TEST(AppWindow, MaximizeFillsTheWorkAreaAndRestoreFitsThePanelInOneRequest) {
  // The window manager carries out each request later, as a real one does: the
  // restore cannot learn the window's size by reading it back.
  struct Case {
    bool open_before, open_at_restore;
    WRect restored;
  } cases[] = {
      {false, true, {100, 100, 100 + 1212, 880}},
      {true, false, {100, 100, 712, 880}},
      {true, true, {100, 100, 100 + 1212, 880}},
      {false, false, {100, 100, 712, 880}},
  };
  for (const Case& c : cases) {
    AppFixture f;
    f.window.window_rect = WRect{100, 100, 712, 880};
    f.window.work_area = WRect{0, 30, 1920, 1040};
    f.app->history.detail_open = c.open_before;
    resize_for_detail_panel(*f.app, 1.0f);
    f.window.manager_delays = true;
    toggle_maximize(*f.app, 1.0f);
    EXPECT_TRUE(f.app->maximized);
    f.window.carry_out_requests();
    EXPECT_EQ(edges(*f.window.window_rect), edges(WRect{0, 30, 1920, 1040}));
    // While maximized the detail panel leaves the window alone.
    f.app->history.detail_open = c.open_at_restore;
    const size_t requests = f.window.rect_requests.size();
    resize_for_detail_panel(*f.app, 1.0f);
    EXPECT_EQ(f.window.rect_requests.size(), requests);
    toggle_maximize(*f.app, 1.0f);
    EXPECT_FALSE(f.app->maximized);
    ASSERT_EQ(f.window.rect_requests.size(), requests + 1) << c.open_before << c.open_at_restore;
    f.window.carry_out_requests();
    EXPECT_EQ(edges(*f.window.window_rect), edges(c.restored)) << c.open_before << c.open_at_restore;
  }
}

TEST(AppSubmissions, TheLastOneWaitsAndQuickModeEnds) {
  struct Case {
    std::string origin, pack_name;
    std::vector<std::string> tasks;
    std::string name, source;
  } cases[] = {
      {"https://tasks.vorrel.app", "写作包", {"润色"}, "写作包", "https://tasks.vorrel.app"},
      {"", "  ", {"润色", "翻译"}, "润色", "本机程序"},
      {"", "", {}, "规则条目", "本机程序"},
  };
  for (const Case& c : cases) {
    TaskSubmission s;
    s.origin = c.origin;
    s.pack.name = c.pack_name;
    for (const auto& t : c.tasks) s.pack.tasks.push_back(test::make_task(t, TaskKind::Text));
    EXPECT_EQ(submission_display_name(s), c.name);
    EXPECT_EQ(submission_source(s), c.source);
  }

  AppFixture f;
  auto [tx, rx] = make_channel<TaskSubmission>();
  f.app->submission_rx = std::move(rx);
  f.shared->quick_mode = true;
  f.shared->pending_rule_task.with([](auto& t) { t = "翻译"; });
  f.app->quick_paste_item = 7;
  TaskSubmission first, second;
  first.pack.name = "第一";
  second.pack.name = "第二";
  tx.send(first);
  tx.send(second);
  f.window.visible = false;  // submissions are taken in hidden frames too
  f.frame();
  ASSERT_TRUE(f.app->pending_install);
  EXPECT_EQ(f.app->pending_install->pack.name, "第二");
  EXPECT_FALSE(f.shared->quick_mode.load());
  EXPECT_FALSE(f.shared->pending_rule_task.with([](auto& t) { return t.has_value(); }));
  EXPECT_FALSE(f.app->quick_paste_item);
  const std::string log = test::read_all(f.data.path() / "debug.log");
  EXPECT_NE(log.find("任务库提交待确认：第一（0 个任务 / 0 条规则，来源 本机程序）"), std::string::npos) << log;
  EXPECT_NE(log.find("任务库提交待确认：第二"), std::string::npos);

  // Three immediate repaints once it shows, then none.
  f.window.visible = true;
  int now = 0;
  for (int i = 0; i < 5; ++i) now += f.frame().repaint_now ? 1 : 0;
  EXPECT_EQ(now, 3);
}

TEST(Startup, BuiltInIconDecodesAndBadBytesFail) {
  auto icon = load_icon(window_icon_png());
  ASSERT_TRUE(icon) << icon.error().full_text();
  EXPECT_EQ(icon->width, 64u);
  EXPECT_EQ(icon->height, 64u);
  EXPECT_EQ(icon->pixels.size(), 64u * 64 * 4);
  auto bad = load_icon("\x89PNG\r\n\x1a\n not really");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "图标解码失败");
}

// A drag asks for frames of its own while the button is held: the toolkit drops a
// motion that leaves the pointer where the one before did in the moving window, and the
// window must still reach the pointer. Released, the window asks for none. (The title
// bar's tests start drags with the pointer; here one is under way.)
TEST(AppFrame, ADraggedWindowAsksForFramesUntilTheButtonGoesUp) {
  AppFixture f;
  f.window.window_rect = platform::Rect{300, 200, 912, 980};
  FrameRequests out = f.frame();
  EXPECT_FALSE(out.repaint_after);
  const auto body = [&] {
    out = {};
    f.app->update(FrameInput{false, 612, 780, 1}, out);
  };
  f.gui.press({200, 300}, body);
  EXPECT_FALSE(out.repaint_after) << "a press alone is no drag";
  f.app->panel.window_drag = {true, {500, 220}, {300, 200}};
  f.input.set_cursor(platform::Point{530, 220});
  f.gui.frame(body);
  ASSERT_TRUE(out.repaint_after);
  EXPECT_LE(*out.repaint_after, WINDOW_DRAG_REPAINT_INTERVAL);
  EXPECT_EQ(f.window.window_rect->left, 330);
  // The pointer goes on and no motion is reported: the asked-for frame moves the window.
  f.input.set_cursor(platform::Point{545, 230});
  f.gui.frame(body);
  EXPECT_EQ(f.window.window_rect->left, 345);
  EXPECT_EQ(f.window.window_rect->top, 210);
  EXPECT_TRUE(out.repaint_after);
  f.gui.release(body);
  EXPECT_FALSE(f.app->panel.window_drag.dragging);
  f.gui.frame(body);
  EXPECT_FALSE(out.repaint_after);
}
