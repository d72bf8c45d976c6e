// The quick popup against a real history.db: its placement, what it offers for each
// kind of capture, the confirmation's task, and each outcome; and the paste of a quick
// run's result, which a failed run never makes.
#include "app/views/quick/quick_popup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/model/window.h"
#include "app/runs/results.h"
#include "app/shell/pump.h"

#include "gui_panels_fixture.h"

using namespace vorrel;
using test::PanelFixture;

namespace {

// Puts the popup's frame in the body of the panel fixture, with quick mode already on. The window
// starts as a 612 by 780 rectangle with a minimum size of 540 by 560, both larger than the 360 by
// 420 popup, so a test can tell whether the popup placed the window, lifted its floor or put the
// old rectangle back. Nothing is captured yet: a test calls capture() before the first frame
// unless it wants the popup without an entry.
struct QuickFixture : PanelFixture {
  QuickFixture() {
    body = [this] { quick_popup_frame(*app, 360, 420); };
    shared->quick_mode = true;
    window.window_rect = platform::Rect{400, 200, 1012, 980};
    window.min_size = {540, 560};
    input.set_cursor(platform::Point{700, 500});
  }
  // Stores an entry through the fixture's add() and publishes its id in last_item_id, which is
  // where the popup finds the entry to work on. The last capture wins; earlier entries stay in the
  // database.
  int64_t capture(ItemKind kind, const std::string& content, std::optional<std::string> image = std::nullopt) {
    const int64_t id = add(kind, content, image);
    shared->last_item_id = id;
    return id;
  }
};

}  // namespace

// The popup's top left corner goes to the cursor and is then pulled back until the 360 by 420
// window fits in the work area. The function takes no size, so the expected corners below depend
// on those two numbers.
TEST(QuickPopupPlacement, AtTheCursorInsideTheWorkArea) {
  struct Case {
    std::optional<platform::Point> cursor;
    std::optional<platform::Rect> work;
    platform::Point at;
  };
  const platform::Rect work{0, 0, 1920, 1040};
  // In the first row x is held at 1920 - 360 = 1560 and y at 1040 - 420 = 620. The fourth and
  // fifth rows are a second monitor whose left edge is 1920, so the clamp has to use the area's
  // own origin and not zero. Without a work area the result is that of a 1920 by 1080 screen: y
  // becomes 1080 - 420 = 660. Without a cursor the popup goes to the corner of the area.
  const Case cases[] = {
      {platform::Point{1900, 1000}, work, {1560, 620}},
      {platform::Point{100, 100}, work, {100, 100}},
      {platform::Point{-50, -20}, work, {0, 0}},
      {platform::Point{2000, 50}, platform::Rect{1920, 0, 3840, 1080}, {2000, 50}},
      {platform::Point{100, 100}, platform::Rect{1920, 0, 3840, 1080}, {1920, 100}},
      // A work area smaller than the popup: its left and top edges win.
      {platform::Point{500, 500}, platform::Rect{0, 0, 300, 300}, {0, 0}},
      // Unknown work area and cursor.
      {platform::Point{1900, 1000}, std::nullopt, {1560, 660}},
      {std::nullopt, work, {0, 0}},
  };
  for (const Case& c : cases) {
    const platform::Point at = quick_popup_position(c.cursor, c.work);
    EXPECT_EQ(at.x, c.at.x);
    EXPECT_EQ(at.y, c.at.y);
  }
}

TEST(QuickPopupTasks, EnabledTasksOfTheKindInOrder) {
  std::vector<AiTask> tasks = {test::make_task("a", TaskKind::Text), test::make_task("b", TaskKind::Image),
                               test::make_task("c", TaskKind::Text), test::make_task("d", TaskKind::Text)};
  // Task c has the right kind but is switched off, so it must drop out without disturbing the
  // order of a and d around it.
  tasks[2].enabled = false;
  auto names = [](const std::vector<AiTask>& ts) {
    std::vector<std::string> n;
    for (const auto& t : ts) n.push_back(t.name);
    return n;
  };
  EXPECT_EQ(names(quick_tasks_for_kind(tasks, TaskKind::Text)), (std::vector<std::string>{"a", "d"}));
  EXPECT_EQ(names(quick_tasks_for_kind(tasks, TaskKind::Image)), (std::vector<std::string>{"b"}));
  EXPECT_TRUE(quick_tasks_for_kind(tasks, TaskKind::Pdf).empty());
  // An entry that maps to no task kind gets an empty list, not the whole list.
  EXPECT_TRUE(quick_tasks_for_kind(tasks, std::nullopt).empty());
}

