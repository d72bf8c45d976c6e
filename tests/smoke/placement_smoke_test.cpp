// The real program's window on a desktop with openbox, shown and placed again and
// again: at start with a zoom, back from the quick popup, by the hotkey after the
// detail panel widened it. And, with another application holding the focus, the
// navigation keys the program swallows and a file list it pastes there as text.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "base/fs.h"
#include "config/config.h"
#include "db/db.h"
#include "platform/support/child_process.h"
#include "platform/support/x11_clients.h"
#include "smoke/desktop_session.h"
#include "smoke/settings_file.h"
#include "smoke/smoke_fixture.h"
#include "support/temp_dir.h"

using namespace vorrel;
using namespace vorrel::test;
namespace fs = std::filesystem;

namespace {

// Sizes in pixels at a scale of 1 (Xvfb has no other); openbox without panels gives a
// work area of the whole 1920 x 1080 screen.
constexpr int SCREEN_W = 1920, SCREEN_H = 1080;
constexpr int TITLE_BAR_H = 44, BUTTON_W = 40;
constexpr int WINDOW_W = 612, WINDOW_H = 780;
constexpr int POPUP_W = 360;

bool pointer_to(int x, int y) { return xdotool({"mousemove", "--sync", std::to_string(x), std::to_string(y)}); }
bool click_at(int x, int y) { return pointer_to(x, y) && xdotool({"click", "1"}); }

size_t count(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

struct PlacementSmoke : SmokeFixture<false> {
  std::unique_ptr<ChildProcess> vorrel;

  void TearDown() override {
    if (vorrel) vorrel->stop();
    xdotool({"keyup", "shift", "ctrl", "alt"});
    SmokeFixture::TearDown();
  }
  bool log_has(const std::string& line) { return read_all(data.path() / "debug.log").find(line) != std::string::npos; }
  // The window once it is mapped with its first frame on the screen (the close button
  // drawn at its right end), so that clicks meet the buttons where they are drawn.
  std::optional<WindowInfo> drawn_window(std::function<bool(const WindowInfo&)> cond) {
    auto w = window_when(cond);
    if (!w) return std::nullopt;
    const bool drawn = wait_until(
        [&] {
          return desk.capture(w->x + w->width - BUTTON_W, w->y, BUTTON_W, TITLE_BAR_H)
                     .count_differing(0, 0, BUTTON_W, TITLE_BAR_H, 30) > 20;
        },
        LONG_WAIT);
    return drawn ? desk.find_window("Vorrel") : std::nullopt;
  }
  bool hidden() {
    return wait_until(
        [&] {
          auto w = desk.find_window("Vorrel");
          return w && !w->mapped;
        },
        LONG_WAIT);
  }
  std::string where() {
    auto w = desk.find_window("Vorrel");
    if (!w) return "no window";
    return std::to_string(w->x) + "," + std::to_string(w->y) + " " + std::to_string(w->width) + "x" +
           std::to_string(w->height) + (w->mapped ? "" : " hidden");
  }
  void shot(const std::string& name) {
    if (auto w = desk.find_window("Vorrel"); w && w->mapped)
      save_png(desk.capture(w->x, w->y, w->width, w->height), fs::path(VORREL_SHOT_DIR) / name);
  }
};

}  // namespace

// 612 x 780 points at the zoom, centred; a window the zoom makes taller than the screen
// (918 x 1170 at 150 %) is cut to it, its bottom bar on the screen.
struct ZoomedStart {
  float zoom;
  int width, height;
  const char* shot;
};
class ZoomedPlacement : public PlacementSmoke, public ::testing::WithParamInterface<ZoomedStart> {};

TEST_P(ZoomedPlacement, AZoomedWindowStartsCentredInsideTheScreen) {
  const ZoomedStart z = GetParam();
  write_settings(data.path(), [&](Config& c) { c.ui_scale = z.zoom; });
  vorrel = start_program(VORREL_BINARY);
  auto w = drawn_window([](const WindowInfo&) { return true; });
  ASSERT_TRUE(w) << "the window is shown at start";
  shot(z.shot);
  EXPECT_EQ(w->width, z.width);
  EXPECT_EQ(w->height, z.height);
  EXPECT_EQ(w->x, (SCREEN_W - z.width) / 2) << where();
  EXPECT_EQ(w->y, (SCREEN_H - z.height) / 2) << where();
  EXPECT_TRUE(wait_until(
      [&] {
        return desk.capture(w->x, w->y + w->height - 40, w->width / 2, 40).count_differing(0, 0, w->width / 2, 40, 30) >
               20;
      },
      LONG_WAIT))
      << "the bottom bar is drawn on the screen";
}

INSTANTIATE_TEST_SUITE_P(Zoom, ZoomedPlacement,
                         ::testing::Values(ZoomedStart{1.25f, 765, 975, "smoke_zoomed_start.png"},
                                           ZoomedStart{1.5f, 918, SCREEN_H, "smoke_zoomed_150_start.png"}),
                         [](const auto& test) { return test.param.zoom < 1.4f ? "Zoom125" : "Zoom150"; });

TEST_F(PlacementSmoke, ExpandingTheQuickPopupGivesTheHistoryWindowBackEveryTime) {
  write_settings(data.path(), [](Config& c) {
    c.tasks.resize(1);
    c.tasks[0].name = "总结";
    c.auto_rules.clear();
    c.quick_timeout = 0;  // the popup opens right after a copy
  });
  vorrel = start_program(VORREL_BINARY);
  auto start = drawn_window([](const WindowInfo&) { return true; });
  ASSERT_TRUE(start);
  ASSERT_TRUE(click_at(start->x + start->width - BUTTON_W / 2, start->y + TITLE_BAR_H / 2));
  ASSERT_TRUE(hidden()) << "the close button hides the window";

  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE("round " + std::to_string(i));
    // Copy with the pointer elsewhere: the window is shown there and the popup takes it.
    const int cx = 600 + 40 * i, cy = 200 + 20 * i;
    ASSERT_TRUE(pointer_to(cx, cy));
    ChildProcess xclip({"xclip", "-quiet", "-selection", "clipboard", "-i"}, "第 " + std::to_string(i) + " 段文字");
    auto popup = window_when([](const WindowInfo& w) { return w.width == POPUP_W; });
    ASSERT_TRUE(popup) << "the popup opened; the window is " << where();
    ASSERT_TRUE(wait_until(
        [&] { return desk.capture(popup->x, popup->y, POPUP_W, 36).count_differing(0, 0, POPUP_W, 36, 30) > 20; },
        LONG_WAIT));
    // The expand button is the last one of the popup's title bar.
    ASSERT_TRUE(click_at(popup->x + POPUP_W - BUTTON_W / 2, popup->y + 18));
    auto back = window_when([](const WindowInfo& w) { return w.width == WINDOW_W; });
    ASSERT_TRUE(back) << "the history window came back; it is " << where();
    EXPECT_EQ(back->x, cx) << "the history window is where its show put it, not " << where();
    EXPECT_EQ(back->y, cy) << where();
    EXPECT_EQ(back->height, WINDOW_H);
    // The click that expanded it did not hide it: it is still shown when drawn.
    auto drawn = drawn_window([](const WindowInfo& w) { return w.width == WINDOW_W; });
    ASSERT_TRUE(drawn) << "the expanded window is shown; it is " << where();
    if (i == 0) shot("smoke_expanded.png");
    ASSERT_TRUE(click_at(drawn->x + drawn->width - BUTTON_W / 2, drawn->y + TITLE_BAR_H / 2));
    ASSERT_TRUE(hidden());
  }
}

