// The history view's title bar against a real history.db: its widths, clearing and
// deleting with entries in use, the run on the clipboard, the window controls and the
// hand-made drag.
#include "app/views/history/title_bar.h"

#include <gtest/gtest.h>

#include "app/runs/update.h"
#include "gui_panels_fixture.h"

using namespace vorrel;
using test::PanelFixture;

TEST(TitleBarWidths, MiddleOfTheBar) {
  struct Case {
    float left, right, clear_w;
    std::optional<float> label_w;
    float group, room, balance_at, drag_w;
  };
  const Case cases[] = {
      // Wide: the right group hugs the edge; the drag region reaches the group.
      {100, 612, 40, std::nullopt, 404, 264, 404, 302},
      // A balance label takes its width plus 32 before the group.
      {100, 612, 40, 80.0f, 404, 264, 292, 190},
      // A wider clear button (a count label) pushes the group left.
      {100, 612, 60, std::nullopt, 384, 244, 384, 282},
      // Narrow: the group starts 8 after `left`; no room for a label, never negative.
      {300, 480, 40, std::nullopt, 308, 0, 308, 6},
      {300, 480, 40, 50.0f, 308, 0, 308, 6},
  };
  for (const Case& c : cases) {
    const float group = title_right_group_start(c.left, c.right, c.clear_w);
    EXPECT_FLOAT_EQ(group, c.group) << c.left << " " << c.right;
    EXPECT_FLOAT_EQ(balance_label_room(group, c.left), c.room);
    const float at = c.label_w ? balance_group_start(group, c.left, *c.label_w) : group;
    EXPECT_FLOAT_EQ(at, c.balance_at);
    EXPECT_FLOAT_EQ(drag_region_width(c.left, at), c.drag_w);
  }
  EXPECT_FLOAT_EQ(drag_region_width(100, 90), 0);
}

TEST(TitleBar, BalanceLabelGetsTheRemainingWidthAndVanishesWithoutOne) {
  PanelFixture f;
  std::vector<float> asked;
  bool show = true;
  f.app->panel.hooks.balance_title_view = [&](float w) -> std::optional<BalanceLabel> {
    asked.push_back(w);
    if (!show) return std::nullopt;
    return BalanceLabel{"¥12.50", "DeepSeek: ¥12.50"};
  };
  f.frame();
  ASSERT_FALSE(asked.empty());
  EXPECT_GT(asked.back(), 0);
  EXPECT_TRUE(f.has_text("¥12.50"));
  ASSERT_TRUE(f.hit("刷新余额"));
  const float drag_end_with = f.hit("title-drag")->rect.max.x;
  ASSERT_TRUE(f.click("刷新余额"));
  EXPECT_EQ(f.balance_refreshes, 1);
  show = false;
  f.frame();
  EXPECT_FALSE(f.has_text("¥12.50"));
  EXPECT_FALSE(f.hit("刷新余额"));
  // The drag region then reaches the right-hand group (two points short of it).
  EXPECT_GT(f.hit("title-drag")->rect.max.x, drag_end_with);
  EXPECT_FLOAT_EQ(f.hit("title-drag")->rect.max.x, f.hit("title-clear")->rect.min.x - 2);
}

TEST(TitleBar, ClearButtonFollowsTheSelection) {
  PanelFixture f;
  int64_t a = f.add(ItemKind::Text, "a");
  f.reload();
  f.frame();
  const Rect rest = f.hit("title-clear")->rect;
  EXPECT_FLOAT_EQ(rest.width(), 40);
  EXPECT_FALSE(f.hit("title-unselect"));
  f.gui.hover(rest.center(), f.body);
  EXPECT_TRUE(f.has_text("清空历史（置顶项与进行中任务的条目保留）"));
  f.app->history.selected_ids = {a};
  f.gui.hover({5, 5}, f.body);
  ASSERT_TRUE(f.hit("title-unselect"));
  EXPECT_FLOAT_EQ(f.hit("title-clear")->rect.width(), icon_label_button_width(40, 44, 1));
  EXPECT_TRUE(f.has_text("1"));
  f.gui.hover(f.hit("title-clear")->rect.center(), f.body);
  EXPECT_TRUE(f.has_text("删除所选（置顶项与进行中任务保留）"));
  // The clear-selection box ends selection mode.
  ASSERT_TRUE(f.click("title-unselect"));
  EXPECT_TRUE(f.app->history.selected_ids.empty());
  EXPECT_EQ(f.stored_ids(), std::vector<int64_t>{a});
}