// The first quick frame saves the window's rectangle before moving it. In the other order the
// saved value would be the popup's own place, and leaving quick mode could not bring the user's
// window back.
TEST(QuickPopup, FirstFramePlacesTheWindowOnceAndSavesItsRectangle) {
  QuickFixture f;
  f.capture(ItemKind::Text, "hello");
  f.window.window_rect = platform::Rect{400, 200, 1012, 980};
  f.input.set_cursor(platform::Point{1900, 1000});
  f.frame();
  // The rectangle is optional: a value means that the window has been placed and still has to be
  // put back. The assertion stops the test before the dereferences below.
  ASSERT_TRUE(f.app->quick_saved_rect);
  EXPECT_EQ(f.app->quick_saved_rect->left, 400);
  EXPECT_EQ(f.app->quick_saved_rect->bottom, 980);
  // The cursor at 1900, 1000 gives the same clamped corner as the first row of the placement
  // table, so the frame goes through the same calculation.
  EXPECT_EQ(f.window.window_rect->left, 1560);
  EXPECT_EQ(f.window.window_rect->top, 620);
  EXPECT_EQ(f.window.window_rect->right - f.window.window_rect->left, 360);
  EXPECT_EQ(f.window.window_rect->bottom - f.window.window_rect->top, 420);
  // The history view's floor would hold the popup at its own size.
  EXPECT_EQ(f.window.min_size, std::make_pair(0, 0));
  // Later frames leave the window where it is.
  f.window.window_rect = platform::Rect{10, 10, 370, 430};
  // The cursor is still at 1900, 1000, so placing the window a second time would move it back to
  // 1560. A left edge of 10 shows that later frames leave a moved popup alone.
  f.frame();
  EXPECT_EQ(f.window.window_rect->left, 10);
}

// The captured content decides between the two buttons: text that is a link once trimmed gets the
// open button, other text gets the search button, and files get neither. The hover text also tells
// whether the configured search address is Bing's or the user's own.
TEST(QuickPopup, OffersALinkOrASearchByKind) {
  struct Case {
    ItemKind kind;
    std::string content;
    std::string search_url;
    bool link, search;
    std::string hover;
  };
  const Case cases[] = {
      {ItemKind::Text, "  https://example.com/a  ", "", true, false, "打开链接"},
      {ItemKind::Text, "plain words", "https://www.bing.com/search?q={content}", false, true, "Web 搜索（Bing）"},
      {ItemKind::Text, "plain words", "https://my.search/?q={content}", false, true, "Web 搜索（自定义）"},
      {ItemKind::Files, "/a/b.txt", "", false, false, ""},
  };
  for (const Case& c : cases) {
    // Each row needs a fixture of its own, because using a button leaves quick mode and hides the
    // window.
    QuickFixture f;
    f.app->saved_config.search_url = c.search_url;
    f.capture(c.kind, c.content);
    f.frame();
    EXPECT_EQ(f.hit("打开链接") != nullptr, c.link) << c.content;
    const PaintOp* search = f.hit(c.hover);
    if (c.search) {
      ASSERT_TRUE(search) << c.content;
      ASSERT_TRUE(f.click(c.hover));
      ASSERT_EQ(f.shell.opened.size(), 1u);
      // The expected address comes from build_search_url, so this checks that the popup passes on
      // the configured template and the content, not how the content is encoded.
      EXPECT_EQ(f.shell.opened[0], build_search_url(c.search_url, "plain words"));
      // Opening the search ends the popup: quick mode is cleared and the window is hidden, so that
      // the browser is not covered.
      EXPECT_FALSE(f.shared->quick_mode.load());
      EXPECT_FALSE(f.window.visible);
    } else if (c.link) {
      ASSERT_TRUE(f.click("打开链接"));
      // The captured text has two spaces on either side; the address that reaches the shell has
      // none.
      EXPECT_EQ(f.shell.opened, std::vector<std::string>{"https://example.com/a"});
    } else {
      // Only the expand button: the title area spans all but 40 points.
      EXPECT_FLOAT_EQ(f.hit("quick-drag")->rect.width(), 320);
    }
  }
}

