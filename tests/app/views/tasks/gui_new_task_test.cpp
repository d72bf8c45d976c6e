/*
 * Drives the dialog that makes a new AI task from a clipboard entry. Each test opens it on a
 * made-up entry, fills the fields through `app->new_task` or by simulated typing, and ends it with
 * a click or a key. What came of it is read from `f.runs` (the task and the entry it ran on),
 * `new_task_target` (set while the dialog is open) and the config in its three places:
 * `saved_config`, `config` and the file on disk. Rows and texts are read from what was painted, so
 * a frame has to run after a change before they are checked.
 */
#include "app/views/tasks/new_task.h"

#include <gtest/gtest.h>

#include "app/views/tasks/task_options.h"
#include "gui_tasks_fixture.h"

using namespace vorrel;
using test::task_named;
using test::TasksFixture;

namespace {

// The id comes back in RunAndSavePaths, where 42 shows that the task ran on this entry.
ClipItem text_entry() {
  ClipItem e;
  e.id = 42;
  e.kind = ItemKind::Text;
  e.content = "hello";
  return e;
}

// Two paths, one a line. The first is no PDF and the second has its extension in capitals, so the
// PDF rows must show for a mixed list and whatever the case of the extension.
ClipItem pdf_entry() {
  ClipItem e;
  e.id = 43;
  e.kind = ItemKind::Files;
  e.content = "/tmp/a.txt\n/tmp/B.PDF";
  return e;
}

// Starts with one saved task, so a count of 1 afterwards means nothing was added and 2 means the
// new task was.
struct DialogFixture : TasksFixture {
  DialogFixture() {
    Config c;
    c.tasks = {task_named("翻译", TaskKind::Text, "译 {content}")};
    set_config(c);
    // The tasks window has a "关闭" button too; with it shut, a click by that label goes to the
    // dialog.
    app->history.tasks_open = false;
  }
};

}  // namespace

// The typed name is trimmed before use: "  总结  " offers the save button, runs as "总结" and takes
// the count from 1 to 2. "   " trims to nothing, so there is no save button, the run is called
// "新任务" and the count stays 1.
TEST(NewTaskDialog, RunAndSavePaths) {
  struct Case {
    std::string typed_name;
    bool save;
    std::string run_name;
    size_t tasks_after;
  } cases[] = {
      {"", false, "新任务", 1},      {"   ", false, "新任务", 1},
      {"翻译", false, "翻译", 1},                                // runs once; the saved 翻译 is not touched
      {"  总结  ", true, "总结", 2}, {"翻译", true, "翻译", 2},  // a second task of the name
  };
  for (const Case& c : cases) {
    DialogFixture f;
    open_new_task_dialog(*f.app, *f.app, text_entry());
    f.app->new_task.name = c.typed_name;
    f.app->new_task.prompt = "写 {content}";
    // The name was set in the state and not typed, so the dialog must be drawn again before its
    // save button is looked for.
    f.frame();
    f.frame();
    // "保存并执行" needs a name.
    EXPECT_EQ(f.hit("保存并执行") != nullptr, !trim_unicode(c.typed_name).empty()) << c.typed_name;
    ASSERT_TRUE(f.click(c.save ? "保存并执行" : "执行")) << c.typed_name;
    ASSERT_EQ(f.runs.size(), 1u);
    const AiTask& ran = f.runs[0].first;
    EXPECT_EQ(ran.name, c.run_name);
    EXPECT_EQ(ran.prompt, "写 {content}");
    EXPECT_EQ(ran.kind, TaskKind::Text);
    EXPECT_EQ(f.runs[0].second.id, 42);
    EXPECT_FALSE(f.app->new_task_target);  // closed
    EXPECT_EQ(f.app->saved_config.tasks.size(), c.tasks_after);
    EXPECT_EQ(f.app->config.tasks.size(), c.tasks_after);
    const Config disk = f.on_disk();
    ASSERT_EQ(disk.tasks.size(), c.tasks_after);
    // Saving a second "翻译" appends it: the first task keeps its old prompt.
    EXPECT_EQ(disk.tasks[0].prompt, "译 {content}");
    if (c.save) {
      // The task that ran equals the stored one in full, so the defaults checked next on `ran`
      // hold for the file as well.
      EXPECT_EQ(disk.tasks.back(), ran);
      EXPECT_EQ(ran.rule, "");
      EXPECT_EQ(ran.color, TaskColor::None);
      EXPECT_TRUE(ran.enabled);
    }
  }
}

// The toast must carry both the failure and the notice of the run. The error's own wording is left
// open, hence a check of the start and a search for the rest. Both counts stay at 1: the unsaved
// task is not left in memory either.
TEST(NewTaskDialog, AFailedSaveIsReportedAndKeptNowhereWhileTheTaskStillRuns) {
  DialogFixture f;
  f.break_config_file();
  open_new_task_dialog(*f.app, *f.app, text_entry());
  f.app->new_task.name = "总结";
  ASSERT_TRUE(f.click("保存并执行"));
  ASSERT_EQ(f.runs.size(), 1u);
  EXPECT_TRUE(f.toast().starts_with("任务「总结」未能保存: ")) << f.toast();
  EXPECT_NE(f.toast().find("AI 任务运行中: 总结 …"), std::string::npos);
  EXPECT_EQ(f.app->saved_config.tasks.size(), 1u);
  EXPECT_EQ(f.app->config.tasks.size(), 1u);
}

