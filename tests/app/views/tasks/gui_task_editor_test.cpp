/*
 * Checks the tasks window's editor pane, which shows the task picked by `tasks_window.selection`.
 * A config is set, a task selected and a frame drawn; then the painted rows, labels and warnings
 * are compared with the task's settings. Edits made through the widgets land at once in
 * `app->config`, the working copy, while the file on disk keeps the saved task. The helpers that
 * word the rule and executor labels are also called directly.
 */
#include "app/views/tasks/task_editor.h"

#include <gtest/gtest.h>

#include "app/views/tasks/task_options.h"
#include "gui_tasks_fixture.h"
#include "ui/widgets/combo.h"
#include "ui/widgets/task_menu.h"
#include "ui/widgets/text_field.h"

using namespace vorrel;
using test::rule_named;
using test::task_named;
using test::TasksFixture;

namespace {

// Makes `t` the whole task list and selects it, so the next frame draws it in the editor. The task
// is copied into the config: later changes must go through `f.app->config.tasks[0]`, not the
// caller's `t`.
TasksFixture& with_one(TasksFixture& f, const AiTask& t) {
  f.set_config([&] {
    Config c;
    c.tasks = {t};
    return c;
  }());
  f.app->tasks_window.selection = 0;
  return f;
}

}  // namespace

// A one-shot API call takes "{content}" in the prompt, or for an image no placeholder, as the
// image is attached. The other runs in the table take "{path}". So the prompt "{path}" on a file
// draws a warning about "{content}" under one-shot Api, and none under OpenCode.
TEST(TaskEditor, RowsPromptsAndWarningsFollowKindExecutorAndMode) {
  struct Case {
    TaskKind kind;
    Executor executor;
    bool one_shot;
    PdfMode pdf;
    std::string prompt;
    // In the table, the permission row shows for Claude and for Api without one-shot. The PDF row
    // needs a PDF under one-shot Api; there the mode decides the prompts: Auto shows both, Image
    // only the image one, Text only the text one.
    bool perm, pdf_row, prompt_field, image_field;
    std::string label;    // the prompt's label ("" when none)
    std::string warning;  // the placeholder named ("" when none)
  } cases[] = {
      {TaskKind::Text, Executor::Api, true, PdfMode::Auto, "翻译", false, false, true, false,
       "提示词模板（{content} 为内容占位符）", "{content}"},
      {TaskKind::Text, Executor::Api, true, PdfMode::Auto, "翻译 {content}", false, false, true, false,
       "提示词模板（{content} 为内容占位符）", ""},
      {TaskKind::Image, Executor::Api, true, PdfMode::Auto, "", false, false, true, false,
       "提示词（内容以附件传入，直接写要求即可）", ""},
      {TaskKind::Image, Executor::Api, false, PdfMode::Auto, "看 {content}", true, false, true, false,
       "提示词模板（{path} 为文件路径占位符）", ""},
      {TaskKind::Image, Executor::Claude, true, PdfMode::Auto, "看图", true, false, true, false,
       "提示词模板（{path} 为文件路径占位符）", "{path}"},
      {TaskKind::File, Executor::OpenCode, true, PdfMode::Auto, "{path}", false, false, true, false,
       "提示词模板（{path} 为文件路径占位符）", ""},
      {TaskKind::File, Executor::Api, true, PdfMode::Auto, "{path}", false, false, true, false,
       "提示词模板（{content} 为内容占位符）", "{content}"},
      {TaskKind::Pdf, Executor::Api, true, PdfMode::Auto, "", false, true, true, true,
       "提示词模板（{content} 为内容占位符）", "{content}"},
      {TaskKind::Pdf, Executor::Api, true, PdfMode::Image, "", false, true, false, true, "", ""},
      {TaskKind::Pdf, Executor::Api, true, PdfMode::Text, "{content}", false, true, true, false,
       "提示词模板（{content} 为内容占位符）", ""},
      {TaskKind::Pdf, Executor::Api, false, PdfMode::Image, "", true, false, true, false,
       "提示词模板（{path} 为文件路径占位符）", "{path}"},
  };
  for (const Case& c : cases) {
    TasksFixture f;
    AiTask t = task_named("任务", c.kind, c.prompt);
    t.executor = c.executor;
    t.one_shot = c.one_shot;
    t.pdf_mode = c.pdf;
    // Filled in for each case, so where the image field is hidden that is due to kind, executor
    // and mode, not to an empty text.
    t.prompt_image = "图像提示";
    with_one(f, t);
    f.frame();
    const std::string what = std::string(to_str(c.kind)) + "/" + std::string(to_str(c.executor)) +
                             (c.one_shot ? "/one-shot/" : "/") + std::string(to_str(c.pdf)) + "/" + c.prompt;
    EXPECT_EQ(f.hit("task-permmode") != nullptr, c.perm) << what;
    EXPECT_EQ(f.hit("task-pdfmode") != nullptr, c.pdf_row) << what;
    EXPECT_EQ(f.hit("task-prompt") != nullptr, c.prompt_field) << what;
    EXPECT_EQ(f.hit("task-prompt-image") != nullptr, c.image_field) << what;
    // The box is there for Api whether ticked or not, and for no other executor.
    EXPECT_EQ(f.hit("一次调用") != nullptr, c.executor == Executor::Api) << what;
    if (!c.label.empty()) {
      EXPECT_TRUE(f.has_text(c.label)) << what;
    }
    EXPECT_TRUE(f.has_text(task_input_hint(c.kind, c.executor, c.one_shot, c.pdf))) << what;
    // Searched by the words the warnings share, so one that names the wrong placeholder is found
    // too and fails the checks below.
    const auto warnings = f.rec().texts_containing("⚠ 提示词中没有");
    if (c.warning.empty()) {
      EXPECT_TRUE(warnings.empty()) << what;
    } else {
      ASSERT_EQ(warnings.size(), 1u) << what;
      EXPECT_EQ(warnings[0]->text, placeholder_warning(c.warning)) << what;
      EXPECT_EQ(warnings[0]->color, WARNING_ORANGE) << what;
    }
  }
}

