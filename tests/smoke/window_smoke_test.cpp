// The real program's window on a desktop with openbox: the quick popup after a copy
// runs a task against the loopback model server and pastes the result into the
// application the user works in; the title bar drags and maximizes the window, its
// geometry read back from the X server.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <iostream>

#include "base/fs.h"
#include "config/config.h"
#include "platform/support/child_process.h"
#include "platform/support/x11_clients.h"
#include "smoke/desktop_session.h"
#include "smoke/settings_file.h"
#include "smoke/smoke_fixture.h"
#include "support/mock_model_server.h"
#include "support/temp_dir.h"

using namespace vorrel;
using namespace vorrel::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Sizes of the window's own layout, in pixels at a scale of 1 (Xvfb has no other).
constexpr int TITLE_BAR_H = 44, BUTTON_W = 40;
constexpr int POPUP_W = 360, POPUP_H = 420;

struct WindowSmoke : SmokeFixture<false> {
  std::unique_ptr<ChildProcess> vorrel;

  void TearDown() override {
    if (vorrel) vorrel->stop();
    SmokeFixture::TearDown();
  }

  // The window once it is mapped and its first frame is on the screen (the close
  // button drawn), so that clicks meet the buttons where they are drawn.
  std::optional<WindowInfo> mapped() {
    auto w = window_when([](const WindowInfo&) { return true; });
    if (!w || !drawn(w->x + w->width - BUTTON_W, w->y, BUTTON_W, TITLE_BAR_H)) return std::nullopt;
    return desk.find_window("Vorrel");
  }
  // Whether the screen rectangle shows something drawn (a resize shows the old frame
  // until the next one is drawn at the new size).
  bool drawn(int x, int y, int width, int height) {
    return wait_until([&] { return desk.capture(x, y, width, height).count_differing(0, 0, width, height, 30) > 20; },
                      LONG_WAIT);
  }
  void shot(const std::string& name) {
    if (auto w = desk.find_window("Vorrel"); w && w->mapped)
      save_png(desk.capture(w->x, w->y, w->width, w->height), fs::path(VORREL_SHOT_DIR) / name);
  }
};

bool pointer_to(int x, int y) { return xdotool({"mousemove", "--sync", std::to_string(x), std::to_string(y)}); }

}  // namespace

TEST_F(WindowSmoke, TitleBarDragsTheWindow) {
  write_settings(data.path(), [](Config&) {});
  vorrel = start_program(VORREL_BINARY);
  auto start = mapped();
  ASSERT_TRUE(start);
  // A point of the free space between the name and the buttons.
  const int grab_x = start->x + 200, grab_y = start->y + TITLE_BAR_H / 2;

  // Drag by (150, 80) in small steps; the window follows the pointer.
  ASSERT_TRUE(pointer_to(grab_x, grab_y));
  ASSERT_TRUE(xdotool({"mousedown", "1"}));
  const int steps = 10, dx = 15, dy = 8;
  for (int i = 1; i <= steps; ++i) ASSERT_TRUE(pointer_to(grab_x + i * dx, grab_y + i * dy));
  // The drag follows the pointer to the end of its path while the button is held.
  auto moved =
      window_when([&](const WindowInfo& w) { return w.x == start->x + steps * dx && w.y == start->y + steps * dy; });
  ASSERT_TRUE(xdotool({"mouseup", "1"}));
  shot("smoke_dragged.png");
  ASSERT_TRUE(moved) << "the window moved with the pointer; now at " << desk.find_window("Vorrel")->x << ","
                     << desk.find_window("Vorrel")->y << " from " << start->x << "," << start->y;
  EXPECT_EQ(moved->width, start->width);
  EXPECT_EQ(moved->height, start->height);
  // Moving after the release moves nothing.
  ASSERT_TRUE(pointer_to(grab_x + 400, grab_y + 300));
  EXPECT_EQ(desk.find_window("Vorrel")->x, moved->x);
}

// The program is held up (stopped) while the button goes down and the pointer moves
// on: its first frame after that sees the press and the moves at once, and the window
// must still keep the spot that was grabbed under the pointer.
TEST_F(WindowSmoke, ADragWhoseFirstMovesCameBeforeItsFrameKeepsTheGrabbedSpot) {
  write_settings(data.path(), [](Config&) {});
  vorrel = start_program(VORREL_BINARY);
  auto start = mapped();
  ASSERT_TRUE(start);
  // The pointer's arrival, the press and the moves wait in the queue in their order.
  // The moves stay inside the title bar: the frame that sees the press finds the
  // pointer already there.
  const int grab_x = start->x + 200, grab_y = start->y + TITLE_BAR_H / 2 - 6;
  ASSERT_EQ(kill(vorrel->pid(), SIGSTOP), 0);
  bool input_sent = pointer_to(grab_x, grab_y) && xdotool({"mousedown", "1"});
  for (int i = 1; i <= 3 && input_sent; ++i) input_sent = pointer_to(grab_x + i * 15, grab_y + i * 4);
  ASSERT_EQ(kill(vorrel->pid(), SIGCONT), 0);
  ASSERT_TRUE(input_sent);
  auto moved = window_when([&](const WindowInfo& w) { return w.x == start->x + 45 && w.y == start->y + 12; });
  // And on from there, with the program running.
  ASSERT_TRUE(pointer_to(grab_x + 100, grab_y + 60));
  auto further = window_when([&](const WindowInfo& w) { return w.x == start->x + 100 && w.y == start->y + 60; });
  ASSERT_TRUE(xdotool({"mouseup", "1"}));
  auto now = desk.find_window("Vorrel");
  ASSERT_TRUE(now);
  EXPECT_TRUE(moved) << "the grabbed spot stayed under the pointer; the window is at " << now->x - start->x << ","
                     << now->y - start->y << " from where it was";
  EXPECT_TRUE(further) << "the window follows on; now at " << now->x - start->x << "," << now->y - start->y;
}

