/*
 * Drives the export and import buttons of the tasks window in a headless GUI, with file dialogs
 * that take their answers from a queue. An answer must be queued before the click, and a click
 * without one counts as a cancel. An import with nothing to ask is merged at once; a clash with
 * the user's names or a suspicious prompt parks it in pending_import until the question is
 * answered. Merging changes the working config alone, so the tests compare app->config with
 * on_disk() to show that saving stays a separate step.
 */
#include "app/dialogs/task_import.h"

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <string_view>

#include "ui/widgets/text_field.h"

#include "base/fs.h"
#include "gui_tasks_fixture.h"
#include "ui/widgets/combo.h"

using namespace vorrel;
using test::rule_named;
using test::task_named;
using test::TasksFixture;

namespace {

// Starts with one task and one rule, whose names the packs below reuse to cause clashes.
struct ImportFixture : TasksFixture {
  ImportFixture() {
    Config c;
    c.tasks = {task_named("翻译", TaskKind::Text, "旧的 {content}")};
    c.auto_rules = {rule_named("URL", "http")};
    set_config(c);
  }
  // Writes the file the open dialog returns.
  void offer(const std::string& text) {
    // If the write fails, the assertion leaves just this helper: no answer is queued, and the test
    // goes on to a click that acts as a cancel.
    const auto path = data.home() / "in.json";
    ASSERT_TRUE(write_file_atomic(path, text));
    files.answer(std::optional<std::filesystem::path>(path));
  }
  // Tasks go through the real exporter, but rule names and patterns are pasted in without
  // escaping, so they must not hold quotes or backslashes.
  std::string pack_json(const LibraryPack& p) {
    std::string s = "{\"name\":\"包\",\"tasks\":" + export_tasks_json(p.tasks).value() + ",\"rules\":[";
    for (size_t i = 0; i < p.rules.size(); ++i)
      s += (i ? "," : "") + std::string("{\"name\":\"") + p.rules[i].name + "\",\"pattern\":\"" + p.rules[i].pattern +
           "\"}";
    return s + "]}";
  }
};

}  // namespace

TEST(TaskExport, WritesTheWorkingTasksThroughTheSaveDialog) {
  ImportFixture f;
  // Changes the working copy without saving, so the exported file shows which of the two was
  // written.
  f.app->config.tasks[0].prompt = "未保存的 {content}";
  f.files.answer(std::optional<std::filesystem::path>(f.data.home() / "out.json"));
  ASSERT_TRUE(f.click("导出"));
  ASSERT_FALSE(f.files.made().empty());
  EXPECT_EQ(f.files.made().back().options.proposed_name, "vorrel-tasks.json");
  EXPECT_EQ(f.files.made().back().options.filter, (platform::FileFilter{"JSON 文件", {"json"}}));
  const std::string written = read_file(f.data.home() / "out.json").value();
  EXPECT_EQ(written, export_tasks_json(f.app->config.tasks).value());
  EXPECT_EQ(f.toast(), "已导出 1 个任务到 " + (f.data.home() / "out.json").string());
  // Cancelled: nothing, silently.
  f.app->toast_text.clear();
  // No answer queued: the user cancels.
  ASSERT_TRUE(f.click("导出"));
  // The toast was cleared beforehand, so an empty one proves that the cancel said nothing.
  EXPECT_EQ(f.toast(), "");
  // A path that cannot be written.
  f.files.answer(std::optional<std::filesystem::path>(f.data.home() / "missing" / "out.json"));
  // The folder "missing" was not created, so the write fails and the reason follows the prefix in
  // the toast.
  ASSERT_TRUE(f.click("导出"));
  EXPECT_TRUE(f.toast().starts_with("导出失败: ")) << f.toast();
  // No tasks: no dialog.
  const size_t saves = f.files.made().size();
  f.app->config.tasks.clear();
  ASSERT_TRUE(f.click("导出"));
  EXPECT_EQ(f.toast(), "没有可导出的任务");
  // An unchanged count shows that the dialog was not opened, which the toast alone would not tell.
  EXPECT_EQ(f.files.made().size(), saves);
}

TEST(TaskImport, ABadFileEndsInOneToastAndNoDialog) {
  // The rows fail at different stages: text that is not UTF-8, "tasks" of the wrong type, a file
  // with nothing to import, and a well-formed task whose name is just blanks.
  struct Case {
    std::string text;
    std::string toast_part;
  } cases[] = {
      {"\xff\xfe not utf-8", "导入失败: "},
      {"{\"tasks\": 3}", "导入失败: 不是有效的任务或库条目文件"},
      {"[]", "导入失败: 文件中没有任务或规则"},
      {export_tasks_json({test::task_named("  ")}).value(), "导入失败: 配置中存在名称为空的任务"},
  };
  for (const Case& c : cases) {
    ImportFixture f;
    f.offer(c.text);
    // The whole config is compared afterwards, so a partly merged file would be noticed.
    const Config before = f.app->config;
    ASSERT_TRUE(f.click("导入"));
    EXPECT_TRUE(f.toast().starts_with(c.toast_part)) << c.text << ": " << f.toast();
    EXPECT_FALSE(f.app->pending_import);
    EXPECT_EQ(f.app->config, before);
  }
}