// The steps build on each other: the picks make the task a PDF run by Api, which the PDF mode row
// and the one-shot box further down need.
TEST(TaskEditor, EveryFieldEditsTheWorkingTaskInPlace) {
  TasksFixture f;
  Config c;
  c.tasks = {task_named("总结", TaskKind::Text, "总结")};
  c.auto_rules = {rule_named("URL"), rule_named("邮箱")};
  // The confirm flag alters only the text shown, "邮箱（确认执行）"; the task's `rule` stays the bare name
  // "邮箱".
  c.auto_rules[1].confirm = true;
  f.set_config(c);
  f.app->tasks_window.selection = 0;
  // A reference into the working list, so each edit shows through it. It holds as long as no task
  // is added or removed and the config is not replaced.
  const AiTask& t = f.app->config.tasks[0];
  // The placeholder warning goes in the frame "{content}" is typed.
  f.frame();
  EXPECT_TRUE(f.has_text(placeholder_warning("{content}")));
  // Typing goes after the text already there: "总结" becomes "总结 {content}".
  ASSERT_TRUE(f.type_into("task-prompt", " {content}"));
  EXPECT_EQ(t.prompt, "总结 {content}");
  EXPECT_FALSE(f.has_text(placeholder_warning("{content}")));
  ASSERT_TRUE(f.type_into("task-name", "2"));
  EXPECT_EQ(t.name, "总结2");
  f.frame();
  EXPECT_TRUE(f.has_text("● 未保存"));
  struct Pick {
    std::string combo;
    size_t entry;
  } picks[] = {{"task-kind", 2}, {"task-color", 3}, {"task-exec", 0}, {"task-sessmode", 1}, {"task-rule", 2}};
  // Entries count from 0. In the rule list entry 0 is "无", so entry 2 is the second rule, "邮箱".
  for (const Pick& p : picks) ASSERT_TRUE(f.choose(p.combo, p.entry)) << p.combo;
  EXPECT_EQ(t.kind, TaskKind::Pdf);
  EXPECT_EQ(t.color, TaskColor::Orange);
  EXPECT_EQ(t.executor, Executor::Api);
  EXPECT_EQ(t.session_mode, SessionMode::Reuse);
  EXPECT_EQ(t.rule, "邮箱");
  f.frame();
  EXPECT_TRUE(f.has_text("邮箱（确认执行）"));
  EXPECT_EQ(f.text("橙")->color, *task_color(TaskColor::Orange, true));
  EXPECT_TRUE(f.has_text("共用会话：每次运行携带该任务的历史对话，上下文累积（token 消耗随对话增长）"));
  ASSERT_TRUE(f.choose("task-pdfmode", 2));
  EXPECT_EQ(t.pdf_mode, PdfMode::Image);
  ASSERT_TRUE(f.click("一次调用"));
  EXPECT_FALSE(t.one_shot);
  f.frame();
  EXPECT_TRUE(f.hit("task-permmode"));
  EXPECT_FALSE(f.hit("task-pdfmode"));
  EXPECT_EQ(t.pdf_mode, PdfMode::Image);  // hidden, kept
  ASSERT_TRUE(f.choose("task-permmode", 0));
  EXPECT_EQ(t.perm_mode, PermMode::Ask);
  ASSERT_TRUE(f.click(NO_THINKING_LABEL));
  EXPECT_FALSE(t.no_thinking);
  // Picking "无" stores an empty string, which is how a task without a rule is kept.
  ASSERT_TRUE(f.choose("task-rule", 0));
  EXPECT_EQ(t.rule, "");
  // Nothing was written: config.json still holds the saved task.
  EXPECT_EQ(f.on_disk().tasks[0].name, "总结");
}

