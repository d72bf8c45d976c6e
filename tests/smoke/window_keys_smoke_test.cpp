// The tasks and rules windows and the install dialog of the real program answered by
// keys: a click opens a window (or a question), the keyboard does the rest. Esc leaves
// a field, then closes the window or takes a question back; Enter answers a delete's
// question with its "删除" and presses the install dialog's "添加". At 100 % and at
// 150 % (the program's zoom setting), in both themes, with screenshots.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <string>
#include <tuple>

#include "app/dialogs/install.h"
#include "gui_tasks_fixture.h"
#include "smoke/port_free.h"
#include "smoke/settings_drive.h"
#include "smoke/settings_file.h"
#include "websrv/checks.h"

using namespace vorrel;
using namespace vorrel::test;

namespace {

constexpr const char* WEB_ORIGIN = "http://localhost:5173";
constexpr const char* KEYS_PACK = R"({
  "name": "键盘包",
  "tasks": [{"name": "键盘任务", "kind": "Text", "prompt": "总结：{content}", "executor": "api", "one_shot": true}]
})";

struct KeysDrive : SettingsDrive, ::testing::WithParamInterface<std::tuple<bool, float>> {
  std::string log() { return read_all(data.path() / "debug.log"); }
  size_t count(const std::string& part) {
    const std::string text = log();
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
  }
  bool logged(const std::string& part) {
    return wait_until([&] { return log().find(part) != std::string::npos; }, LONG_WAIT);
  }
  // The program on `config`, its window at the zoom's size, and the mirror in points.
  // The task-library server's port is fixed, and other runs on this machine may hold it
  // for a while: the program is started again once it is free until its server listens.
  void start_zoomed(const Config& config, float scale) {
    write_settings(data.path(), [&](Config& c) { c = config; });
    for (int attempt = 1;; ++attempt) {
      ASSERT_TRUE(wait_until([] { return port_free(TASK_LIBRARY_PORT); }, LONG_WAIT)) << "the port stays taken";
      const size_t refused = count("任务库服务启动失败");
      vorrel = start_program(VORREL_BINARY);
      ASSERT_TRUE(
          wait_until([&] { return count("任务库服务已监听") > 0 || count("任务库服务启动失败") > refused; }, LONG_WAIT))
          << "the server neither listened nor failed";
      if (count("任务库服务已监听") > 0) break;
      ASSERT_LT(attempt, 10) << "the port was taken at every start";
      vorrel->stop();
      vorrel.reset();
    }
    const int width = static_cast<int>(std::lround(WIN_W * scale));
    auto w = window_when([&](const WindowInfo& i) { return i.width == width && i.height >= WIN_H; });
    ASSERT_TRUE(w) << "no window " << width << " pixels wide";
    win = *w;
    zoom = scale;
    ASSERT_TRUE(wait_until([&] { return screen().count_differing(0, 0, win.width, 44) > 20; }, LONG_WAIT));
    mirror = std::make_unique<AppMirror>(
        config, ImVec2{static_cast<float>(win.width) / zoom, static_cast<float>(win.height) / zoom});
    mirror->app.balance_query_starter = [](BalanceQueryJob) {};
    // A first click on the empty list gives the window the keyboard.
    ASSERT_TRUE(xdotool(
        {"mousemove", "--sync", std::to_string(win.x + win.width / 2), std::to_string(win.y + win.height / 2 + 37)}));
    ASSERT_TRUE(xdotool({"click", "1"}));
    park();
    settle();
  }
  // The program's window has the keyboard, as the window a user types into has.
  void focus() {
    if (auto w = desk.find_window("Vorrel"); w && w->mapped) {
      EXPECT_TRUE(xdotool({"windowfocus", "--sync", std::to_string(w->id)}));
    }
  }
  // `key` pressed in the program and in the mirror.
  void press(const std::string& key, ImGuiKey same) {
    focus();
    hold_keys({key});
    mirror->gui.key(same, mirror->body);
    mirror->frames();
    park();
    settle();
  }
  // Esc until the program's window looks as `after` (a field that has the keyboard
  // takes the first one), at most three times; the mirror alike until `open` is false.
  ::testing::AssertionResult escape_until(const Screenshot& after, const bool& open) {
    for (int i = 0; i < 3 && differing_pixels(screen(), after) >= 2500; ++i) {
      focus();
      hold_keys({"Escape"});
      park();
      settle();
    }
    for (int i = 0; i < 3 && open; ++i) mirror->gui.key(ImGuiKey_Escape, mirror->body);
    mirror->frames();
    if (open) return ::testing::AssertionFailure() << "Esc did not close it in the mirror";
    return looks_as(after);
  }
  // The program's window looks as `before` again, but for a control's hover or focus
  // mark (a question or a window that stayed covers tens of thousands of pixels).
  ::testing::AssertionResult looks_as(const Screenshot& before) {
    size_t last = 0;
    if (wait_until([&] { return (last = differing_pixels(screen(), before)) < 2500; }, LONG_WAIT))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << last << " pixels differ";
  }
  size_t saved_count(const char* list) {
    const nlohmann::json j = settings_on_disk(data.path());
    return j.is_object() && j[list].is_array() ? j[list].size() : 0;
  }
  bool post_pack() {
    httplib::Client client("127.0.0.1", TASK_LIBRARY_PORT);
    auto sent = client.Post("/api/tasks", {{"Origin", WEB_ORIGIN}, {"X-Vorrel", "1"}}, KEYS_PACK, "application/json");
    return sent && sent->status == 202;
  }
};

}  // namespace