TEST(TaskImport, NewNamesAreMergedAtOnce) {
  ImportFixture f;
  f.offer(export_tasks_json({task_named("甲"), task_named("乙")}).value());
  ASSERT_TRUE(f.click("导入"));
  ASSERT_FALSE(f.files.made().empty());
  EXPECT_EQ(f.files.made().back().options.filter->name, "JSON 文件");
  EXPECT_FALSE(f.app->pending_import);
  EXPECT_EQ(f.toast(), "已导入 2 个新任务（点击「保存全部」生效）");
  // The fixture's one task plus the two imported ones.
  EXPECT_EQ(f.app->config.tasks.size(), 3u);
  EXPECT_EQ(f.on_disk().tasks.size(), 1u);  // "保存全部" saves it
  // Two tasks of one new name: the second counts as same-named and is skipped.
  ImportFixture g;
  g.offer(export_tasks_json({task_named("丙", TaskKind::Text, "1"), task_named("丙", TaskKind::Text, "2")}).value());
  ASSERT_TRUE(g.click("导入"));
  EXPECT_EQ(g.toast(), "已导入 1 个新任务，跳过 1 个同名项（点击「保存全部」生效）");
  // The first of the two same-named tasks is the one kept.
  EXPECT_EQ(g.app->config.tasks.back().prompt, "1");
}

// The pack has 3 tasks and 2 rules. One task and one rule are new, "丁" and "邮箱"; the other 3 items
// clash: "翻译", the rule "URL" and the second "丁", which meets the first one during the merge.
// Overwriting therefore leaves "丁" with prompt "2", and skipping leaves it with "1". Both end with
// 2 tasks and 2 rules, while a cancel keeps 1 and 1.
TEST(TaskImport, EachConflictChoiceDoesWhatItSays) {
  LibraryPack pack;
  pack.tasks = {task_named("翻译", TaskKind::Text, "新的 {content}"), task_named("丁", TaskKind::Text, "1"),
                task_named("丁", TaskKind::Text, "2")};
  pack.rules = {rule_named("URL", "https"), rule_named("邮箱", "@")};
  struct Case {
    std::string button;
    std::string toast;
    std::string translate_prompt, url_pattern, ding_prompt;
    size_t tasks, rules;
  } cases[] = {
      {"覆盖同名任务", "已导入 1 个新任务、1 条新规则，覆盖 3 个同名项（点击「保存全部」生效）", "新的 {content}",
       "https", "2", 2, 2},
      {"仅导入新任务", "已导入 1 个新任务、1 条新规则，跳过 3 个同名项（点击「保存全部」生效）", "旧的 {content}",
       "http", "1", 2, 2},
      {"取消", "已取消导入", "旧的 {content}", "http", "", 1, 1},
      {"关闭", "已取消导入", "旧的 {content}", "http", "", 1, 1},
      // Esc is "取消"; Enter takes the choice that changes none of the user's tasks.
      {"Esc", "已取消导入", "旧的 {content}", "http", "", 1, 1},
      {"Enter", "已导入 1 个新任务、1 条新规则，跳过 3 个同名项（点击「保存全部」生效）", "旧的 {content}", "http", "1",
       2, 2},
  };
  for (const Case& c : cases) {
    ImportFixture f;
    f.offer(f.pack_json(pack));
    ASSERT_TRUE(f.click("导入")) << c.button;
    ASSERT_TRUE(f.app->pending_import) << c.button;
    // The click stores the pending import; this frame draws the question about it.
    f.frame();
    // Counts 2 clashes where the toast later counts 3: the second "丁" clashes inside the pack, not
    // with an item the user already has.
    EXPECT_TRUE(f.has_text("将导入 3 个任务、2 条规则，其中 2 项与现有同名：")) << c.button;
    ASSERT_TRUE(f.text("翻译、规则「URL」")) << c.button;
    EXPECT_EQ(f.text("翻译、规则「URL」")->color, WARNING_ORANGE);
    // The destructive choice reads on its red fill.
    EXPECT_EQ(f.text("覆盖同名任务")->color, danger_button_colors().text);
    // The dialog waits, also with the tasks window closed.
    f.app->history.tasks_open = false;
    f.frame();
    ASSERT_TRUE(f.app->pending_import);
    // "Esc" and "Enter" are keys to press; the other rows name a button to click.
    if (c.button == "Esc")
      f.gui.key(ImGuiKey_Escape, f.body);
    else if (c.button == "Enter")
      f.gui.key(ImGuiKey_Enter, f.body);
    else
      ASSERT_TRUE(f.gui.click_hit(c.button, 0, f.body)) << c.button;
    EXPECT_FALSE(f.app->pending_import) << c.button;
    EXPECT_EQ(f.toast(), c.toast) << c.button;
    const Config& w = f.app->config;
    EXPECT_EQ(w.tasks[0].prompt, c.translate_prompt) << c.button;
    EXPECT_EQ(w.auto_rules[0].pattern, c.url_pattern) << c.button;
    EXPECT_EQ(w.tasks.size(), c.tasks) << c.button;
    EXPECT_EQ(w.auto_rules.size(), c.rules) << c.button;
    // After a cancel there is no second task, so an empty expected prompt skips the lookup.
    if (!c.ding_prompt.empty()) {
      EXPECT_EQ(w.tasks[1].prompt, c.ding_prompt) << c.button;
    }
    EXPECT_EQ(f.on_disk().tasks.size(), 1u) << c.button;  // never written by the import
  }
}