TEST(TitleBar, ClearKeepsPinnedEntriesAndEntriesInUse) {
  struct Case {
    const char* name;
    std::function<void(PanelFixture&, int64_t)> use;
  };
  const Case cases[] = {
      {"running", [](PanelFixture& f, int64_t id) { f.app->entries[id].running_item = true; }},
      {"chat busy", [](PanelFixture& f, int64_t id) { f.app->entries[id].chat_busy = true; }},
      {"waiting on a card", [](PanelFixture& f, int64_t id) { f.app->entries[id].pending_permission_item = true; }},
      {"open conversation", [](PanelFixture& f, int64_t id) { f.app->history.chat_item = id; }},
  };
  for (const Case& c : cases) {
    PanelFixture f;
    const int64_t pinned = f.add(ItemKind::Text, "pinned", std::nullopt, 1);
    const int64_t used = f.add(ItemKind::Text, "in use", std::nullopt, 2);
    f.add(ItemKind::Text, "gone 1", std::nullopt, 3);
    f.add(ItemKind::Text, "gone 2", std::nullopt, 4);
    f.pin(pinned);
    f.reload();
    c.use(f, used);
    ASSERT_TRUE(f.clear_all()) << c.name;
    EXPECT_EQ(f.stored_ids(), (std::vector<int64_t>{pinned, used})) << c.name;
    EXPECT_EQ(f.app->toast_text, "已清空 2 条历史（置顶项与 1 个进行中任务的条目保留）") << c.name;
    EXPECT_EQ(f.app->history.size(), 2u) << c.name;
  }
  PanelFixture f;
  const int64_t pinned = f.add(ItemKind::Text, "pinned");
  f.add(ItemKind::Text, "other");
  f.pin(pinned);
  f.reload();
  ASSERT_TRUE(f.clear_all());
  EXPECT_EQ(f.stored_ids(), std::vector<int64_t>{pinned});
  EXPECT_EQ(f.app->toast_text, "已清空 1 条历史（置顶项保留）");
}

TEST(TitleBar, ClearingTheWholeHistoryAsksFirstAndADoubleClickAnswersNothing) {
  PanelFixture f;
  for (int i = 0; i < 3; ++i) f.add(ItemKind::Text, "e" + std::to_string(i), std::nullopt, 10 + i);
  f.reload();
  const std::vector<int64_t> all = f.stored_ids();
  // A double click on the bin: the question comes up, nothing is deleted.
  f.frame();
  const ImVec2 bin = f.hit("title-clear")->rect.center();
  f.gui.click(bin, f.body);
  f.gui.click(bin, f.body);
  f.frame();
  EXPECT_TRUE(f.has_text("清空全部历史记录？置顶项与进行中任务的条目保留，其余删除后不能恢复。"));
  EXPECT_EQ(f.stored_ids(), all);
  // Esc and "取消" answer no.
  f.gui.key(ImGuiKey_Escape, f.body);
  f.frame();
  EXPECT_FALSE(f.has_text("清空全部历史记录？置顶项与进行中任务的条目保留，其余删除后不能恢复。"));
  ASSERT_TRUE(f.click("title-clear"));
  ASSERT_TRUE(f.click("取消"));
  EXPECT_EQ(f.stored_ids(), all);
  // Yes clears.
  ASSERT_TRUE(f.clear_all());
  EXPECT_TRUE(f.stored_ids().empty());
  EXPECT_EQ(f.app->toast_text, "已清空 3 条历史（置顶项保留）");
}

TEST(TitleBar, ClearNeverRemovesAPictureAKeptEntryNames) {
  PanelFixture f;
  const auto kept_pic = f.picture("kept.png", 4, 4);
  const auto listed_pic = f.picture("listed.png", 4, 4);
  const auto gone_pic = f.picture("gone.png", 4, 4);
  const int64_t running = f.add(ItemKind::Image, "", kept_pic.string());
  // A deleted entry naming the same picture as a kept one.
  f.add(ItemKind::Image, "", kept_pic.string() + "");
  f.sql("INSERT INTO items (kind, content, image_path, hash, pinned, created_at) VALUES ('image', '', '" +
        kept_pic.string() + "', 'dup', 0, 5)");
  // A pinned file list naming a picture; a deleted image entry of that picture.
  const int64_t files = f.add(ItemKind::Files, listed_pic.string() + "\n/tmp/other.txt");
  f.pin(files);
  f.sql("INSERT INTO items (kind, content, image_path, hash, pinned, created_at) VALUES ('image', '', '" +
        listed_pic.string() + "', 'dup2', 0, 6)");
  f.add(ItemKind::Image, "", gone_pic.string());
  f.reload();
  f.app->entries[running].running_item = true;
  ASSERT_TRUE(f.clear_all());
  EXPECT_EQ(f.stored_ids(), (std::vector<int64_t>{running, files}));
  EXPECT_TRUE(std::filesystem::exists(kept_pic));
  EXPECT_TRUE(std::filesystem::exists(listed_pic));
  EXPECT_FALSE(std::filesystem::exists(gone_pic));
}