TEST_F(PlacementSmoke, TheHotkeyShowsTheWidenedWindowAtTheCursor) {
  write_settings(data.path(), [](Config& c) { c.kb_nav = false; });
  vorrel = start_program(VORREL_BINARY);
  auto start = drawn_window([](const WindowInfo&) { return true; });
  ASSERT_TRUE(start);
  ASSERT_TRUE(wait_until([&] { return log_has("hotkey registered: Ctrl+Shift+V"); }, LONG_WAIT));
  // The detail-panel button, third from the right, widens the window.
  ASSERT_TRUE(click_at(start->x + start->width - 3 * BUTTON_W + BUTTON_W / 2, start->y + TITLE_BAR_H / 2));
  const int wide = 2 * WINDOW_W - 12;
  auto widened = drawn_window([&](const WindowInfo& w) { return w.width == wide; });
  ASSERT_TRUE(widened) << "the detail panel widened the window; it is " << where();

  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE("round " + std::to_string(i));
    ASSERT_TRUE(xdotool({"key", "ctrl+shift+v"}));
    ASSERT_TRUE(hidden()) << "the hotkey hides the window";
    const int cx = 100 + 150 * i, cy = 50 + 40 * i;
    ASSERT_TRUE(pointer_to(cx, cy));
    ASSERT_TRUE(xdotool({"key", "ctrl+shift+v"}));
    auto shown = drawn_window([](const WindowInfo&) { return true; });
    ASSERT_TRUE(shown) << "the hotkey shows the window";
    EXPECT_EQ(shown->width, wide);
    EXPECT_EQ(shown->x, std::min(cx, SCREEN_W - wide)) << "at the cursor, inside the screen; it is " << where();
    EXPECT_EQ(shown->y, cy) << where();
  }
}