TEST_F(WindowSmoke, MaximizeFillsTheWorkAreaAndRestores) {
  write_settings(data.path(), [](Config&) {});
  vorrel = start_program(VORREL_BINARY);
  auto start = mapped();
  ASSERT_TRUE(start);
  // openbox without panels: the work area is the whole 1920 x 1080 screen.
  const int max_x = start->x + start->width - BUTTON_W - BUTTON_W / 2, max_y = start->y + TITLE_BAR_H / 2;
  ASSERT_TRUE(pointer_to(max_x, max_y));
  ASSERT_TRUE(xdotool({"click", "1"}));
  auto full = window_when([](const WindowInfo& w) { return w.width == 1920 && w.height == 1080; });
  ASSERT_TRUE(full) << "maximized to the work area";
  EXPECT_TRUE(drawn(1920 - BUTTON_W, 0, BUTTON_W, TITLE_BAR_H)) << "the close button at the new right edge";
  shot("smoke_maximized.png");
  EXPECT_EQ(full->x, 0);
  EXPECT_EQ(full->y, 0);

  // The same button, now at the screen's right edge, gives the old rectangle back.
  ASSERT_TRUE(pointer_to(1920 - BUTTON_W - BUTTON_W / 2, TITLE_BAR_H / 2));
  ASSERT_TRUE(xdotool({"click", "1"}));
  auto back = window_when([&](const WindowInfo& w) { return w.width == start->width && w.height == start->height; });
  ASSERT_TRUE(back) << "restored";
  EXPECT_EQ(back->x, start->x);
  EXPECT_EQ(back->y, start->y);
}

TEST_F(WindowSmoke, QuickPopupRunsATaskAndPastesTheResultIntoTheFocusedClient) {
  MockModelServer server;
  const std::string result = "译文：Hello, clipboard";
  server.set_fallback(ScriptedResponse::openai_text(result));
  write_settings(data.path(), [&](Config& c) {
    ModelConfig m;
    m.name = "mock";
    m.protocol = ApiProtocol::Openai;
    m.base_url = server.base_url();
    m.api_key = "sk-smoke";
    m.model = "mock-model";
    c.models = {m};
    AiTask t;
    t.name = "翻译成英文";
    t.prompt = "翻译：{content}";
    c.tasks = {t};
    c.auto_rules.clear();
    c.quick_timeout = 0;  // the popup opens right after a copy
    c.quick_auto_paste = true;
  });

  vorrel = start_program(VORREL_BINARY);
  auto win = mapped();
  ASSERT_TRUE(win);
  // The application the user works in, with the keyboard focus.
  KeyRecorder editor;
  ASSERT_TRUE(editor.ready());
  ASSERT_TRUE(wait_until([&] { return desk.focus_window() == editor.window(); }, LONG_WAIT));
  // The window hides on its close button, so the popup is what shows next.
  ASSERT_TRUE(pointer_to(win->x + win->width - BUTTON_W / 2, win->y + TITLE_BAR_H / 2));
  ASSERT_TRUE(xdotool({"click", "1"}));
  ASSERT_TRUE(wait_until([&] { return !desk.find_window("Vorrel")->mapped; }, LONG_WAIT));
  ASSERT_TRUE(wait_until([&] { return desk.focus_window() == editor.window(); }, LONG_WAIT));

  // Copy a text in another program with the pointer over there: the popup opens at it.
  const int cursor_x = 700, cursor_y = 300;
  ASSERT_TRUE(pointer_to(cursor_x, cursor_y));
  const std::string copied = "你好，剪贴板";
  ChildProcess xclip({"xclip", "-quiet", "-selection", "clipboard", "-i"}, copied);
  auto popup = window_when([](const WindowInfo& w) { return w.width == POPUP_W; });
  ASSERT_TRUE(popup) << "the popup opened";
  EXPECT_EQ(popup->x, cursor_x);
  EXPECT_EQ(popup->y, cursor_y);
  EXPECT_EQ(popup->height, POPUP_H);
  EXPECT_EQ(desk.focus_window(), editor.window()) << "the popup takes no focus";
  EXPECT_TRUE(drawn(popup->x, popup->y + POPUP_H - 40, POPUP_W, 40)) << "the bottom bar at the popup's size";
  shot("smoke_quick_popup.png");

  // The one task is the first row under the entry's summary.
  ASSERT_TRUE(pointer_to(popup->x + POPUP_W / 2, popup->y + 36 + 52));
  ASSERT_TRUE(xdotool({"click", "1"}));
  ASSERT_TRUE(server.wait_for_requests(1, LONG_WAIT)) << "the task ran against the model server";
  EXPECT_NE(server.requests()[0].body.find("翻译：" + copied), std::string::npos);
  ASSERT_TRUE(wait_until([&] { return !desk.find_window("Vorrel")->mapped; }, LONG_WAIT)) << "the popup hides";

  // The result is on the clipboard and Ctrl+V went to the focused client.
  ASSERT_TRUE(wait_until([&] { return xclip_get("UTF8_STRING") == result; }, LONG_WAIT));
  ASSERT_TRUE(wait_until(
      [&] {
        for (const std::string& line : editor.lines())
          if (line.starts_with("press v ") && (std::stoul(line.substr(8)) & 4) != 0) return true;
        return false;
      },
      LONG_WAIT))
      << "Ctrl+V reached the focused client";
  EXPECT_EQ(desk.focus_window(), editor.window());
}