TEST(TitleBar, DeletingASelectionKeepsPinnedAndEndsSelectionMode) {
  PanelFixture f;
  std::vector<int64_t> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(f.add(ItemKind::Text, "e" + std::to_string(i), std::nullopt, 10 + i));
  f.pin(ids[0]);
  f.pin(ids[1]);
  f.reload();
  f.app->history.selected_ids = {ids[0], ids[1], ids[2], ids[3], ids[4]};
  f.app->history.detail_item = ids[3];
  f.app->entries[ids[3]].artifact_cache = std::vector<std::string>{"/x"};
  ASSERT_TRUE(f.click("title-clear"));
  EXPECT_EQ(f.stored_ids(), (std::vector<int64_t>{ids[0], ids[1], ids[5]}));
  EXPECT_EQ(f.app->toast_text, "已删除所选 3 条（2 条置顶项或进行中任务已保留）");
  EXPECT_TRUE(f.app->history.selected_ids.empty());
  // The state of a deleted entry is forgotten.
  EXPECT_FALSE(f.app->history.detail_item);
  EXPECT_FALSE(f.app->entries[ids[3]].artifact_cache.has_value());

  f.app->history.selected_ids = {ids[5]};
  ASSERT_TRUE(f.click("title-clear"));
  EXPECT_EQ(f.app->toast_text, "已删除所选 1 条");
}

TEST(TitleBar, AfterDeletingTheSelectionTheListKeepsItsPlace) {
  PanelFixture f;
  bind_history_services(*f.app);
  const int64_t pinned = f.add(ItemKind::Text, "置顶", std::nullopt, 1);
  f.pin(pinned);
  std::vector<int64_t> ids;
  for (int i = 0; i < 20; ++i) ids.push_back(f.add(ItemKind::Text, "e" + std::to_string(i), std::nullopt, 10 + i));
  f.reload();
  f.body = [&] {
    f.title_bar_body();
    ImGui::BeginChild("central", {612, 600});
    history_central_panel(f.app->history, *f.app->history_services);
    ImGui::EndChild();
  };
  for (int i = 0; i < 3; ++i) f.frame();
  // The top of the list on show, the pinned entry first; the newest entry selected.
  f.app->history.selected_ids = {ids.back()};
  ASSERT_TRUE(f.click("title-clear"));
  for (int i = 0; i < 3; ++i) f.frame();
  EXPECT_EQ(f.app->toast_text, "已删除所选 1 条");
  const PaintOp* top = f.gui.record().find_text("置顶");
  ASSERT_TRUE(top) << "the pinned entry went off the top of the list";
  EXPECT_FALSE(f.app->history.scroll_to_item);
}

TEST(TitleBar, RunOnClipboardStoresTheContentAndRunsAnApplyingTask) {
  PanelFixture f;
  ASSERT_TRUE(write_clipboard(f.clipboard, ItemKind::Text, "剪贴板上的文字", std::nullopt));
  // The menu offers only the tasks that apply to the clipboard.
  ASSERT_TRUE(f.click("title-run"));
  ASSERT_TRUE(f.app->panel.clipboard_target);
  f.frame();
  EXPECT_TRUE(f.hit("总结"));
  EXPECT_FALSE(f.hit("识图"));
  ASSERT_TRUE(f.click("总结"));
  ASSERT_EQ(f.runs.size(), 1u);
  EXPECT_EQ(f.runs[0].first, "总结");
  EXPECT_EQ(f.runs[0].second.content, "剪贴板上的文字");
  EXPECT_NE(f.runs[0].second.id, 0);
  EXPECT_EQ(f.stored_ids(), std::vector<int64_t>{f.runs[0].second.id});
  EXPECT_TRUE(f.shared->history_changed.load());
}