// pending_rule_task carries the name of the task a rule wants confirmed. The popup moves that task
// to the top of its list, and the configured order of the others stays.
TEST(QuickPopup, ConfirmationTaskIsFirstAndHighlighted) {
  QuickFixture f;
  f.app->saved_config.tasks = {test::make_task("翻译", TaskKind::Text), test::make_task("总结", TaskKind::Text),
                               test::make_task("识图", TaskKind::Image)};
  f.capture(ItemKind::Text, "some text");
  *f.shared->pending_rule_task.lock() = "总结";
  f.frame();
  // Both hits must exist before their rectangles are compared below, since hit() gives a null
  // pointer for something not drawn.
  ASSERT_TRUE(f.hit("总结") && f.hit("翻译"));
  EXPECT_FALSE(f.hit("识图"));
  EXPECT_LT(f.hit("总结")->rect.min.y, f.hit("翻译")->rect.min.y);
  // A pending name that is not offered changes nothing.
  *f.shared->pending_rule_task.lock() = "识图";
  // The pending name now belongs to an image task while the entry is text, so it matches no row
  // and the list returns to the configured order, with 翻译 above 总结.
  f.frame();
  EXPECT_LT(f.hit("翻译")->rect.min.y, f.hit("总结")->rect.min.y);
}

// Choosing a task starts the run, hides the popup and records the entry in quick_paste_item, which
// is what paste_quick_result checks later. The test adds no tasks, so 总结 has to come from the
// fixture's configuration.
TEST(QuickPopup, ChoosingATaskRunsItHidesAndArmsThePaste) {
  QuickFixture f;
  f.app->saved_config.quick_auto_paste = true;
  const int64_t id = f.capture(ItemKind::Text, "run me");
  *f.shared->pending_rule_task.lock() = "总结";
  ASSERT_TRUE(f.click("总结"));
  ASSERT_EQ(f.runs.size(), 1u);
  EXPECT_EQ(f.runs[0].second.id, id);
  EXPECT_EQ(f.app->quick_paste_item, id);
  EXPECT_FALSE(f.shared->quick_mode.load());
  EXPECT_FALSE(f.window.visible);
  // The pending name must be used up here, or the next popup would put the same task first for an
  // unrelated entry.
  EXPECT_FALSE(f.shared->pending_rule_task.lock()->has_value());

  // A run that did not start leaves nothing to paste.
  QuickFixture g;
  g.app->saved_config.quick_auto_paste = true;
  // The fixture now reports that the run could not start. An armed paste would then wait for a
  // finish that does not come, and a later run of the same entry would set it off.
  g.runs_start = false;
  g.capture(ItemKind::Text, "run me");
  ASSERT_TRUE(g.click("总结"));
  EXPECT_FALSE(g.app->quick_paste_item);
  // The popup hides even when the run fails to start.
  EXPECT_FALSE(g.window.visible);
}

// The dialog belongs to the normal window, so this way out of quick mode keeps the window visible
// and restores its rectangle and minimum size at once, unlike running a task, which hides it.
TEST(QuickPopup, NewTaskPutsTheWindowBackAndOpensTheDialog) {
  QuickFixture f;
  const int64_t id = f.capture(ItemKind::Text, "new task on me");
  ASSERT_TRUE(f.click("quick-new-task"));
  EXPECT_FALSE(f.shared->quick_mode.load());
  EXPECT_TRUE(f.window.visible);
  EXPECT_EQ(f.window.window_rect->left, 400);
  EXPECT_EQ(f.window.window_rect->right, 1012);
  // The floor is configured in points while the window takes pixels, so the expected size is
  // scaled by the current pixels per point and need not equal the 540 by 560 the fixture began
  // with.
  EXPECT_EQ(f.window.min_size, std::make_pair(points_to_pixels(WINDOW_MIN_WIDTH_PT, f.app->pixels_per_point),
                                              points_to_pixels(WINDOW_MIN_HEIGHT_PT, f.app->pixels_per_point)));
  // The saved rectangle is cleared once it has been used; left in place, it would look as if the
  // window still had to be put back.
  EXPECT_FALSE(f.app->quick_saved_rect);
  ASSERT_TRUE(f.app->new_task_target);
  EXPECT_EQ(f.app->new_task_target->id, id);
  EXPECT_EQ(f.new_task_resets, 1);
}