// The config holds no rules at all, yet the task's rule name is still shown, so a deleted rule
// stays visible in the editor. The session note is worded differently here than for Api in the
// test above.
TEST(TaskEditor, RuleTextOfADanglingRuleAndTheSessionButton) {
  TasksFixture f;
  AiTask t = task_named("翻译");
  t.rule = "已删除的规则";
  t.session_mode = SessionMode::Reuse;
  t.executor = Executor::Claude;
  with_one(f, t);
  f.frame();
  EXPECT_TRUE(f.has_text("已删除的规则"));
  EXPECT_TRUE(f.has_text("共用会话：同一任务在不同条目上运行时接续同一对话，上下文累积"));
  EXPECT_FALSE(f.hit("清空会话"));
  // A stored conversation under the name, from any executor, shows the button.
  f.app->api_sessions["翻译"] = {api_message_user("q")};
  f.frame();
  ASSERT_TRUE(f.text("清空会话"));
  // White on the red fill: readable in both themes.
  EXPECT_EQ(f.text("清空会话")->color, danger_button_colors().text);
  ASSERT_TRUE(f.click("清空会话"));
  EXPECT_TRUE(f.app->api_sessions.empty());
  EXPECT_EQ(f.toast(), "已清空任务「翻译」的会话记录");
  // Under "新建会话" neither the note nor the button shows.
  f.app->cli_sessions["翻译"] = "s";
  f.app->config.tasks[0].session_mode = SessionMode::New;
  f.frame();
  EXPECT_FALSE(f.hit("清空会话"));
  EXPECT_EQ(rule_combo_text("", {}), "无");
  // Two rules share the name and the one that asks for confirmation comes first; the text carries
  // its mark.
  EXPECT_EQ(rule_combo_text("重名", {{"重名", true}, {"重名", false}}), "重名（确认执行）");
}

TEST(TaskEditor, ExecutorLabelsNameAMissingProgram) {
  Config c;
  c.claude_path = "/nonexistent/claude";
  EXPECT_EQ(executor_label(c, Executor::Api), "内嵌 Agent");
  EXPECT_FALSE(cli_missing(c, Executor::Api));
  // Whether the program counts as missing is not demanded here, only that the label says so when
  // it does.
  if (cli_missing(c, Executor::Claude)) {
    EXPECT_EQ(executor_label(c, Executor::Claude), "Claude Code（未检测到）");
  }
  // An existing path counts as found.
  test::TempDir dir;
  // The path is a directory, not a program: that it exists is enough. `dir` must outlive the two
  // checks.
  c.claude_path = dir.path().string();
  EXPECT_FALSE(cli_missing(c, Executor::Claude));
  EXPECT_EQ(executor_label(c, Executor::Claude), "Claude Code");
}