TEST_P(KeysDrive, EscClosesAndEnterConfirmsInTheTasksRulesAndInstallWindows) {
  const auto [dark, scale] = GetParam();
  const std::string tag = fmt::format("{}-{}", dark ? "dark" : "light", static_cast<int>(scale * 100));
  Config config = default_config();
  config.dark_theme = dark;
  config.ui_scale = scale;
  config.web_install = true;
  config.autostart = false;
  config.tasks = {task_named("第一个任务"), task_named("第二个任务")};
  config.auto_rules = default_auto_rules();
  ASSERT_NO_FATAL_FAILURE(start_zoomed(config, scale));
  const Screenshot history = screen();
  const size_t rules = config.auto_rules.size();

  // The tasks window: Esc leaves its name field, then closes it.
  ASSERT_TRUE(tap("AI 任务管理"));
  park();
  settle();
  ASSERT_TRUE(mirror->app.history.tasks_open);
  EXPECT_GT(differing_pixels(screen(), history), 1000u) << "the tasks window shows";
  shot("keys-tasks-" + tag + ".png");
  ASSERT_TRUE(escape_until(history, mirror->app.history.tasks_open)) << "Esc closed the tasks window";

  // Its bin asks; Esc takes the question back, Enter deletes.
  ASSERT_TRUE(tap("AI 任务管理"));
  park();
  settle();
  const Screenshot tasks_window = screen();
  ASSERT_TRUE(tap("删除任务"));
  park();
  settle();
  shot("keys-tasks-delete-question-" + tag + ".png");
  press("Escape", ImGuiKey_Escape);
  EXPECT_TRUE(looks_as(tasks_window)) << "Esc took the question back";
  EXPECT_EQ(saved_count("tasks"), 2u);
  ASSERT_TRUE(tap("删除任务"));
  park();
  settle();
  press("Return", ImGuiKey_Enter);
  EXPECT_TRUE(wait_until([&] { return saved_count("tasks") == 1; }, LONG_WAIT)) << "Enter answered 删除";

  // The rules window over it: its bin's question answered by Enter, then Esc closes it
  // and the tasks window shows again.
  park();
  settle();
  const Screenshot tasks_after = screen();
  ASSERT_TRUE(tap("规则"));
  park();
  settle();
  ASSERT_TRUE(mirror->app.rules_open);
  shot("keys-rules-" + tag + ".png");
  ASSERT_TRUE(tap("删除规则"));
  park();
  settle();
  shot("keys-rules-delete-question-" + tag + ".png");
  press("Return", ImGuiKey_Enter);
  EXPECT_TRUE(wait_until([&] { return saved_count("auto_rules") == rules - 1; }, LONG_WAIT)) << "Enter answered 删除";
  ASSERT_TRUE(escape_until(tasks_after, mirror->app.rules_open))
      << "Esc closed the rules window, the tasks window stayed";
  EXPECT_TRUE(mirror->app.history.tasks_open);
  ASSERT_TRUE(escape_until(history, mirror->app.history.tasks_open)) << "Esc closed the tasks window";

  // A page's pack: Esc cancels the install dialog, Enter (once "添加" is armed) adds it.
  ASSERT_TRUE(post_pack());
  ASSERT_TRUE(logged("任务库提交待确认：键盘包"));
  park();
  settle();
  shot("keys-install-" + tag + ".png");
  focus();
  hold_keys({"Escape"});
  ASSERT_TRUE(logged("任务库提交被用户取消：键盘包")) << "Esc closed the install dialog";
  ASSERT_TRUE(post_pack());
  park();
  // Enter presses "添加" only once it is armed: pressed until the pack is added.
  EXPECT_TRUE(wait_until(
      [&] {
        focus();
        hold_keys({"Return"});
        return log().find("任务库添加完成") != std::string::npos;
      },
      LONG_WAIT))
      << "Enter added the pack";
  EXPECT_TRUE(wait_until([&] { return saved_count("tasks") == 2; }, LONG_WAIT));
  shot("keys-installed-" + tag + ".png");
}

INSTANTIATE_TEST_SUITE_P(ThemesAndZooms, KeysDrive,
                         ::testing::Combine(::testing::Bool(), ::testing::Values(1.0f, 1.5f)), [](const auto& test) {
                           return fmt::format("{}{}", std::get<0>(test.param) ? "Dark" : "Light",
                                              static_cast<int>(std::get<1>(test.param) * 100));
                         });
