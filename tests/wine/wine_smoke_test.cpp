// The real vorrel.exe under Wine on a private desktop with openbox, black box as a
// user meets it: a text copied by an X program is stored in history.db, Ctrl+Shift+V
// pressed in a Windows program shows the window with the list, a second start brings
// the first one's window up and ends, a task chosen in an entry's task menu reaches
// the loopback model and its result lands on the entry, the settings window saves a
// provider typed in by hand with its key protected, and the tray's "退出" ends the
// program with nothing of it left running. Controls are clicked where the same
// frame, laid out headless, puts them (tests/smoke). Pictures of each window in both
// themes, at the first start's width and a wide one, go to the build folder.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/fs.h"
#include "config/config.h"
#include "platform/support/child_process.h"
#include "platform/support/x11_clients.h"
#include "smoke/settings_drive.h"
#include "smoke/settings_file.h"
#include "support/mock_model_server.h"
#include "wine/wine_session.h"

using namespace vorrel;
using namespace vorrel::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// One column of the entries table of the newest entry; none before there is one.
std::optional<std::string> newest(const fs::path& data, const std::string& column) {
  sqlite3* db = nullptr;
  std::optional<std::string> out;
  if (sqlite3_open_v2((data / "history.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 1000);
    sqlite3_stmt* st = nullptr;
    const std::string sql = "SELECT " + column + " FROM items ORDER BY id DESC LIMIT 1";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
      const auto* text = sqlite3_column_text(st, 0);
      out = text ? reinterpret_cast<const char*>(text) : "";
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

// Whether one of the processes has `part` in its command line.
bool named(const std::vector<WineProcess>& ps, const std::string& part) {
  return std::any_of(ps.begin(), ps.end(),
                     [&](const WineProcess& p) { return p.command.find(part) != std::string::npos; });
}

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
};

std::optional<Geometry> geometry_of(uint64_t window) {
  auto out = run_output({"xdotool", "getwindowgeometry", "--shell", std::to_string(window)});
  if (!out) return std::nullopt;
  Geometry g;
  auto field = [&](const std::string& key) {
    const size_t at = out->find(key + "=");
    return at == std::string::npos ? -1 : std::atoi(out->c_str() + at + key.size() + 1);
  };
  g.x = field("X");
  g.y = field("Y");
  g.width = field("WIDTH");
  g.height = field("HEIGHT");
  if (g.width <= 0 || g.height <= 0) return std::nullopt;
  return g;
}

// The mapped top-level X windows now.
std::vector<uint64_t> mapped_windows() {
  std::vector<uint64_t> out;
  auto list = run_output({"xdotool", "search", "--onlyvisible", "--name", ""});
  if (!list) return out;
  size_t at = 0;
  while (at < list->size()) {
    const size_t nl = list->find('\n', at);
    const std::string line = list->substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    if (!line.empty()) out.push_back(std::stoull(line));
    at = nl == std::string::npos ? list->size() : nl + 1;
  }
  std::sort(out.begin(), out.end());
  return out;
}

struct WineDrive : SettingsDrive {
  static inline WineSession* wine = nullptr;

  static bool built() { return fs::is_regular_file(VORREL_WIN64_PROGRAM); }
  static void start_wine() {
    delete wine;
    wine = new WineSession(VORREL_WITH_WINE);
  }
  static void SetUpTestSuite() {
    if (!built()) return;
    SettingsDrive::SetUpTestSuite();
    if (session->ready()) start_wine();
  }
  static void TearDownTestSuite() {
    delete wine;
    wine = nullptr;
    if (session) SettingsDrive::TearDownTestSuite();
  }

  void SetUp() override {
    if (!built())
      GTEST_SKIP() << "no win64 build: " << VORREL_WIN64_PROGRAM
                   << " is missing (scripts/setup-win64, then cmake --preset win64 && cmake --build --preset win64)";
    SettingsDrive::SetUp();
    // A test that ended the session leaves the next one a new one.
    if (!wine || !wine->ready()) start_wine();
    ASSERT_TRUE(wine->ready()) << wine->error();
    // The program's data folder as a Windows path.
    setenv("VORREL_DATA_DIR", windows_path(data.path()).c_str(), 1);
  }

  // The program on config.json written by `settings`, its window mapped at the first
  // start's size with the title bar drawn.
  ::testing::AssertionResult start(const std::function<void(Config&)>& settings) {
    write_settings(data.path(), settings);
    vorrel = start_program(VORREL_BINARY);
    auto w = window_when([](const WindowInfo& i) { return i.width == WIN_W && i.height == WIN_H; });
    if (!w) return ::testing::AssertionFailure() << "no window of " << WIN_W << " x " << WIN_H;
    win = *w;
    if (!wait_until([&] { return screen().count_differing(0, 0, win.width, 44) > 20; }, LONG_WAIT))
      return ::testing::AssertionFailure() << "nothing drawn in the title bar";
    return ::testing::AssertionSuccess();
  }
  // The window hidden by its title bar's close button (the rightmost, 40 points wide).
  ::testing::AssertionResult hide_by_close_button() {
    if (!click_window(desk, win, {static_cast<float>(win.width) - 20, 22}))
      return ::testing::AssertionFailure() << "the close button could not be clicked";
    if (!wait_until([&] { return !desk.find_window("Vorrel")->mapped; }, LONG_WAIT))
      return ::testing::AssertionFailure() << "the window stayed";
    return ::testing::AssertionSuccess();
  }
  // Whether the first entry's card (66 points under the 44-point title bar) shows text
  // in the bright text colour.
  bool first_row_drawn(int bright = 140) {
    return wait_until([&] { return screen().count_differing(14, 44, 14 + 260, 44 + 66, bright) > 100; }, LONG_WAIT);
  }
  void save_shot(const std::string& name) {
    if (auto w = desk.find_window("Vorrel"); w && w->mapped)
      save_png(desk.capture(w->x, w->y, w->width, w->height), fs::path(VORREL_SHOT_DIR) / name);
  }
};

}  // namespace

TEST_F(WineDrive, ACopyIsStoredAndTheHotkeyAndASecondStartShowTheList) {
  ASSERT_TRUE(start([](Config&) {}));
  const std::string text = "你好，Wine 下的剪贴板 龘";
  {
    ChildProcess xclip({"xclip", "-quiet", "-selection", "clipboard", "-i"}, text);
    ASSERT_TRUE(wait_until([&] { return newest(data.path(), "content") == text; }, LONG_WAIT))
        << "the copy is an entry of history.db";
  }
  ASSERT_TRUE(first_row_drawn()) << "the entry is drawn in its row";
  save_shot("wine_history.png");

  // Ctrl+Shift+V pressed while a Windows program has the keyboard (Wine sees keys only
  // then) shows the hidden window with the list; ↓ and Enter, still typed into that
  // program, paste the entry there.
  ASSERT_TRUE(hide_by_close_button());
  ChildProcess notepad({VORREL_WITH_WINE, "--exe", "notepad"});
  std::optional<WindowInfo> editor;
  ASSERT_TRUE(wait_until(
      [&] {
        editor = desk.find_window("Untitled - Notepad");
        return editor && editor->mapped;
      },
      LONG_WAIT))
      << "Notepad did not show";
  // A click in its text, as a user's: Wine activates a window it is clicked in.
  ASSERT_TRUE(move_pointer_to(editor->x + editor->width / 2, editor->y + editor->height / 2));
  ASSERT_TRUE(xdotool({"click", "1"}));
  ASSERT_TRUE(xdotool({"type", "["}));
  ASSERT_TRUE(xdotool({"key", "--clearmodifiers", "ctrl+shift+v"}));
  auto shown = window_when([](const WindowInfo&) { return true; });
  ASSERT_TRUE(shown) << "the hotkey shows the window";
  win = *shown;
  ASSERT_TRUE(first_row_drawn()) << "the shown window lists the entry (see wine_hotkey.png)";
  save_shot("wine_hotkey.png");
  const Screenshot unselected = screen();
  ASSERT_TRUE(xdotool({"key", "Down"}));
  ASSERT_TRUE(wait_until([&] { return pixels_changed(screen(), unselected) > 100; }, LONG_WAIT))
      << "↓ selects the first entry";
  save_shot("wine_hotkey_selected.png");
  // Notepad's status bar tells where its caret is: it moves with the paste.
  auto caret = [&] { return desk.capture(editor->x, editor->y + editor->height - 22, 200, 22); };
  const Screenshot before_paste = caret();
  ASSERT_TRUE(xdotool({"key", "Return"}));
  ASSERT_TRUE(wait_until([&] { return !desk.find_window("Vorrel")->mapped; }, LONG_WAIT)) << "a paste hides the window";
  EXPECT_TRUE(wait_until([&] { return pixels_changed(caret(), before_paste) > 5; }, LONG_WAIT))
      << "the caret did not move";
  // What Notepad holds, copied out of it: the entry after the typed mark.
  std::optional<std::string> pasted;
  EXPECT_TRUE(wait_until(
      [&] {
        if (!xdotool({"key", "ctrl+a", "ctrl+c", "ctrl+End"})) return false;
        pasted = run_output({"xclip", "-o", "-selection", "clipboard"});
        return pasted == "[" + text;
      },
      LONG_WAIT))
      << "Notepad holds: " << pasted.value_or("(nothing)");
  notepad.stop();

  // A second start brings the running one's hidden window up and ends with success.
  auto second = start_program(VORREL_BINARY);
  EXPECT_EQ(second->wait(LONG_WAIT), 0);
  EXPECT_TRUE(window_when([](const WindowInfo&) { return true; })) << "the first one's window is shown again";
  EXPECT_TRUE(named(wine->processes(), "vorrel.exe")) << "the first one still runs";
}

// A task chosen in the entry's task menu sends the entry to the model; the reply is
// the entry's result.
TEST_F(WineDrive, ATaskFromTheTaskMenuReachesTheModelAndItsResultLandsOnTheEntry) {
  MockModelServer server;
  server.set_fallback(ScriptedResponse::openai_text("改写完成：一句话"));
  auto settings = [&](Config& c) {
    ModelConfig m;
    m.name = "mock";
    m.protocol = ApiProtocol::Openai;
    m.base_url = server.base_url();
    m.api_key = "sk-wine";
    m.model = "mock-model";
    c.models = {m};
    c.auto_rules.clear();
    AiTask task;
    task.name = "改写";
    task.prompt = "改写成一句话：{content}";
    c.tasks = {task};
  };
  const Config config = settings_config(settings);
  ASSERT_TRUE(start(settings));
  ChildProcess copy({"xclip", "-quiet", "-selection", "clipboard", "-i"}, "一段要改写的文字");
  ASSERT_TRUE(wait_until([&] { return newest(data.path(), "content") == "一段要改写的文字"; }, LONG_WAIT));

  AppMirror layout(config, {WIN_W, WIN_H});
  const int64_t id = layout.add_text("一段要改写的文字");
  ASSERT_TRUE(open_menu_like(desk, win, layout, "ai", id, id, "改写")) << "the entry's task menu";
  save_shot("wine_task_menu.png");
  ASSERT_TRUE(test::click_like(desk, win, layout, "改写"));
  ASSERT_TRUE(server.wait_for_requests(1, LONG_WAIT)) << "the run reached the model";
  EXPECT_NE(server.requests()[0].body.find("改写成一句话：一段要改写的文字"), std::string::npos)
      << server.requests()[0].body;
  EXPECT_EQ(server.requests()[0].header("Authorization"), "Bearer sk-wine");
  EXPECT_TRUE(wait_until(
      [&] {
        const auto result = newest(data.path(), "ai_result");
        const auto content = newest(data.path(), "content");
        return (result && result->find("改写完成：一句话") != std::string::npos) ||
               (content && content->find("改写完成：一句话") != std::string::npos);
      },
      LONG_WAIT))
      << "the reply is stored on the entry";
  settle();
  save_shot("wine_task_result.png");
}

// A new user's provider typed into the settings window and saved: config.json holds
// its key only protected.
TEST_F(WineDrive, TheSettingsWindowSavesAProviderWithItsKeyProtected) {
  constexpr const char* KEY = "sk-wine-typed-key";
  MockModelServer mock;
  start_fresh();
  ASSERT_TRUE(tap("设置"));
  save_shot("wine_settings.png");
  ASSERT_TRUE(tap("删除该配置"));
  ASSERT_TRUE(tap("add-config"));
  ASSERT_EQ(mirror->app.config.models.size(), 1u);
  ASSERT_TRUE(tap("model-preset", 0));
  ASSERT_TRUE(tap("combo:DeepSeek"));
  const std::string url = mock.base_url() + "/v1";
  type_over("model-base-url", 0, url);
  type_over("model-api-key", 0, KEY);
  mirror->app.config.models[0].base_url = url;
  mirror->app.config.models[0].api_key = KEY;
  save_shot("wine_settings_typed.png");
  ASSERT_TRUE(tap("settings-save"));
  ASSERT_TRUE(wait_until(
      [&] {
        const nlohmann::json j = settings_on_disk(data.path());
        return j.is_object() && j["models"].size() == 1 && j["models"][0].value("base_url", "") == url;
      },
      LONG_WAIT))
      << read_all(data.path() / "config.json");
  const std::string text = read_all(data.path() / "config.json");
  EXPECT_EQ(text.find(KEY), std::string::npos) << "the key is not in the clear: " << text;
  const nlohmann::json saved = settings_on_disk(data.path());
  EXPECT_EQ(saved["models"][0].value("api_key", "").rfind(PROTECTED_KEY_PREFIX, 0), 0u) << text;
  EXPECT_EQ(saved["models"][0].value("name", ""), "配置 1");
}

// The history window with entries, an entry's task menu and the settings window, in
// the dark and the light theme, at the first start's width and maximised; each
// control is where the same frame laid out headless puts it.
TEST_F(WineDrive, TheWindowsInBothThemesAtTheFirstWidthAndMaximised) {
  for (const bool dark : {true, false}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    const std::string theme = dark ? "dark" : "light";
    auto settings = [&](Config& c) {
      c.dark_theme = dark;
      AiTask task;
      task.name = "总结";
      task.prompt = "{content}";
      c.tasks = {task};
    };
    const Config config = settings_config(settings);
    ASSERT_TRUE(start(settings));
    // Texts of their own in each theme: a copy of a stored text is no new entry.
    const std::vector<std::string> texts = {"第一条：会议纪要，下周一上午十点讨论发布计划（" + theme + "）",
                                            "Second entry: https://example.com/a/long/path 以及中文混排 " + theme};
    for (const std::string& t : texts) {
      ChildProcess copy({"xclip", "-quiet", "-selection", "clipboard", "-i"}, t);
      ASSERT_TRUE(wait_until([&] { return newest(data.path(), "content") == t; }, LONG_WAIT));
    }
    AppMirror layout(config, {WIN_W, WIN_H});
    int64_t id = 0;
    if (!dark) {
      // The first round's entries are listed too.
      layout.add_text("第一条：会议纪要，下周一上午十点讨论发布计划（dark）");
      layout.add_text("Second entry: https://example.com/a/long/path 以及中文混排 dark");
    }
    for (const std::string& t : texts) id = layout.add_text(t);
    ASSERT_TRUE(first_row_drawn(dark ? 140 : 60));
    settle();
    save_shot("wine_history_" + theme + "_612.png");
    ASSERT_TRUE(open_menu_like(desk, win, layout, "ai", id, id, "总结"));
    // The pointer on the task's row: the button's hover text would cover the menu.
    const PaintOp* row = layout.hit("总结");
    ASSERT_TRUE(row);
    const ImVec2 on_row = row->rect.center();
    ASSERT_TRUE(move_pointer_to(win.x + static_cast<int>(on_row.x), win.y + static_cast<int>(on_row.y)));
    settle();
    save_shot("wine_task_menu_" + theme + "_612.png");
    // Away from the menu, which closes.
    ASSERT_TRUE(click_window(desk, win, {static_cast<float>(win.width) * 2 / 5, 10}));
    layout.gui.click({static_cast<float>(win.width) * 2 / 5, 10}, layout.body);
    settle();
    ASSERT_TRUE(test::click_like(desk, win, layout, "设置"));
    settle();
    save_shot("wine_settings_" + theme + "_612.png");
    ASSERT_TRUE(test::click_like(desk, win, layout, "关闭"));
    settle();

    // Maximised: the whole work area.
    ASSERT_TRUE(click_window(desk, win, {static_cast<float>(win.width) - 60, 22}));
    auto wide = window_when([](const WindowInfo& i) { return i.width > WIN_W + 200; });
    ASSERT_TRUE(wide) << "the window is maximised";
    win = *wide;
    layout.resize({static_cast<float>(win.width), static_cast<float>(win.height)});
    layout.frames();
    settle();
    save_shot("wine_history_" + theme + "_wide.png");
    ASSERT_TRUE(test::click_like(desk, win, layout, "设置"));
    settle();
    save_shot("wine_settings_" + theme + "_wide.png");
    vorrel->stop();
    vorrel.reset();
  }
}

// "退出" in the tray's menu: the program ends with success, and the session then
// holds nothing it did not hold before the start (no vorrel.exe, no child of it);
// ended, the session leaves no Wine process behind, its wineserver included.
TEST_F(WineDrive, QuitFromTheTrayEndsTheProgramWithNothingLeftRunning) {
  const std::vector<WineProcess> before = wine->processes();
  ASSERT_TRUE(named(before, "keeper")) << "the session's own programs are seen";
  ASSERT_FALSE(named(before, "vorrel.exe"));
  ASSERT_TRUE(start([](Config&) {}));
  ASSERT_TRUE(named(wine->processes(), "vorrel.exe"));
  // Without a system tray on the X side, Wine shows the icons in a small window of its
  // own; a click on the icon opens the menu.
  std::optional<WindowInfo> tray;
  ASSERT_TRUE(wait_until(
      [&] {
        tray = desk.find_window("Wine System Tray");
        return tray && tray->mapped;
      },
      LONG_WAIT));
  const std::vector<uint64_t> with_window = mapped_windows();
  ASSERT_TRUE(move_pointer_to(tray->x + 10, tray->y + tray->height / 2));
  ASSERT_TRUE(xdotool({"click", "1"}));
  // The menu: a window that was not there before; "退出" is its last item.
  std::optional<Geometry> menu;
  ASSERT_TRUE(wait_until(
      [&] {
        for (uint64_t w : mapped_windows()) {
          if (std::binary_search(with_window.begin(), with_window.end(), w)) continue;
          menu = geometry_of(w);
          if (menu && menu->height > 40) return true;
        }
        return false;
      },
      LONG_WAIT))
      << "the tray's menu did not open";
  save_png(desk.capture(std::max(menu->x - 20, 0), std::max(menu->y - 20, 0), menu->width + 40, menu->height + 40),
           fs::path(VORREL_SHOT_DIR) / "wine_tray_menu.png");
  ASSERT_TRUE(move_pointer_to(menu->x + menu->width / 2, menu->y + menu->height - 10));
  ASSERT_TRUE(xdotool({"click", "1"}));
  EXPECT_EQ(vorrel->wait(LONG_WAIT), 0) << "the program ends with success";
  EXPECT_TRUE(wait_until([&] { return wine->processes() == before; }, LONG_WAIT))
      << "the session holds what it held before the start";
  EXPECT_FALSE(named(wine->processes(), "vorrel.exe"));
  ASSERT_TRUE(wine->end()) << "the session ends";
  EXPECT_TRUE(wait_until([&] { return wine->processes().empty(); }, LONG_WAIT))
      << "no Wine process of the prefix is left, the wineserver included";
}
