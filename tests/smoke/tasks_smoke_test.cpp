// The real program on a desktop with openbox, driven by clicks and typing: a task
// written in the tasks window and a rule in the rules window, saved, run by the rule
// on a copied text against the loopback model server. The controls are clicked where
// the same windows, laid out headless at the same size with the same fonts, put them.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include <filesystem>

#include "app_view_fixture.h"
#include "base/fs.h"
#include "config/config.h"
#include "gui_tasks_fixture.h"
#include "platform/support/child_process.h"
#include "platform/support/x11_clients.h"
#include "smoke/app_mirror.h"
#include "smoke/mirrored_smoke.h"
#include "support/mock_model_server.h"

using namespace vorrel;
using namespace vorrel::test;
namespace fs = std::filesystem;

namespace {

// The entries history.db holds; -1 when it cannot be read yet.
int stored_entries(const fs::path& data) {
  sqlite3* db = nullptr;
  int n = -1;
  if (sqlite3_open_v2((data / "history.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 1000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM items", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      n = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return n;
}

struct TasksSmoke : MirroredSmoke<false> {
  // The program started on `settings`, its tasks window opened by the bottom bar's
  // button, and the mirror: the same windows laid out headless (its own data folder).
  std::unique_ptr<TasksFixture> open_tasks_window(const std::function<void(Config&)>& settings) {
    Config mirror_config = default_config();
    settings(mirror_config);
    if (!start(settings)) return nullptr;
    auto mirror = std::make_unique<TasksFixture>(mirror_config, ImVec2{WIN_W, WIN_H});
    mirror->app->history.tasks_open = false;
    if (!click_tasks_button()) return nullptr;
    mirror->app->history.tasks_open = true;
    return mirror;
  }
  // Answers the program's GTK file dialog as a user does: Ctrl+L for the location
  // field, the path typed over what it holds, then Enter until the dialog goes (the
  // chooser, still reading the typed folder, may let the first one pass).
  static ::testing::AssertionResult answer_file_dialog(const fs::path& path) {
    auto found = run_output({"xdotool", "search", "--sync", "--onlyvisible", "--classname", "vorrel-file-dialog"}, {},
                            LONG_WAIT);
    if (!found || found->empty()) return ::testing::AssertionFailure() << "no file dialog came up";
    const std::string w = found->substr(0, found->find('\n'));
    if (!xdotool({"windowfocus", "--sync", w}) || !xdotool({"key", "ctrl+l"}) || !xdotool({"key", "ctrl+a"}) ||
        !xdotool({"type", "--delay", "2", path.string()}))
      return ::testing::AssertionFailure() << "typing into the dialog failed";
    for (int i = 0; i < 10; ++i) {
      xdotool({"key", "--window", w, "Return"});
      if (wait_until([&] { return !xdotool({"getwindowname", w}); }, std::chrono::seconds(3)))
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "the dialog stayed";
  }
  // "导入" in the tasks window, the file picked in the native dialog; the mirror
  // reads the same file.
  ::testing::AssertionResult import_file(TasksFixture& mirror, const fs::path& file) {
    mirror.files.answer(file);
    if (!click_like(mirror, "导入")) return ::testing::AssertionFailure() << "no 导入 button";
    return answer_file_dialog(file);
  }
  // "导出" in the tasks window, saved to `file` through the native dialog.
  ::testing::AssertionResult export_to(TasksFixture& mirror, const fs::path& file) {
    if (!click_like(mirror, "导出")) return ::testing::AssertionFailure() << "no 导出 button";
    if (auto r = answer_file_dialog(file); !r) return r;
    if (!wait_until([&] { return fs::exists(file); }, LONG_WAIT))
      return ::testing::AssertionFailure() << "nothing written to " << file;
    return ::testing::AssertionSuccess();
  }
  // The tasks of config.json once `cond` holds for them.
  static bool saved_tasks_are(const fs::path& data, const std::function<bool(const nlohmann::json&)>& cond) {
    return wait_until(
        [&] {
          const nlohmann::json j = config_on_disk(data);
          return j.is_object() && cond(j["tasks"]);
        },
        LONG_WAIT);
  }
};

}  // namespace

TEST_F(TasksSmoke, ATaskAndARuleMadeByClicksRunOnAMatchingCopy) {
  MockModelServer server;
  server.set_fallback(ScriptedResponse::openai_text("已处理"));
  auto settings = [&](Config& c) {
    c.models = {mock_model(server.base_url())};
    c.tasks.clear();
    c.auto_rules.clear();
  };
  auto opened = open_tasks_window(settings);
  ASSERT_TRUE(opened);
  TasksFixture& mirror = *opened;
  ASSERT_TRUE(click_like(mirror, "＋ 添加任务"));
  // A name typed over the default one.
  ASSERT_TRUE(click_like(mirror, "task-name"));
  ASSERT_TRUE(xdotool({"key", "ctrl+a"}));
  ASSERT_TRUE(type("RuleTask"));
  mirror.app->config.tasks[0].name = "RuleTask";
  shot("smoke_tasks_window.png");
  // The bin asks first; "取消" keeps the task.
  ASSERT_TRUE(click_like(mirror, "删除任务"));
  shot("smoke_tasks_delete_question.png");
  ASSERT_TRUE(click_like(mirror, "取消"));
  ASSERT_EQ(mirror.app->config.tasks.size(), 1u);

  // A rule in the rules window, with its pattern typed.
  ASSERT_TRUE(click_like(mirror, "规则"));
  ASSERT_TRUE(click_like(mirror, "＋ 添加规则"));
  ASSERT_TRUE(click_like(mirror, "rule-pattern", 0));
  ASSERT_TRUE(type("^RULE-"));
  mirror.app->config.auto_rules[0].pattern = "^RULE-";
  shot("smoke_rules_window.png");
  ASSERT_TRUE(click_like(mirror, "关闭"));

  // The task is linked to the rule and everything saved.
  ASSERT_TRUE(click_like(mirror, "task-rule"));
  ASSERT_TRUE(click_like(mirror, "task-rule/entry", 1));
  ASSERT_TRUE(click_like(mirror, "保存全部 ●"));
  ASSERT_TRUE(wait_until(
      [&] {
        const nlohmann::json j = config_on_disk(data.path());
        return j.is_object() && j["tasks"].size() == 1 && j["tasks"][0]["name"] == "RuleTask" &&
               j["tasks"][0]["rule"] == "新规则" && j["auto_rules"].size() == 1 &&
               j["auto_rules"][0]["pattern"] == "^RULE-";
      },
      LONG_WAIT))
      << read_all(data.path() / "config.json");
  shot("smoke_tasks_saved.png");

  // A copy that does not match runs nothing; one that matches runs the task.
  ChildProcess other({"xclip", "-quiet", "-selection", "clipboard", "-i"}, "plain text");
  ASSERT_TRUE(wait_until([&] { return xclip_get("UTF8_STRING") == "plain text"; }, LONG_WAIT));
  ChildProcess xclip({"xclip", "-quiet", "-selection", "clipboard", "-i"}, "RULE-hello");
  ASSERT_TRUE(server.wait_for_requests(1, LONG_WAIT)) << "the rule ran the task";
  EXPECT_NE(server.requests()[0].body.find("RULE-hello"), std::string::npos);
  EXPECT_EQ(server.requests()[0].body.find("plain text"), std::string::npos);
}

TEST_F(TasksSmoke, TheWindowsInTheLightTheme) {
  auto settings = [](Config& c) {
    c.dark_theme = false;
    c.tasks = {};
    AiTask t;
    t.name = "PDF 摘要";
    t.kind = TaskKind::Pdf;
    t.color = TaskColor::Purple;
    t.prompt = "摘要";
    c.tasks.push_back(t);
    c.auto_rules = default_auto_rules();
  };
  auto opened = open_tasks_window(settings);
  ASSERT_TRUE(opened);
  TasksFixture& mirror = *opened;
  ASSERT_TRUE(click_like(mirror, "task-row", 0));
  shot("smoke_tasks_window_light.png");
  ASSERT_TRUE(click_like(mirror, "删除任务"));
  shot("smoke_tasks_delete_question_light.png");
  ASSERT_TRUE(click_like(mirror, "取消"));
  ASSERT_TRUE(click_like(mirror, "规则"));
  ASSERT_TRUE(click_like(mirror, "rule-pattern", 0));
  ASSERT_TRUE(type("("));
  shot("smoke_rules_window_light.png");
}

// A task's rule list of thirty rules, scrolled to its end by the wheel, shows its last
// rule whole where the headless layout puts it, and a click there links that rule.
TEST_F(TasksSmoke, TheLastRuleOfALongListScrolledToItsEndIsShownAndChosenByAClick) {
  for (bool dark : {true, false}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    constexpr int RULES = 30;
    auto settings = [&](Config& c) {
      c.dark_theme = dark;
      AiTask t;
      t.name = "规则任务";
      t.prompt = "处理";
      c.tasks = {t};
      c.auto_rules.clear();
      for (int i = 1; i <= RULES; ++i) c.auto_rules.push_back({"规则 " + std::to_string(i), "^R" + std::to_string(i)});
    };
    auto opened = open_tasks_window(settings);
    ASSERT_TRUE(opened);
    TasksFixture& mirror = *opened;
    ASSERT_TRUE(click_like(mirror, "task-row", 0));
    ASSERT_TRUE(click_like(mirror, "task-rule"));
    // The mirror's list scrolled to its end, as the wheel takes the program's.
    for (int i = 0; i < 4; ++i) mirror.frame();
    ImGuiWindow* list = nullptr;
    for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows)
      if (std::string_view(w->Name).starts_with("##popup_combo") && w->Active) list = w;
    ASSERT_NE(list, nullptr);
    ASSERT_GT(list->ScrollMax.y, 0) << "the list scrolls";
    ImGui::SetScrollY(list, list->ScrollMax.y);
    mirror.frame();
    const PaintOp* last = mirror.rec().find_hit("task-rule/entry", RULES);
    ASSERT_NE(last, nullptr);
    const Rect at = last->rect;
    EXPECT_LE(at.center().y + ImGui::GetFontSize() / 2, list->InnerClipRect.Max.y + 0.5f) << "the last rule is cut off";
    follow();
    ASSERT_TRUE(move_pointer_to(win->x + static_cast<int>(at.center().x), win->y + static_cast<int>(at.center().y)));
    ASSERT_TRUE(xdotool({"click", "--repeat", "40", "--delay", "15", "5"}));
    // Until the frames of the last wheel steps are drawn: two pictures in a row alike.
    const Rect whole{{0, 0}, {static_cast<float>(win->width), static_cast<float>(win->height)}};
    Screenshot before = area(whole);
    wait_until(
        [&] {
          Screenshot now = area(whole);
          const bool same = now.rgb == before.rgb;
          before = std::move(now);
          return same;
        },
        LONG_WAIT);
    shot(std::string("smoke_rule_list_end_") + (dark ? "dark" : "light") + ".png");
    mirror.gui.click(at.center(), mirror.body);
    ASSERT_TRUE(click_at(at.center(), at));
    ASSERT_TRUE(click_like(mirror, "保存全部 ●"));
    ASSERT_TRUE(saved_tasks_are(data.path(), [](const nlohmann::json& t) {
      return t.size() == 1 && t[0]["rule"] == "规则 " + std::to_string(RULES);
    })) << read_all(data.path() / "config.json");
    vorrel->stop();
    vorrel.reset();
  }
}

TEST_F(TasksSmoke, ExportedTasksImportIntoAnEmptyDataFolderWithEachConflictChoice) {
  // Program A: the built-in tasks, one of them edited, and one of the user's own.
  auto settings = [](Config& c) {
    c.tasks[0].prompt = "改过的提示词：{content}";
    AiTask own = test::task_named("导出任务", TaskKind::Pdf, "把 PDF 读成要点");
    own.color = TaskColor::Purple;
    own.rule = "URL";
    c.tasks.push_back(own);
  };
  TempDir files;
  const fs::path exported = files.path() / "out" / "vorrel-tasks.json";
  fs::create_directories(exported.parent_path());
  {
    auto opened = open_tasks_window(settings);
    ASSERT_TRUE(opened);
    ASSERT_TRUE(export_to(*opened, exported));
    vorrel->stop();
    vorrel.reset();
  }
  const std::string text = read_all(exported);
  const nlohmann::json a_tasks = config_on_disk(data.path())["tasks"];
  ASSERT_EQ(nlohmann::json::parse(text, nullptr, false), a_tasks) << text;

  // Program B on an empty data folder: the built-in tasks only.
  TempDataDir fresh;
  vorrel = start_program(VORREL_BINARY);
  ASSERT_TRUE(shown());
  TasksFixture mirror(default_config(), {WIN_W, WIN_H});
  mirror.app->history.tasks_open = false;
  ASSERT_TRUE(click_tasks_button());
  mirror.app->history.tasks_open = true;
  const nlohmann::json b_start = config_on_disk(fresh.path())["tasks"];
  ASSERT_EQ(b_start.size() + 1, a_tasks.size());

  // Same names ask first; "取消" takes nothing in.
  ASSERT_TRUE(import_file(mirror, exported));
  ASSERT_TRUE(shows_warning(mirror, a_tasks[0]["name"].get<std::string>())) << "the conflicts listed";
  shot("smoke_import_choices.png");
  ASSERT_TRUE(click_like(mirror, "取消"));

  // "仅导入新任务": the built-in ones stay as they are, the user's own is added.
  ASSERT_TRUE(import_file(mirror, exported));
  ASSERT_TRUE(click_like(mirror, "仅导入新任务"));
  ASSERT_TRUE(click_like(mirror, "保存全部 ●"));
  ASSERT_TRUE(saved_tasks_are(fresh.path(), [&](const nlohmann::json& t) { return t.size() == a_tasks.size(); }))
      << read_all(fresh.path() / "config.json");
  nlohmann::json kept = b_start;
  kept.push_back(a_tasks.back());
  EXPECT_EQ(config_on_disk(fresh.path())["tasks"], kept);

  // "覆盖同名任务": the same tasks as A's, and an export of them byte for byte A's.
  ASSERT_TRUE(import_file(mirror, exported));
  ASSERT_TRUE(click_like(mirror, "覆盖同名任务"));
  ASSERT_TRUE(click_like(mirror, "保存全部 ●"));
  ASSERT_TRUE(saved_tasks_are(fresh.path(), [&](const nlohmann::json& t) { return t == a_tasks; }))
      << read_all(fresh.path() / "config.json");
  shot("smoke_import_overwritten.png");
  const fs::path again = files.path() / "again.json";
  ASSERT_TRUE(export_to(mirror, again));
  EXPECT_EQ(read_all(again), text);
}

TEST_F(TasksSmoke, NewTaskFromAnEntrysTaskMenuIsSavedAndRunsOnTheEntry) {
  MockModelServer server;
  server.set_fallback(ScriptedResponse::openai_text("已改写"));
  Config config = default_config();
  auto settings = [&](Config& c) {
    c.models = {mock_model(server.base_url())};
    c.auto_rules.clear();
  };
  settings(config);
  config.autostart = false;
  config.web_install = false;
  ASSERT_TRUE(start(settings));
  ChildProcess copy({"xclip", "-quiet", "-selection", "clipboard", "-i"}, "一段要改写的文字");
  ASSERT_TRUE(wait_until([&] { return stored_entries(data.path()) == 1; }, LONG_WAIT));

  // The mirror: the whole window over a store with the same entry.
  AppMirror mirror(config, {WIN_W, WIN_H});
  const int64_t id = mirror.add_text("一段要改写的文字");
  ASSERT_EQ(id, 1);
  follow();
  ASSERT_TRUE(open_menu_like(desk, *win, mirror, "ai", id, id, "new_task"));
  shot("smoke_task_menu.png");
  ASSERT_TRUE(test::click_like(desk, *win, mirror, "new_task"));
  ASSERT_TRUE(test::click_like(desk, *win, mirror, "newtask-name"));
  ASSERT_TRUE(type("改写"));
  ASSERT_TRUE(test::click_like(desk, *win, mirror, "newtask-prompt"));
  ASSERT_TRUE(type("改写成一句话：{content}"));
  shot("smoke_new_task_dialog.png");
  // The mirror's button is enabled by the name typed in the program.
  mirror.app.new_task.name = "改写";
  ASSERT_TRUE(test::click_like(desk, *win, mirror, "保存并执行"));

  ASSERT_TRUE(server.wait_for_requests(1, LONG_WAIT)) << "the new task ran on the entry";
  EXPECT_NE(server.requests()[0].body.find("改写成一句话：一段要改写的文字"), std::string::npos)
      << server.requests()[0].body;
  ASSERT_TRUE(saved_tasks_are(data.path(), [](const nlohmann::json& t) {
    return !t.empty() && t.back()["name"] == "改写" && t.back()["prompt"] == "改写成一句话：{content}";
  })) << read_all(data.path() / "config.json");
}