TEST(NewTaskDialog, RowsFollowTheEntryAndTheChoices) {
  DialogFixture f;
  open_new_task_dialog(*f.app, *f.app, text_entry());
  f.frame();
  EXPECT_TRUE(f.has_text("文本"));
  EXPECT_TRUE(f.has_text("剪贴板文本以 {content} 占位符嵌入提示词"));
  EXPECT_TRUE(f.has_text(placeholder_warning("{content}")));
  EXPECT_TRUE(f.has_text("提示词（{content} 为内容占位符）"));
  ASSERT_TRUE(f.type_into("newtask-prompt", "{content}"));
  f.frame();
  EXPECT_FALSE(f.has_text(placeholder_warning("{content}")));
  // A file list with a PDF: the PDF row and the image prompt with the defaults.
  open_new_task_dialog(*f.app, *f.app, pdf_entry());
  // Opened over the dialog still showing, with "{content}" typed in it, so the empty prompt below
  // proves a reset.
  f.frame();
  EXPECT_TRUE(f.app->new_task.prompt.empty());  // a new dialog starts empty
  EXPECT_TRUE(f.has_text("PDF 文件"));
  EXPECT_TRUE(f.hit("newtask-pdfmode"));
  EXPECT_TRUE(f.has_text("自动"));
  EXPECT_TRUE(f.hit("newtask-prompt-image"));
  EXPECT_FALSE(f.hit("newtask-permmode"));
  // The box starts ticked. Unticking it takes away both PDF rows and brings the permission row.
  ASSERT_TRUE(f.click("一次调用（简单任务不挂工具）"));
  f.frame();
  EXPECT_FALSE(f.hit("newtask-pdfmode"));
  EXPECT_FALSE(f.hit("newtask-prompt-image"));
  EXPECT_TRUE(f.hit("newtask-permmode"));
  ASSERT_TRUE(f.choose("newtask-sessmode", 1));
  f.frame();
  EXPECT_TRUE(f.has_text("共用会话：每次运行携带该任务的历史对话，上下文累积（token 消耗随对话增长）"));
  ASSERT_TRUE(f.choose("newtask-exec", 2));
  EXPECT_EQ(f.app->new_task.executor, Executor::OpenCode);
  f.frame();
  EXPECT_FALSE(f.hit("newtask-permmode"));
  EXPECT_FALSE(f.hit("一次调用（简单任务不挂工具）"));
  // The close button drops everything.
  ASSERT_TRUE(f.click("关闭"));
  // Closes without a question although the session mode and executor were changed: name and prompt
  // are still empty.
  EXPECT_FALSE(f.app->new_task_target);
  EXPECT_TRUE(f.runs.empty());
}

TEST(NewTaskDialog, KeysFocusAndAskingBeforeTypedTextIsDropped) {
  struct Case {
    const char* name;
    std::string typed;  // into the name field, which has the keyboard on opening
    ImGuiKey key;
    size_t runs, saved;
  } cases[] = {
      {"Enter without a name only runs", "", ImGuiKey_Enter, 1, 1},
      {"Enter with a name saves and runs", "润色", ImGuiKey_Enter, 1, 2},
      {"Esc with nothing typed closes", "", ImGuiKey_Escape, 0, 1},
  };
  for (const Case& c : cases) {
    DialogFixture f;
    open_new_task_dialog(*f.app, *f.app, text_entry());
    f.frame();
    f.frame();
    if (!c.typed.empty()) {
      // Typed with no click before it, so the text arrives in the name field only if opening the
      // dialog gave it the keyboard.
      f.gui.type(c.typed, f.body);
      ASSERT_EQ(f.app->new_task.name, c.typed) << c.name;
    }
    // Esc first leaves the field that has the keyboard.
    if (c.key == ImGuiKey_Escape) {
      f.gui.key(c.key, f.body);
      EXPECT_TRUE(f.app->new_task_target) << c.name;
      f.frame();
    }
    // For Esc this is the second press, the one that closes; Enter is pressed once, from within
    // the field.
    f.gui.key(c.key, f.body);
    f.frame();
    EXPECT_FALSE(f.app->new_task_target) << c.name;
    EXPECT_EQ(f.runs.size(), c.runs) << c.name;
    EXPECT_EQ(f.on_disk().tasks.size(), c.saved) << c.name;
  }
  // Typed text is not dropped without a question: Esc leaves the field, then asks.
  DialogFixture f;
  open_new_task_dialog(*f.app, *f.app, text_entry());
  f.frame();
  f.frame();
  ASSERT_TRUE(f.type_into("newtask-prompt", "草稿"));
  f.gui.click({5, 5}, f.body);  // out of the field, the text kept
  f.gui.key(ImGuiKey_Escape, f.body);
  f.frame();
  EXPECT_TRUE(f.app->new_task_target);
  EXPECT_TRUE(f.has_text("已填写的名称和提示词将丢失。放弃并关闭？"));
  ASSERT_TRUE(f.click("取消"));
  EXPECT_EQ(f.app->new_task.prompt, "草稿");
  // The close button asks just as Esc does, and the draft goes only after "放弃".
  ASSERT_TRUE(f.click("关闭"));
  ASSERT_TRUE(f.click("放弃"));
  EXPECT_FALSE(f.app->new_task_target);
  EXPECT_TRUE(f.runs.empty());
}

// The task has to reach the working config and the saved one alike; in one alone, the window would
// show a difference as unsaved.
TEST(NewTaskDialog, ASavedTaskShowsInAnOpenTasksWindowWithoutMark) {
  DialogFixture f;
  open_new_task_dialog(*f.app, *f.app, text_entry());
  f.app->new_task.name = "存下";
  f.app->history.tasks_open = true;
  ASSERT_TRUE(f.click("保存并执行"));
  f.frame();
  EXPECT_TRUE(f.has_text("存下"));
  EXPECT_FALSE(f.has_text("● 未保存"));
  EXPECT_TRUE(f.has_text("保存全部"));
}