TEST(TitleBar, RunOnClipboardRefusesAMismatchOrAnEmptyClipboard) {
  PanelFixture f;
  ASSERT_TRUE(write_clipboard(f.clipboard, ItemKind::Text, "只是文字", std::nullopt));
  ASSERT_TRUE(f.click("title-run"));
  // An image task on a text clipboard (the menu was built for what was there then).
  TitleBarActions act;
  act.run_on_clipboard = test::make_task("识图", TaskKind::Image);
  apply_title_bar_actions(*f.app, act);
  EXPECT_EQ(f.app->toast_text, "当前剪贴板内容与任务「识图」类型不匹配");
  EXPECT_TRUE(f.runs.empty());
  EXPECT_EQ(f.stored_ids().size(), 1u);  // the text stays in the history

  ASSERT_TRUE(f.clipboard.set_data({}));
  act.run_on_clipboard = test::make_task("总结", TaskKind::Text);
  apply_title_bar_actions(*f.app, act);
  EXPECT_EQ(f.app->toast_text, "剪贴板为空或内容不支持");
  EXPECT_TRUE(f.runs.empty());
  // The hover panel says so as well (once the menu is closed: it never covers one).
  f.gui.click({5, 5}, f.body);
  f.gui.hover({5, 5}, f.body);
  f.gui.hover(f.hit("title-run")->rect.center(), f.body);
  EXPECT_TRUE(f.has_text("对当前剪贴板运行 AI 任务"));
  EXPECT_TRUE(f.has_text("剪贴板为空或内容不支持"));
}

TEST(TitleBar, RunButtonPreviewsTheClipboardCutTo500Characters) {
  PanelFixture f;
  std::string long_text(600, 'x');
  ASSERT_TRUE(write_clipboard(f.clipboard, ItemKind::Text, long_text, std::nullopt));
  EXPECT_EQ(clipboard_hover_text(f.clipboard), std::string(500, 'x') + "…");
  f.frame();
  f.gui.hover(f.hit("title-run")->rect.center(), f.body);
  EXPECT_TRUE(f.has_text(std::string(500, 'x') + "…"));
}

TEST(TitleBar, DetailToggleOpensOnTheFirstEntryAndClosesTheConversation) {
  PanelFixture f;
  f.add(ItemKind::Text, "older", std::nullopt, 1);
  const int64_t first = f.add(ItemKind::Text, "newest", std::nullopt, 2);
  f.reload();
  ASSERT_TRUE(f.click("展开详情面板"));
  EXPECT_TRUE(f.app->history.detail_open);
  EXPECT_EQ(f.app->history.detail_item, first);
  EXPECT_EQ(f.resizes, 1);
  f.app->history.chat_item = first;
  ASSERT_TRUE(f.click("收起详情面板"));
  EXPECT_FALSE(f.app->history.detail_open);
  EXPECT_FALSE(f.app->history.chat_item);
  EXPECT_EQ(f.released_sessions, std::vector<int64_t>{first});
  EXPECT_EQ(f.resizes, 2);
}

TEST(TitleBar, CloseRestoresAMaximizedWindowThenHides) {
  PanelFixture f;
  f.window.window_rect = platform::Rect{0, 0, 1920, 1040};
  f.app->maximized = true;
  f.app->restore_rect = {100, 120, 712, 900};
  ASSERT_TRUE(f.click("关闭（最小化到托盘）"));
  EXPECT_FALSE(f.app->maximized);
  EXPECT_FALSE(f.window.visible);
  EXPECT_EQ(f.window.window_rect->right - f.window.window_rect->left, 612);
  EXPECT_FALSE(f.shared->visible.load());
}

TEST(TitleBar, MaximizeButtonAndDoubleClickToggle) {
  PanelFixture f;
  ASSERT_TRUE(f.click("最大化 / 还原"));
  EXPECT_EQ(f.maximize_toggles, 1);
  f.frame();
  const ImVec2 p = f.hit("title-drag")->rect.center();
  for (int i = 0; i < 2; ++i) {
    f.gui.click(p, f.body);
    f.gui.click(p, f.body);
    // Past the double-click time before the next pair.
    for (int k = 0; k < 40; ++k) f.frame();
  }
  EXPECT_EQ(f.maximize_toggles, 3);
}

