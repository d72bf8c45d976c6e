// The real program's window on a desktop with openbox: the title bar drags the
// window, its geometry read back from the X server.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "config/config.h"
#include "platform/fake/secret_fake.h"
#include "platform/support/child_process.h"
#include "platform/support/x11_clients.h"
#include "smoke/desktop_session.h"
#include "smoke/settings_file.h"
#include "support/temp_dir.h"

using namespace vorrel;
using namespace vorrel::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The machine is shared with other builds: generous waits, never a sleep.
constexpr auto LONG_WAIT = 60s;
// Sizes of the window's own layout, in pixels at a scale of 1 (Xvfb has no other).
constexpr int TITLE_BAR_H = 44;

DesktopSession* desktop = nullptr;

struct WindowSmoke : ::testing::Test {
  static void SetUpTestSuite() { desktop = new DesktopSession(false); }
  static void TearDownTestSuite() {
    delete desktop;
    desktop = nullptr;
  }
  TempDataDir data;
  TempDir runtime;
  DesktopSession& desk = *desktop;
  std::unique_ptr<ChildProcess> vorrel;

  void SetUp() override {
    ASSERT_TRUE(desk.ready()) << desk.error();
    setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("XDG_DATA_HOME");
  }
  void TearDown() override {
    if (vorrel) vorrel->stop();
    unsetenv("XDG_RUNTIME_DIR");
    if (HasFailure() && fs::exists(data.path() / "debug.log")) std::cerr << read_all(data.path() / "debug.log");
  }

  // The window as the X server has it once it is mapped and `cond` holds.
  std::optional<WindowInfo> window_when(const std::function<bool(const WindowInfo&)>& cond) {
    std::optional<WindowInfo> w;
    const bool ok = wait_until(
        [&] {
          w = desk.find_window("Vorrel");
          return w && w->mapped && cond(*w);
        },
        LONG_WAIT);
    return ok ? w : std::nullopt;
  }
  std::optional<WindowInfo> mapped() {
    return window_when([](const WindowInfo&) { return true; });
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