// A click in the tasks window while the question waits leaves the question in front
// and focused, so it stays seen and answers the keyboard.
TEST(TaskImport, TheQuestionStaysInFrontOfTheTasksWindow) {
  LibraryPack pack;
  pack.tasks = {task_named("翻译", TaskKind::Text, "新的 {content}")};
  ImportFixture f;
  f.offer(f.pack_json(pack));
  ASSERT_TRUE(f.click("导入"));
  ASSERT_TRUE(f.app->pending_import);
  f.frame();
  // ImGui keeps its windows in back-to-front order, so the last active one without a parent is in
  // front. The focused window may be a child inside the dialog, which is why its root window's
  // name is compared.
  auto front_is_question = [&f] {
    ImGuiContext& g = *f.gui.context();
    const ImGuiWindow* front = nullptr;
    for (const ImGuiWindow* w : g.Windows)
      if (w->Active && !w->ParentWindow) front = w;
    return front && g.NavWindow && std::string_view(front->Name) == "导入任务" &&
           std::string_view(g.NavWindow->RootWindow->Name) == "导入任务";
  };
  EXPECT_TRUE(front_is_question());
  // This button belongs to the tasks window, so the click would normally bring that window forward
  // and give it the focus.
  ASSERT_TRUE(f.click("保存全部"));
  f.frame();
  EXPECT_TRUE(f.app->pending_import);
  EXPECT_TRUE(front_is_question());
}

// A task whose prompt repeats a placeholder absurdly often is marked before anything
// is merged, also when no name is taken.
TEST(TaskImport, APromptRepeatingAPlaceholderIsMarkedFirst) {
  std::string prompt;
  for (int i = 0; i < 30; ++i) prompt += "{content}";
  LibraryPack pack;
  // The second task uses the placeholder once and must not be marked, which shows that the warning
  // goes by the count.
  pack.tasks = {task_named("爆炸", TaskKind::Text, prompt), task_named("平常", TaskKind::Text, "{content}")};
  ImportFixture f;
  f.offer(f.pack_json(pack));
  ASSERT_TRUE(f.click("导入"));
  ASSERT_TRUE(f.app->pending_import);
  f.frame();
  // No name is taken, so the sentence ends without the part about clashes. The marked prompt alone
  // is enough to bring up the question.
  EXPECT_TRUE(f.has_text("将导入 2 个任务："));
  ASSERT_TRUE(f.text("⚠ 任务「爆炸」：提示词含 30 处 {content}（每次运行代入 30 份内容）"));
  EXPECT_EQ(f.text("⚠ 任务「爆炸」：提示词含 30 处 {content}（每次运行代入 30 份内容）")->color, WARNING_ORANGE);
  EXPECT_FALSE(f.has_text("⚠ 任务「平常」"));
  EXPECT_EQ(f.app->config.tasks.size(), 1u);  // nothing merged before the answer
  ASSERT_TRUE(f.gui.click_hit("取消", 0, f.body));
  EXPECT_EQ(f.app->config.tasks.size(), 1u);
}

TEST(TaskImport, ARulesOnlyPackReadsAsZeroTasks) {
  ImportFixture f;
  // The file has no "tasks" key at all, which is valid. Its rule shares the name "URL" with the
  // fixture's rule, and that clash makes the dialog appear.
  f.offer("{\"rules\":[{\"name\":\"URL\",\"pattern\":\"x\"}]}");
  ASSERT_TRUE(f.click("导入"));
  f.frame();
  EXPECT_TRUE(f.has_text("将导入 0 个任务、1 条规则，其中 1 项与现有同名："));
}