TEST_F(PlacementSmoke, SwallowedKeysLoseTheirReleasesAndAFileListPastesAsText) {
  write_settings(data.path(), [](Config& c) {
    c.kb_nav = true;
    c.no_activate = true;
  });
  const std::string files = "/tmp/报告 一.pdf\n/tmp/notes.txt";
  {
    auto db = open_db(data.path() / "history.db");
    ASSERT_TRUE(db) << db.error().full_text();
    ClipItem item;
    item.kind = ItemKind::Files;
    item.content = files;
    item.hash = files;
    ASSERT_TRUE(db->insert_item(item));
  }
  KeyRecorder rec;
  ASSERT_TRUE(rec.ready()) << "the key recorder never had the focus";
  vorrel = start_program(VORREL_BINARY);
  ASSERT_TRUE(window_when([](const WindowInfo&) { return true; }));
  ASSERT_TRUE(wait_until([&] { return log_has("kb_nav hook installed") && log_has("hotkey registered: Ctrl+Shift+V"); },
                         LONG_WAIT));
  ASSERT_TRUE(xdotool({"key", "ctrl+shift+v"}));
  ASSERT_TRUE(hidden());

  // Shown by the hotkey with navigation: Down, Up and Down again are swallowed, their
  // releases too, every time; the end mark "x" reaches the application whole.
  ASSERT_TRUE(xdotool({"key", "--delay", "0", "ctrl+shift+v", "Down", "Up", "Down", "Down", "Up", "x"}));
  ASSERT_TRUE(wait_until([&] { return count(rec.lines(), "release x 0") == 1; }, LONG_WAIT))
      << testing::PrintToString(rec.lines());
  std::vector<std::string> lines = rec.lines();
  EXPECT_EQ(count(lines, "press Down 0") + count(lines, "press Up 0"), 0u) << testing::PrintToString(lines);
  EXPECT_EQ(count(lines, "release Down 0") + count(lines, "release Up 0"), 0u)
      << "the release of a swallowed key reached the application: " << testing::PrintToString(lines);
  EXPECT_EQ(count(lines, "press x 0"), 1u);

  // Enter pastes the file list: a text field there gets the paths, one a line.
  ASSERT_TRUE(xdotool({"key", "Return"}));
  ASSERT_TRUE(hidden());
  ASSERT_TRUE(wait_until([&] { return count(rec.lines(), "press v 4") == 1; }, LONG_WAIT))
      << "Ctrl+V reached the application: " << testing::PrintToString(rec.lines());
  EXPECT_EQ(count(rec.lines(), "release Return 0"), 0u) << testing::PrintToString(rec.lines());
  EXPECT_TRUE(xclip_get("text/uri-list").value_or("").starts_with("file:///tmp/")) << "still a file list";
  EXPECT_EQ(xclip_get("UTF8_STRING"), files);
  EXPECT_EQ(xclip_get("text/plain"), files);
}

