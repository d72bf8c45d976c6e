// Failures of the real program that nobody would see on standard error (a start from
// autostart or the menu): reset settings, a history that cannot be opened and a lost
// capture reach the desktop's notification service, and no file is destroyed.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "clip/image.h"
#include "platform/support/child_process.h"
#include "platform/support/x11_clients.h"
#include "smoke/desktop_session.h"
#include "smoke/smoke_fixture.h"
#include "support/temp_dir.h"

using namespace vorrel;
using namespace vorrel::test;
namespace fs = std::filesystem;

namespace {

const std::string BROKEN_SETTINGS = R"({"max_items": 500, "tasks": [], "models": [{"name": "mine", "api_key": "k",)";

std::vector<fs::path> kept_aside(const fs::path& dir, const std::string& name) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with(name + ".bad-")) out.push_back(e.path());
  return out;
}

struct StartupFailure : SmokeFixture<true> {
  std::unique_ptr<ChildProcess> vorrel;
  void TearDown() override {
    if (vorrel) vorrel->stop();
    SmokeFixture::TearDown();
  }

  // The notifications received since the test began, in order.
  size_t seen_before = desk.notifications().size();
  std::vector<std::string> since_start() {
    auto all = desk.notifications();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(seen_before, all.size())), all.end()};
  }
  // Waits for a notification that starts with `start`; its whole line.
  std::optional<std::string> notification(const std::string& start) {
    std::optional<std::string> got;
    wait_until(
        [&] {
          for (const auto& n : since_start())
            if (n.starts_with(start)) got = n;
          return got.has_value();
        },
        LONG_WAIT);
    return got;
  }
  std::string all_seen() {
    std::string out;
    for (const auto& n : since_start()) out += n + "\n";
    return out;
  }
  bool log_has(const std::string& text) { return read_all(data.path() / "debug.log").find(text) != std::string::npos; }
  // Waits for the window to draw a toast (text in the band above the bottom bar where
  // the list's empty space is otherwise), then saves the window's picture as `name`.
  bool toast_shown(const std::string& name) {
    Screenshot shot;
    const bool drawn = wait_until(
        [&] {
          auto w = desk.find_window("Vorrel");
          if (!w || !w->mapped) return false;
          shot = desk.capture(w->x, w->y, w->width, w->height);
          return shot.count_differing(30, shot.height - 140, shot.width - 30, shot.height - 70) > 50;
        },
        LONG_WAIT);
    save_png(shot, fs::path(VORREL_SHOT_DIR) / name);
    return drawn;
  }
};

}  // namespace

// Settings that do not parse: the program runs on the defaults and says so on the
// desktop; the file stays as it was until the first save, which keeps it aside.
TEST_F(StartupFailure, BrokenSettingsAreToldAndKeptAsideByTheFirstSave) {
  write_all(data.path() / "config.json", BROKEN_SETTINGS);
  vorrel = start_program(VORREL_BINARY);
  auto told = notification("设置已恢复默认\tconfig 解析失败，使用默认配置: ");
  ASSERT_TRUE(told) << all_seen();
  ASSERT_TRUE(window_when([](const WindowInfo&) { return true; }));
  EXPECT_TRUE(toast_shown("startup_settings_reset.png"));
  EXPECT_TRUE(log_has(told->substr(told->find('\t') + 1)));
  EXPECT_EQ(read_all(data.path() / "config.json"), BROKEN_SETTINGS);
  EXPECT_TRUE(kept_aside(data.path(), "config.json").empty());

  // Ctrl+Shift+Z pauses capture and saves the settings.
  ASSERT_TRUE(wait_until([&] { return log_has("hotkey registered: Ctrl+Shift+Z"); }, LONG_WAIT));
  ASSERT_TRUE(xdotool({"key", "ctrl+shift+z"}));
  // The broken file goes aside first, the new settings take its place a moment later.
  ASSERT_TRUE(wait_until([&] { return !kept_aside(data.path(), "config.json").empty(); }, LONG_WAIT));
  auto kept = kept_aside(data.path(), "config.json");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(read_all(kept[0]), BROKEN_SETTINGS);
  EXPECT_TRUE(wait_until(
      [&] { return read_all(data.path() / "config.json").find("\"monitor_enabled\": false") != std::string::npos; },
      LONG_WAIT));
}

// A history.db that cannot be opened ends the start before any window: the desktop
// is told why (after the settings' own failure, when there is one), and the file is
// left as it was for the user to rescue.
TEST_F(StartupFailure, AnUnopenableHistoryEndsTheStartWithANotification) {
  struct Case {
    const char* name;
    bool folder;
    bool broken_settings;
  } cases[] = {{"garbage file", false, false}, {"a folder", true, true}};
  const std::string garbage(8192, 'G');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seen_before = desk.notifications().size();
    fs::remove_all(data.path() / "history.db");
    fs::remove(data.path() / "config.json");
    if (c.folder) {
      fs::create_directories(data.path() / "history.db");
      write_all(data.path() / "history.db" / "inside.txt", "kept");
    } else {
      write_all(data.path() / "history.db", garbage);
    }
    if (c.broken_settings) write_all(data.path() / "config.json", BROKEN_SETTINGS);

    ChildProcess p({VORREL_BINARY}, "", true);
    auto rc = p.wait(LONG_WAIT);
    ASSERT_TRUE(rc.has_value());
    EXPECT_NE(*rc, 0);
    auto told = notification("Vorrel 未能启动\t打开数据库失败: ");
    ASSERT_TRUE(told) << all_seen();
    EXPECT_TRUE(log_has(told->substr(told->find('\t') + 1)));
    auto seen = since_start();
    if (c.broken_settings) {
      ASSERT_EQ(seen.size(), 2u) << all_seen();
      EXPECT_TRUE(seen[0].starts_with("设置已恢复默认\t")) << all_seen();
      EXPECT_EQ(read_all(data.path() / "config.json"), BROKEN_SETTINGS);
    } else {
      EXPECT_EQ(seen.size(), 1u) << all_seen();
    }
    EXPECT_EQ(seen.back(), *told) << "the start-up failure is told last";
    if (c.folder) {
      EXPECT_EQ(read_all(data.path() / "history.db" / "inside.txt"), "kept");
    } else {
      EXPECT_EQ(read_all(data.path() / "history.db"), garbage);
    }
    EXPECT_FALSE(desk.find_window("Vorrel")) << "no window was made visible";
  }
}

// A picture that cannot be written (its folder is a file) is lost: the user is told on
// the desktop with the log line's text, and the file is left alone.
TEST_F(StartupFailure, ALostCaptureIsToldOnTheDesktop) {
  write_all(data.path() / "images", "a file where the picture folder should be");
  vorrel = start_program(VORREL_BINARY);
  ASSERT_TRUE(window_when([](const WindowInfo&) { return true; }));

  RgbaImage img{40, 30, std::vector<uint8_t>(40 * 30 * 4, 200)};
  auto png = encode_png(img);
  ASSERT_TRUE(png);
  ChildProcess picture({"xclip", "-quiet", "-selection", "clipboard", "-t", "image/png", "-i"}, *png);
  auto told = notification("剪贴板内容未能保存\t剪贴板内容未能保存: 无法写入 ");
  ASSERT_TRUE(told) << all_seen();
  EXPECT_TRUE(toast_shown("startup_capture_lost.png"));
  EXPECT_TRUE(log_has(told->substr(told->find('\t') + 1)));
  EXPECT_EQ(read_all(data.path() / "images"), "a file where the picture folder should be");
}
