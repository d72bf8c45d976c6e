#include "app/views/tasks/tasks_win.h"

#include <gtest/gtest.h>

#include "ai/cli/discovery.h"
#include "app/views/tasks/task_options.h"
#include "gui_tasks_fixture.h"
#include "ui/widgets/combo.h"
#include "ui/widgets/list_row.h"
#include "ui/widgets/task_menu.h"

using namespace vorrel;
using test::rule_named;
using test::task_named;
using test::TasksFixture;

namespace {

Config with_tasks(std::vector<AiTask> tasks) {
  Config c;
  c.tasks = std::move(tasks);
  return c;
}

std::vector<int64_t> shown_rows(const TasksFixture& f) {
  std::vector<int64_t> rows;
  for (const PaintOp* op : f.rec().of_kind(OpKind::Hit))
    if (op->text == "task-row") rows.push_back(op->item_id);
  return rows;
}

}  // namespace

TEST(TaskFilter, MatchesByKindRuleAndTrimmedCaseFreeSearch) {
  AiTask pdf_name = task_named("读pdf", TaskKind::Pdf, "x");
  AiTask pdf_prompt = task_named("总结", TaskKind::Text, "把 Pdf 总结");
  AiTask image_only = task_named("图", TaskKind::Image, "x");
  image_only.prompt_image = "PDF";
  AiTask ruled = task_named("链接", TaskKind::Text, "x");
  ruled.rule = "URL";
  AiTask greek = task_named("ΩMEGA", TaskKind::Text, "x");
  struct Case {
    TaskFilter filter;
    const AiTask& task;
    bool matches;
  } cases[] = {
      {{" PDF ", {}, {}}, pdf_name, true},
      {{"\u3000PDF\t", {}, {}}, pdf_prompt, true},
      {{"PDF", {}, {}}, image_only, false},  // the image prompt is not searched
      {{"", {}, TaskKind::Pdf}, pdf_name, true},
      {{"", {}, TaskKind::Pdf}, pdf_prompt, false},
      {{"", std::string(), {}}, pdf_name, true},  // "无": tasks without a rule
      {{"", std::string(), {}}, ruled, false},
      {{"", std::string("URL"), {}}, ruled, true},
      {{"", std::string("url"), {}}, ruled, false},  // rule names are exact
      {{"ωmega", {}, {}}, greek, true},
      {{"   ", {}, {}}, ruled, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(task_matches_filter(c.filter, c.task), c.matches) << c.filter.search << " / " << c.task.name;
}

TEST(TaskFilter, RuleChoicesKeepNamesOfDeletedRulesAndTitleCounts) {
  Config c;
  c.auto_rules = {rule_named("URL"), rule_named("邮箱")};
  AiTask a = task_named("a"), b = task_named("b"), d = task_named("d");
  a.rule = "旧规则";
  b.rule = "URL";
  d.rule = "旧规则";
  c.tasks = {a, b, d};
  EXPECT_EQ(rule_filter_names(c), (std::vector<std::string>{"URL", "邮箱", "旧规则"}));
  EXPECT_EQ(tasks_window_title(3, 8, true), "AI 任务（3/8）");
  EXPECT_EQ(tasks_window_title(8, 8, true), "AI 任务（8）");
  EXPECT_EQ(tasks_window_title(3, 5, false), "AI 任务（5）");
}

TEST(TasksWindow, FilterBarShowsFromSixTasksAndAppliesTheKeptFilter) {
  std::vector<AiTask> tasks;
  for (int i = 0; i < 5; ++i) tasks.push_back(task_named("任务" + std::to_string(i)));
  tasks[2].kind = TaskKind::Image;
  TasksFixture f(with_tasks(tasks));
  f.app->tasks_window.filter.kind = TaskKind::Image;
  f.frame();
  EXPECT_FALSE(f.hit("tasks-filter-search-field"));
  EXPECT_EQ(shown_rows(f).size(), 5u);  // the kept filter does nothing yet
  EXPECT_TRUE(f.has_text("AI 任务（5）"));
  ASSERT_TRUE(f.click("＋ 添加任务"));
  f.frame();
  // Adding resets the filter so that the new task shows.
  EXPECT_TRUE(f.hit("tasks-filter-search-field"));
  EXPECT_EQ(shown_rows(f).size(), 6u);
  EXPECT_EQ(f.app->tasks_window.selection, 5u);
  // A filter chosen in the bar applies at once and the title counts.
  ASSERT_TRUE(f.choose("tasks-filter-kind", 2));  // 图片
  f.frame();
  EXPECT_EQ(shown_rows(f), std::vector<int64_t>{2});
  EXPECT_TRUE(f.has_text("AI 任务（1/6）"));
  ASSERT_TRUE(f.choose("tasks-filter-kind", 1));  // 文本
  ASSERT_TRUE(f.type_into("tasks-filter-search-field", "任务4"));
  f.frame();
  EXPECT_EQ(shown_rows(f), std::vector<int64_t>{4});
  ASSERT_TRUE(f.gui.click_hit("search-clear", 0, f.body));
  f.frame();
  EXPECT_EQ(shown_rows(f).size(), 5u);
  // The rule filter "无" lists the tasks without a rule.
  f.app->config.tasks[0].rule = "URL";
  ASSERT_TRUE(f.choose("tasks-filter-rule", 1));
  f.frame();
  EXPECT_EQ(shown_rows(f), (std::vector<int64_t>{1, 3, 4, 5}));
  // A filter that matches nothing says so, and the editor gets no task.
  f.app->tasks_window.filter.search = "不存在";
  f.frame();
  EXPECT_TRUE(f.has_text("没有匹配筛选条件的任务"));
  EXPECT_TRUE(f.has_text("左栏当前筛选下没有任务，点选一个查看参数"));
}

TEST(TasksWindow, RowColoursMarksAndIconsFollowTheTaskInBothThemes) {
  AiTask blue = task_named("蓝色", TaskKind::Image), off = task_named("停用"),
         plain = task_named("普通", TaskKind::Pdf);
  blue.color = TaskColor::Blue;
  off.color = TaskColor::Red;
  off.enabled = false;
  plain.executor = Executor::Claude;
  Config c = with_tasks({blue, off, plain});
  for (bool dark : {true, false}) {
    TasksFixture f(c);
    apply_theme(dark);
    f.app->config.tasks[2].prompt = "改过";  // unsaved
    f.frame();
    const PaintOp* name = f.text("蓝色");
    ASSERT_TRUE(name);
    EXPECT_EQ(name->color, *task_color(TaskColor::Blue, dark));
    const PaintOp* off_name = f.text("停用");
    ASSERT_TRUE(off_name);
    EXPECT_EQ(off_name->color, *task_color(TaskColor::Red, dark));
    // A disabled task's name is struck through in its colour.
    bool struck = false;
    for (const PaintOp* l : f.rec().of_kind(OpKind::Line))
      struck |=
          l->color == off_name->color && l->rect.min.y > off_name->rect.min.y && l->rect.max.y < off_name->rect.max.y;
    EXPECT_TRUE(struck);
    EXPECT_EQ(f.text("普通")->color, theme().text);
    // The kind icons in the task's colour; the executor icons at the right end.
    ASSERT_TRUE(f.rec().find_icon(Icon::Image));
    EXPECT_EQ(f.rec().find_icon(Icon::Image)->color, *task_color(TaskColor::Blue, dark));
    ASSERT_TRUE(f.rec().find_icon(Icon::ClaudeCode));
    EXPECT_EQ(f.rec().find_icon(Icon::ClaudeCode)->color,
              detect_clis_once().claude ? theme().weak_text : WARNING_ORANGE);
    // Only the edited task carries the unsaved dot; the title bar's save is marked.
    int dots = 0;
    for (const PaintOp* d : f.rec().of_kind(OpKind::CircleFilled)) dots += d->color == WARNING_ORANGE;
    EXPECT_EQ(dots, 1);
    ASSERT_TRUE(f.text("保存全部 ●"));
    EXPECT_EQ(f.text("保存全部 ●")->color, WARNING_ORANGE);
    apply_theme(true);
  }
}

TEST(TasksWindow, HoverTextsOfTheSwitchAndTheRow) {
  AiTask on = task_named("开"), off = task_named("关");
  off.enabled = false;
  off.executor = Executor::OpenCode;
  TasksFixture f(with_tasks({on, off}));
  f.frame();
  struct Case {
    int64_t row;
    bool on_switch;
    std::string text;
  } cases[] = {
      {0, true, "点击停用：不再出现在任务菜单中，自动化规则也不会触发它"},
      {1, true, "点击启用：重新出现在任务菜单中，挂接的规则恢复触发"},
      {0, false, "开\n执行方式：内嵌 Agent"},
      {1, false,
       "关\n执行方式：" + executor_label(Config{}, Executor::OpenCode) + "\n已停用：不进任务菜单，自动化规则也不触发"},
  };
  for (const Case& c : cases) {
    f.frame();
    const Rect row = f.hit("task-row", c.row)->rect;
    const ImVec2 at = c.on_switch ? ImVec2{row.min.x + 10, row.center().y} : ImVec2{row.center().x, row.center().y};
    f.gui.hover(at, f.body);
    EXPECT_TRUE(f.has_text(c.text)) << c.text;
    // The switch shows in place of the kind icon while the pointer is on the row.
    EXPECT_TRUE(f.rec().find_icon(c.row == 0 ? Icon::Power : Icon::PowerOff));
  }
}

TEST(TasksWindow, SwitchWritesOnlyTheFlagOfItsOwnSavedTask) {
  AiTask a = task_named("新任务"), b = task_named("其他");
  TasksFixture f(with_tasks({a, b}));
  f.app->config.tasks[1].prompt = "未保存的改动";
  f.app->config.tasks.push_back(task_named("新任务", TaskKind::Text, "又一个"));
  f.frame();
  // The row switch of the saved task writes its flag and nothing else.
  const Rect sw = f.hit("task-switch", 1)->rect;
  f.gui.click(sw.center(), f.body);
  EXPECT_FALSE(f.app->config.tasks[1].enabled);
  EXPECT_EQ(f.toast(), "任务「其他」已停用：不进任务菜单，自动化规则也不会触发");
  Config disk = f.on_disk();
  EXPECT_FALSE(disk.tasks[1].enabled);
  EXPECT_EQ(disk.tasks[1].prompt, "{content}");
  // A second task of a saved task's name is not that task: its switch saves nothing.
  f.frame();
  f.gui.click(f.hit("task-switch", 2)->rect.center(), f.body);
  EXPECT_FALSE(f.app->config.tasks[2].enabled);
  EXPECT_EQ(f.toast(), "任务「新任务」尚未保存，保存后启用状态才生效");
  EXPECT_TRUE(f.on_disk().tasks[0].enabled);
  EXPECT_TRUE(f.app->saved_config.tasks[0].enabled);
}

TEST(TasksWindow, AFailedWriteSaysSoAndLeavesMemoryAsOnDisk) {
  TasksFixture f(with_tasks({task_named("甲"), task_named("乙")}));
  f.break_config_file();
  const Config before = f.app->saved_config;
  // Switch.
  f.frame();
  f.gui.click(f.hit("task-switch", 0)->rect.center(), f.body);
  EXPECT_TRUE(f.toast().starts_with("任务「甲」的启用状态未能保存: ")) << f.toast();
  EXPECT_TRUE(f.app->config.tasks[0].enabled);
  EXPECT_EQ(f.app->saved_config, before);
  // The editor's check box.
  f.app->tasks_window.selection = 1;
  ASSERT_TRUE(f.click("启用"));
  EXPECT_TRUE(f.toast().starts_with("任务「乙」的启用状态未能保存: ")) << f.toast();
  EXPECT_TRUE(f.app->config.tasks[1].enabled);
  // Delete.
  ASSERT_TRUE(f.click("删除任务") && f.click("删除"));
  EXPECT_TRUE(f.toast().starts_with("删除任务「乙」未能保存，任务仍在: ")) << f.toast();
  EXPECT_EQ(f.app->config.tasks.size(), 2u);
  EXPECT_EQ(f.app->saved_config, before);
  // Save all.
  f.app->config.tasks[0].prompt = "改";
  ASSERT_TRUE(f.click("保存全部 ●"));
  EXPECT_TRUE(f.toast().starts_with("保存失败: ")) << f.toast();
  EXPECT_EQ(f.app->saved_config, before);
  f.frame();
  EXPECT_TRUE(f.has_text("保存全部 ●"));
}

TEST(TasksWindow, DeleteRemovesExactlyTheChosenTask) {
  struct Case {
    std::string what;
    size_t chosen;
    bool edit_first;  // the first task edited before the delete
    std::vector<std::string> disk_prompts;
    std::optional<size_t> selection_after;
  } cases[] = {
      // Two tasks named alike: the second, never saved, goes; the saved one stays.
      {"unsaved namesake", 1, false, {"a"}, 0},
      {"unsaved namesake of an edited task", 1, true, {"a"}, 0},
      // The saved one goes, also when it was edited since.
      {"saved task", 0, false, {}, 0},
      {"edited saved task", 0, true, {}, 0},
  };
  for (const Case& c : cases) {
    TasksFixture f(with_tasks({task_named("新任务", TaskKind::Text, "a")}));
    f.app->config.tasks.push_back(task_named("新任务", TaskKind::Text, "b"));
    if (c.edit_first) f.app->config.tasks[0].prompt = "a2";
    f.app->tasks_window.selection = c.chosen;
    ASSERT_TRUE(f.click("删除任务") && f.click("删除")) << c.what;
    std::vector<std::string> prompts;
    for (const AiTask& t : f.on_disk().tasks) prompts.push_back(t.prompt);
    EXPECT_EQ(prompts, c.disk_prompts) << c.what;
    EXPECT_EQ(f.app->config.tasks.size(), 1u) << c.what;
    EXPECT_EQ(f.app->tasks_window.selection, c.selection_after) << c.what;
    EXPECT_EQ(f.toast(), "已删除任务「新任务」") << c.what;
  }
}

TEST(TasksWindow, DeleteAsksFirstAndADoubleClickOnTheBinDeletesNothing) {
  TasksFixture f(with_tasks({task_named("一"), task_named("二"), task_named("三")}));
  f.app->tasks_window.selection = 0;
  auto disk_names = [&] {
    std::vector<std::string> names;
    for (const AiTask& t : f.on_disk().tasks) names.push_back(t.name);
    return names;
  };
  const std::vector<std::string> all{"一", "二", "三"};
  for (int i = 0; i < 4; ++i) f.frame();
  const ImVec2 bin = f.hit("删除任务")->rect.center();
  f.gui.click(bin, f.body);
  f.gui.click(bin, f.body);
  f.frame();
  EXPECT_TRUE(f.has_text("删除任务「一」？删除立即写入配置，不能撤销。"));
  EXPECT_EQ(disk_names(), all);
  EXPECT_EQ(f.app->config.tasks.size(), 3u);
  // "取消" and Esc keep the task; Esc answers the question, not the window behind it.
  ASSERT_TRUE(f.click("取消"));
  EXPECT_FALSE(f.app->tasks_window.delete_question);
  ASSERT_TRUE(f.click("删除任务"));
  f.gui.key(ImGuiKey_Escape, f.body);
  EXPECT_FALSE(f.app->tasks_window.delete_question);
  EXPECT_TRUE(f.app->history.tasks_open);
  EXPECT_EQ(disk_names(), all);
  // "删除" deletes the one asked about, once.
  ASSERT_TRUE(f.click("删除任务") && f.click("删除"));
  EXPECT_EQ(disk_names(), (std::vector<std::string>{"二", "三"}));
  f.frame();
  EXPECT_FALSE(f.hit("删除"));
}

TEST(TasksWindow, EscClosesTheWindowAndUnsavedEditsAskFirst) {
  TasksFixture f(with_tasks({task_named("甲")}));
  for (int i = 0; i < 3; ++i) f.frame();
  // The first Esc leaves the name field that took the keyboard on opening.
  f.gui.key(ImGuiKey_Escape, f.body);
  EXPECT_TRUE(f.app->history.tasks_open);
  f.frame();
  f.gui.key(ImGuiKey_Escape, f.body);
  EXPECT_FALSE(f.app->history.tasks_open);
  // With an edit not saved, Esc and "关闭" ask; "取消" keeps the window and the edit.
  f.app->history.tasks_open = true;
  f.app->config.tasks[0].prompt = "改过";
  for (int i = 0; i < 3; ++i) f.frame();
  f.gui.click({5, 5}, f.body);  // no field has the keyboard
  f.gui.key(ImGuiKey_Escape, f.body);
  f.frame();
  EXPECT_TRUE(f.app->history.tasks_open);
  EXPECT_TRUE(f.has_text("有未保存的修改，关闭后将丢失。放弃这些修改？"));
  ASSERT_TRUE(f.click("取消"));
  EXPECT_TRUE(f.app->history.tasks_open);
  EXPECT_EQ(f.app->config.tasks[0].prompt, "改过");
  ASSERT_TRUE(f.click("关闭"));
  EXPECT_TRUE(f.app->history.tasks_open);
  ASSERT_TRUE(f.click("放弃修改"));
  EXPECT_FALSE(f.app->history.tasks_open);
}

TEST(TasksWindow, OpeningAndAddingPutTheKeyboardInTheNameField) {
  TasksFixture f(with_tasks({task_named("甲")}));
  f.frame();
  f.frame();
  f.gui.type("乙", f.body);
  EXPECT_NE(f.app->config.tasks[0].name.find("乙"), std::string::npos) << f.app->config.tasks[0].name;
  ASSERT_TRUE(f.click("＋ 添加任务"));
  f.frame();
  f.frame();
  f.gui.type("摘要", f.body);
  ASSERT_EQ(f.app->config.tasks.size(), 2u);
  EXPECT_NE(f.app->config.tasks[1].name.find("摘要"), std::string::npos) << f.app->config.tasks[1].name;
}

TEST(TasksWindow, DeleteMovesTheSelectionAndDropsTheTasksSessions) {
  TasksFixture f(with_tasks({task_named("一"), task_named("二"), task_named("三")}));
  f.app->cli_sessions["二"] = "sess";
  f.app->api_sessions["二"] = {api_message_user("hi")};
  f.app->entries[7].session_task_name = "二";
  f.app->tasks_window.selection = 1;
  ASSERT_TRUE(f.click("删除任务") && f.click("删除"));
  EXPECT_EQ(f.app->tasks_window.selection, 1u);  // the task that moved up
  EXPECT_FALSE(f.app->cli_sessions.count("二"));
  EXPECT_FALSE(load_cli_sessions().count("二"));
  EXPECT_FALSE(f.app->entries[7].session_task_name);
  ASSERT_TRUE(f.click("删除任务") && f.click("删除"));
  EXPECT_EQ(f.app->tasks_window.selection, 0u);  // the last one went: the new last
  ASSERT_TRUE(f.click("删除任务") && f.click("删除"));
  EXPECT_FALSE(f.app->tasks_window.selection);
  f.frame();
  EXPECT_TRUE(f.has_text("暂无任务：点标题栏「＋ 添加任务」新建"));
  EXPECT_TRUE(f.on_disk().tasks.empty());
}

TEST(TasksWindow, SaveAllWritesAndPrunesSessionsOfRenamedTasks) {
  TasksFixture f(with_tasks({task_named("旧名")}));
  f.app->cli_sessions["旧名"] = "s1";
  f.app->api_sessions["旧名"] = {api_message_user("q")};
  f.app->config.tasks[0].name = "新名";
  f.frame();
  f.frame();
  EXPECT_TRUE(f.has_text("● 未保存"));
  ASSERT_TRUE(f.click("保存全部 ●"));
  EXPECT_EQ(f.toast(), "任务已保存");
  EXPECT_EQ(f.on_disk().tasks[0].name, "新名");
  EXPECT_EQ(f.app->saved_config, f.app->config);
  EXPECT_TRUE(f.app->cli_sessions.empty());
  EXPECT_TRUE(load_api_sessions().empty());
  f.frame();
  EXPECT_TRUE(f.has_text("保存全部"));
  EXPECT_FALSE(f.has_text("● 未保存"));
}

TEST(TasksWindow, TitleBarButtonsDoWhatTheySay) {
  TasksFixture f(with_tasks({task_named("甲")}));
  ASSERT_TRUE(f.click("任务库"));
  ASSERT_EQ(f.shell.opened.size(), 1u);
  EXPECT_EQ(f.shell.opened[0], "https://tasks.vorrel.app/library");
  // The rules window opens over the tasks window, in the same frame.
  ASSERT_TRUE(f.click("规则"));
  EXPECT_TRUE(f.app->rules_open);
  f.frame();
  EXPECT_TRUE(f.has_text("自动化规则"));
  f.app->rules_open = false;
  f.app->history.selected_task_name = "甲";
  ASSERT_TRUE(f.click("关闭"));
  EXPECT_FALSE(f.app->history.tasks_open);
  EXPECT_FALSE(f.app->history.selected_task_name);
}

TEST(TasksWindow, OpeningAgainKeepsRuleEditsOnScreenAndUnsavedImports) {
  Config c = with_tasks({task_named("甲")});
  c.auto_rules = {rule_named("URL", "https?://")};
  c.max_items = 500;
  TasksFixture f(c);
  // Rules window open with an unsaved edit: a refresh keeps it, settings refresh.
  f.app->rules_open = true;
  f.app->config.auto_rules[0].pattern = "改过";
  f.app->config.max_items = 9;
  refresh_working_config(*f.app);
  EXPECT_EQ(f.app->config.auto_rules[0].pattern, "改过");
  EXPECT_EQ(f.app->config.max_items, 500u);
  // Closed, the refresh drops the edits as before.
  f.app->rules_open = false;
  refresh_working_config(*f.app);
  EXPECT_EQ(f.app->config, f.app->saved_config);
  // A merged import survives a refresh until it is saved.
  LibraryPack pack;
  pack.tasks = {task_named("导入的")};
  apply_task_import(*f.app, pack, false);
  refresh_working_config(*f.app);
  EXPECT_EQ(f.app->config.tasks.size(), 2u);
  ASSERT_TRUE(f.click("保存全部 ●"));
  EXPECT_FALSE(f.app->import_unsaved);
  f.app->config.tasks[1].prompt = "改";
  refresh_working_config(*f.app);
  EXPECT_EQ(f.app->config.tasks[1].prompt, "{content}");
}

TEST(TasksWindow, RevealSelectsAndOutlinesTheNamedTask) {
  TasksFixture f(with_tasks({task_named("甲"), task_named("乙"), task_named("丙")}));
  f.app->history.tasks_open = false;
  f.app->config.tasks[0].prompt = "过期的改动";
  f.app->tasks_window.filter.search = "甲";
  open_task_config(*f.app, *f.app, "丙");
  EXPECT_TRUE(f.app->history.tasks_open);
  EXPECT_EQ(f.app->config, f.app->saved_config);
  EXPECT_TRUE(f.app->tasks_window.filter.search.empty());
  f.frame();
  EXPECT_EQ(f.app->tasks_window.selection, 2u);
  bool outlined = false;
  for (const PaintOp* s : f.rec().of_kind(OpKind::RectStroke)) outlined |= s->color == selection_color();
  EXPECT_TRUE(outlined);
}

// A window fits its height and panes to what it measured in the frame before, so the
// first frame after it opens is laid out on a guess: that frame asks for the next one
// at once (frames otherwise wait for an event, and the clipped first layout stayed on
// screen until the pointer moved), and a settled window asks for none.
TEST(TasksWindow, AWindowNotYetAtItsMeasuredLayoutAsksForTheNextFrame) {
  struct Case {
    const char* name;
    std::function<void(App&)> open;
  } cases[] = {
      {"tasks", [](App&) {}},
      {"rules",
       [](App& app) {
         app.history.tasks_open = false;
         app.rules_open = true;
       }},
      {"new task",
       [](App& app) {
         app.history.tasks_open = false;
         ClipItem entry;
         entry.id = 1;
         entry.kind = ItemKind::Text;
         entry.content = "一段文字";
         open_new_task_dialog(app, app, entry);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AiTask ocr = task_named("图片转文字 (OCR)", TaskKind::Image, "请识别图片中的全部文字。");
    TasksFixture f(with_tasks({ocr, task_named("翻译为中文"), task_named("总结要点")}));
    c.open(*f.app);
    f.frame();
    EXPECT_GT(f.gui_ctx->repaints, 0) << "the first frame asks for the one that shows its layout";
    int frames = 1;
    for (int last = -1; last != f.gui_ctx->repaints && frames < 6; ++frames) {
      last = f.gui_ctx->repaints;
      f.frame();
    }
    EXPECT_LT(frames, 6) << "the layout settles";
    const int settled = f.gui_ctx->repaints;
    f.frame();
    EXPECT_EQ(f.gui_ctx->repaints, settled) << "a settled window asks for no frame";
  }
}