// Screenshots for people to look at (the build folder keeps them): a card's task menu,
// the title bar's run menu, a hover panel and a tooltip in the default window, in both
// themes, at 100 % and 125 %. Every one opens at the window's right edge, where they
// used to run off it.
TEST_F(PlacementSmoke, MenusPanelsAndTooltipsAtTheRightEdgeInBothThemesAndZooms) {
  for (bool dark : {true, false}) {
    for (float zoom : {1.0f, 1.25f}) {
      const std::string tag = std::string(dark ? "dark" : "light") + (zoom == 1.0f ? "_100" : "_125");
      SCOPED_TRACE(tag);
      write_settings(data.path(), [&](Config& c) {
        c.dark_theme = dark;
        c.ui_scale = zoom;
        c.tasks.clear();
        for (const char* name : {"把这段文字翻译成英文", "总结成三条要点并列出待办", "解释这段代码做了什么"}) {
          AiTask t;
          t.name = name;
          t.prompt = "{content}";
          c.tasks.push_back(t);
        }
        c.tasks[1].color = TaskColor::Green;
        c.tasks[2].executor = Executor::Claude;
        c.auto_rules.clear();
      });
      {
        auto db = open_db(data.path() / "history.db");
        ASSERT_TRUE(db);
        ClipItem item;
        item.kind = ItemKind::Text;
        item.content = "会议纪要：下周一上午十点讨论发布计划";
        item.hash = item.content;
        ASSERT_TRUE(db->insert_item(item));
        auto id = db->find_id_by_hash(item.hash);
        ASSERT_TRUE(id);
        ASSERT_TRUE(db->set_ai_result(*id, "Meeting notes: the release plan is discussed next Monday at ten. 要点一……",
                                      std::nullopt));
      }
      vorrel = start_program(VORREL_BINARY);
      auto w = drawn_window([](const WindowInfo&) { return true; });
      ASSERT_TRUE(w);
      const auto at = [&](float x, float y) {
        return std::pair<int, int>{w->x + static_cast<int>(x * zoom), w->y + static_cast<int>(y * zoom)};
      };
      auto settle = [&] {
        // Looks at the screen that agree ten times in a row: the frames the input
        // asked for are drawn (a menu shows from the second of them).
        Screenshot before = desk.capture(w->x, w->y, w->width, w->height);
        int same = 0;
        return wait_until(
            [&] {
              Screenshot now = desk.capture(w->x, w->y, w->width, w->height);
              same = now.rgb == before.rgb ? same + 1 : 0;
              before = std::move(now);
              return same >= 10;
            },
            LONG_WAIT);
      };
      // The first card: a result button, the AI button and the detail button at the
      // right edge (points: 488, 522 and 564 from the left; the card's middle at 77).
      auto [dx, dy] = at(590, 77);
      ASSERT_TRUE(pointer_to(dx - 20, dy));
      ASSERT_TRUE(pointer_to(dx, dy));
      settle();
      shot("shot_tooltip_" + tag + ".png");
      auto [rx, ry] = at(505, 77);
      ASSERT_TRUE(pointer_to(rx, ry));
      settle();
      shot("shot_hover_panel_" + tag + ".png");
      auto [ax, ay] = at(543, 77);
      ASSERT_TRUE(click_at(ax, ay));
      settle();
      shot("shot_task_menu_" + tag + ".png");
      // A click elsewhere closes it; the run button opens its menu for the clipboard.
      auto [nx, ny] = at(30, 22);
      ASSERT_TRUE(click_at(nx, ny));
      ChildProcess xclip({"xclip", "-quiet", "-selection", "clipboard", "-i"}, "Clipboard text for the run menu");
      auto [tx, ty] = at(612 - 160 + 20, 22);
      ASSERT_TRUE(click_at(tx, ty));
      settle();
      shot("shot_run_menu_" + tag + ".png");
      auto still = desk.find_window("Vorrel");
      ASSERT_TRUE(still && still->mapped);
      EXPECT_EQ(still->width, static_cast<int>(std::lround(612 * zoom)));
      vorrel->stop();
      vorrel.reset();
      for (const char* f : {"history.db", "history.db-wal", "history.db-shm"}) fs::remove(data.path() / f);
    }
  }
}