TEST(QuickPopup, ExpandKeepsTheWindowShownForTheHistoryView) {
  QuickFixture f;
  f.capture(ItemKind::Image, "", f.picture("p.png", 8, 8).string());
  ASSERT_TRUE(f.click("展开窗口（切换到历史记录）"));
  EXPECT_FALSE(f.shared->quick_mode.load());
  EXPECT_TRUE(f.window.visible);
  EXPECT_TRUE(f.app->quick_saved_rect);  // the history view puts the window back
}

TEST(QuickPopup, WithoutAnEntryOnlyTheHintAndExpand) {
  QuickFixture f;
  // No row has this id, so last_item_id is set but the lookup finds nothing, as it would for an
  // entry that has since been deleted.
  f.shared->last_item_id = 4242;
  f.frame();
  EXPECT_TRUE(f.has_text("（无剪贴板内容）"));
  EXPECT_FALSE(f.hit("quick-new-task"));
  EXPECT_TRUE(f.hit("展开窗口（切换到历史记录）"));
  QuickFixture g;
  // Here the entry exists, but the single configured task is for images, so the popup explains
  // that no task fits instead of showing an empty list.
  g.app->saved_config.tasks = {test::make_task("识图", TaskKind::Image)};
  g.capture(ItemKind::Text, "text but no text task");
  g.frame();
  EXPECT_TRUE(g.has_text("没有适用于该内容的任务"));
}

// The window follows the screen pointer and not the GUI's mouse position. The GUI's coordinates
// are relative to the window, so they shift as the window moves under the pointer and cannot
// measure the drag.
TEST(QuickPopup, DraggingTheTitleMovesThePopup) {
  QuickFixture f;
  f.capture(ItemKind::Text, "drag");
  f.frame();
  const ImVec2 p = f.hit("quick-drag")->rect.center();
  f.gui.hover(p, f.body);
  const platform::Rect placed = *f.window.window_rect;
  // The screen pointer where the GUI sees it.
  const auto screen = [&](float dx, float dy) {
    return platform::Point{placed.left + static_cast<int32_t>(p.x + dx), placed.top + static_cast<int32_t>(p.y + dy)};
  };
  f.input.set_cursor(screen(0, 0));
  f.gui.press(p, f.body);
  f.gui.frame(f.body);  // the second frame of the press's wake
  f.input.set_cursor(screen(20, 0));
  f.gui.move({p.x + 20, p.y}, f.body);
  ASSERT_TRUE(f.app->panel.window_drag.dragging);
  EXPECT_EQ(f.window.window_rect->left, placed.left + 20);
  f.input.set_cursor(screen(-50, 30));
  // The GUI pointer moves 5 points right while the screen pointer has gone to 50 left and 30 down
  // of the press. The window has to end at the screen offset, measured from the press and not
  // added to the earlier 20.
  f.gui.move({p.x + 25, p.y}, f.body);
  EXPECT_EQ(f.window.window_rect->left, placed.left - 50);
  EXPECT_EQ(f.window.window_rect->top, placed.top + 30);
  f.gui.release(f.body);
  EXPECT_FALSE(f.app->panel.window_drag.dragging);
}

// quick_paste_item works as a one-shot ticket: paste_quick_result acts on the entry it names and
// clears it, so a repeated finish has nothing left to match.
TEST(QuickPaste, PastesTheResultOnce) {
  struct Case {
    const char* name;
    std::optional<std::string> ai_result;
    std::string pasted;
  };
  const Case cases[] = {
      {"result", std::string("the result"), "the result"},
      {"result shown as content", std::nullopt, "original"},
  };
  for (const Case& c : cases) {
    PanelFixture f;
    const int64_t id = f.add(ItemKind::Text, "original");
    if (c.ai_result) {
      // The database guard lives in this inner block so that it is released before
      // paste_quick_result, which reads the entry.
      auto db = f.shared->db.lock();
      ASSERT_TRUE(db->set_ai_result(id, *c.ai_result, std::nullopt));
    }
    f.app->quick_paste_item = id;
    paste_quick_result(*f.app, id);
    EXPECT_FALSE(f.app->quick_paste_item) << c.name;
    EXPECT_EQ(read_clipboard_text(f.clipboard).value_or(""), c.pasted) << c.name;
    EXPECT_EQ(f.app->toast_text, "已粘贴") << c.name;
    // The synthetic Ctrl+V comes from a thread of its own; it must land before the
    // fake input goes away.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (f.input.pastes().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_EQ(f.input.pastes().size(), 1u) << c.name;
    // A second finish of the same entry pastes nothing more.
    ASSERT_TRUE(write_clipboard(f.clipboard, ItemKind::Text, "later", std::nullopt));
    // The clipboard was set to a different text first, so a second paste would show itself by
    // overwriting it.
    paste_quick_result(*f.app, id);
    EXPECT_EQ(read_clipboard_text(f.clipboard).value_or(""), "later") << c.name;
  }
}