// A press that dragged the window pairs with no later one: pressed again at once at the
// same spot of the moved window, the window is not maximized. Two clicks after it are
// a double-click as ever.
TEST(TitleBar, APressThatDraggedIsNoFirstClickOfADoubleClick) {
  PanelFixture f;
  f.window.window_rect = platform::Rect{300, 200, 912, 980};
  f.frame();
  const ImVec2 p = f.hit("title-drag")->rect.center();
  const auto screen = [&](float dx) {
    return platform::Point{300 + static_cast<int32_t>(p.x + dx), 200 + static_cast<int32_t>(p.y)};
  };
  f.gui.hover(p, f.body);
  f.input.set_cursor(screen(0));
  f.gui.press(p, f.body);
  f.gui.frame(f.body);
  f.input.set_cursor(screen(30));
  f.gui.move({p.x + 30, p.y}, f.body);
  ASSERT_TRUE(f.app->panel.window_drag.dragging);
  // The window went with the pointer, which is at the grabbed spot of it again.
  f.gui.move(p, f.body);
  f.gui.release(f.body);
  EXPECT_EQ(f.window.window_rect->left, 330);
  f.gui.click(p, f.body);
  EXPECT_EQ(f.maximize_toggles, 0);
  f.gui.click(p, f.body);
  EXPECT_EQ(f.maximize_toggles, 1);
}

TEST(TitleBar, UpdateNoticeOpensTheDownload) {
  PanelFixture f;
  f.app->update_notice = VersionFile{"1.2.0", ""};
  f.frame();
  ASSERT_TRUE(f.has_text("新版 v1.2.0"));
  f.gui.hover(f.hit("title-update")->rect.center(), f.body);
  EXPECT_TRUE(f.has_text("点击下载新版本"));
  EXPECT_TRUE(f.gui.record().texts_containing("\n").empty());
  ASSERT_TRUE(f.click("title-update"));
  ASSERT_EQ(f.shell.opened.size(), 1u);
  EXPECT_EQ(f.shell.opened[0], std::string(UPDATE_BASE_URL) + "/vorrel-pro.exe");
  f.app->update_notice = VersionFile{"1.2.0", "修复若干问题"};
  f.frame();
  f.gui.hover(f.hit("title-update")->rect.center(), f.body);
  EXPECT_TRUE(f.has_text("点击下载新版本\n修复若干问题"));
}

TEST(TitleBar, DragMovesTheWindowByTheCursorsMovementAndRestoresAMaximizedOneFirst) {
  PanelFixture f;
  f.window.window_rect = platform::Rect{0, 0, 1920, 1040};
  f.app->maximized = true;
  f.app->restore_rect = {300, 200, 912, 980};
  f.frame();
  const ImVec2 p = f.hit("title-drag")->rect.center();
  // The screen pointer where the GUI sees it (the maximized window's corner is 0,0).
  const auto screen = [&](float dx, float dy) {
    return platform::Point{static_cast<int32_t>(p.x + dx), static_cast<int32_t>(p.y + dy)};
  };
  f.gui.hover(p, f.body);
  f.input.set_cursor(screen(0, 0));
  f.gui.press(p, f.body);
  // The program draws two frames for each wake; the press must outlive the second.
  f.gui.frame(f.body);
  EXPECT_TRUE(f.app->maximized);  // a press alone is no drag
  // The frame that starts the drag came late: the pointer is already 15 further than
  // the input it draws.
  f.input.set_cursor(screen(35, 0));
  f.gui.move({p.x + 20, p.y}, f.body);
  EXPECT_FALSE(f.app->maximized);
  ASSERT_TRUE(f.app->panel.window_drag.dragging);
  // The drag counts from where the button went down, not from where the pointer
  // passed the threshold: the grabbed spot stays under the pointer.
  EXPECT_EQ(f.window.window_rect->left, 335);
  EXPECT_EQ(f.window.window_rect->right - f.window.window_rect->left, 612);
  f.input.set_cursor(screen(40, 40));
  f.gui.move({p.x + 24, p.y}, f.body);
  EXPECT_EQ(f.window.window_rect->left, 340);
  EXPECT_EQ(f.window.window_rect->top, 240);
  EXPECT_EQ(f.window.window_rect->bottom - f.window.window_rect->top, 780);
  f.gui.release(f.body);
  EXPECT_FALSE(f.app->panel.window_drag.dragging);
  f.input.set_cursor(platform::Point{900, 900});
  f.frame();
  EXPECT_EQ(f.window.window_rect->left, 340);
}