// The fault this guards against: a failed quick run must not fall back to pasting what
// the entry held before (its content or the result of an earlier run).
TEST(QuickPaste, AFailedQuickRunPastesNothing) {
  namespace um = ui_message;
  // A quick run can end through either of two messages, RunFinished or SessionFinal, and both have
  // to disarm the paste when they carry an error.
  struct Case {
    const char* name;
    bool live_session;
  };
  const Case cases[] = {{"one-shot run", false}, {"live session's final reply", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QuickFixture f;
    f.app->saved_config.quick_auto_paste = true;
    const int64_t id = f.capture(ItemKind::Text, "original");
    {
      auto db = f.shared->db.lock();
      // The entry now holds both its content and an older result, so either kind of fallback would
      // have something to paste.
      ASSERT_TRUE(db->set_ai_result(id, "older result", std::nullopt));
    }
    ASSERT_TRUE(write_clipboard(f.clipboard, ItemKind::Text, "the user's own clipboard", std::nullopt));
    ASSERT_TRUE(f.click("总结"));
    ASSERT_EQ(f.app->quick_paste_item, id);

    Error err{"网络错误: 超时", {}};
    if (c.live_session) {
      // SessionFinal carries no task name, unlike RunFinished, so the name is put into the entry's
      // state by hand.
      f.app->entries[id].running_task_name = "总结";
      f.app->ui_tx.send(um::SessionFinal{id, std::unexpected(err), 0});
    } else {
      // The fixture records the run without carrying it out, so the count of active runs is raised
      // by hand before the finish message is delivered.
      ++f.app->run_count;
      f.app->ui_tx.send(um::RunFinished{"总结", f.runs[0].second, id, std::unexpected(err)});
    }
    pump_events(*f.app);
    EXPECT_FALSE(f.app->quick_paste_item);
    // The failure must also clear the running mark, or the entry would go on looking busy.
    EXPECT_FALSE(ids_with(*f.app, &EntryState::running_item).count(id));
    EXPECT_NE(f.app->toast_text.find("网络错误: 超时"), std::string::npos) << f.app->toast_text;
    // Nothing was written to the clipboard, so no Ctrl+V was scheduled either.
    EXPECT_EQ(read_clipboard_text(f.clipboard).value_or(""), "the user's own clipboard");
    EXPECT_TRUE(f.input.pastes().empty());

    // A later run of the same entry that succeeds was not started from the popup.
    RunOutcome ok;
    ok.text = "new result";
    if (c.live_session) {
      // The later run is set up by hand and leaves quick_paste_item empty, as for a run started
      // from elsewhere. A success must then store its result and leave the clipboard alone.
      f.app->entries[id].running_item = true;
      f.app->entries[id].running_task_name = "总结";
      f.app->ui_tx.send(um::SessionFinal{id, ok, 0});
    } else {
      f.app->entries[id].running_item = true;
      ++f.app->run_count;
      f.app->ui_tx.send(um::RunFinished{"总结", f.runs[0].second, id, ok});
    }
    pump_events(*f.app);
    {
      // The result is kept (beside the content or in its place, as configured).
      auto stored = f.shared->db.lock()->get_item(id);
      ASSERT_TRUE(stored);
      EXPECT_TRUE(stored->ai_result == "new result" || stored->content == "new result");
    }
    EXPECT_NE(f.app->toast_text, "已粘贴");
    EXPECT_EQ(read_clipboard_text(f.clipboard).value_or(""), "the user's own clipboard");
    EXPECT_TRUE(f.input.pastes().empty());
  }
}
