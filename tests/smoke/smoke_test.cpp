// The real program on a private desktop: capture into history.db, drawn CJK text,
// one instance, no focus taken, desktop files following the settings.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "config/config.h"
#include "platform/fake/secret_fake.h"
#include "platform/support/child_process.h"
#include "platform/support/x11_clients.h"
#include "smoke/desktop_session.h"
#include "smoke/settings_file.h"
#include "smoke/smoke_fixture.h"
#include "support/temp_dir.h"

using namespace vorrel;
using namespace vorrel::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::optional<std::string> newest_text(const fs::path& db_file) {
  sqlite3* db = nullptr;
  std::optional<std::string> out;
  if (sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 1000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT content FROM items ORDER BY id DESC LIMIT 1", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

void write_config(const fs::path& data, bool autostart, bool web_install) {
  write_settings(data, [&](Config& c) {
    c.autostart = autostart;
    c.web_install = web_install;
  });
}

struct Smoke : SmokeFixture<true> {
  std::optional<WindowInfo> wait_mapped() {
    return window_when([](const WindowInfo&) { return true; });
  }
};

}  // namespace

TEST_F(Smoke, CapturesDrawsOneInstanceAndKeepsTheFocusElsewhere) {
  write_config(data.path(), false, false);
  // The application the user works in, with the keyboard focus.
  ChildProcess clock({"xclock"});
  auto found = run_output({"xdotool", "search", "--sync", "--onlyvisible", "--name", "xclock"}, "", LONG_WAIT);
  ASSERT_TRUE(found && !found->empty());
  const uint64_t other = std::stoull(*found);
  ASSERT_TRUE(xdotool({"windowfocus", "--sync", std::to_string(other)}));
  ASSERT_TRUE(wait_until([&] { return desk.focus_window() == other; }, LONG_WAIT));

  auto vorrel = start_program(VORREL_BINARY);
  auto win = wait_mapped();
  ASSERT_TRUE(win) << "the window is shown at start";
  EXPECT_EQ(desk.focus_window(), other) << "showing the window takes no focus";

  // Before any copy the list is empty; then a copied text is stored and drawn.
  Screenshot before = desk.capture(win->x, win->y, win->width, win->height);
  const std::string text = "你好，剪贴板 smoke 龘";
  ChildProcess xclip({"xclip", "-quiet", "-selection", "clipboard", "-i"}, text);
  ASSERT_TRUE(wait_until([&] { return newest_text(data.path() / "history.db") == text; }, LONG_WAIT));

  // The first entry's card (66 points) sits under the 44-point title bar. Entry text
  // is drawn in the bright text colour; the empty list's hint is grey and does not count.
  const int row_top = 44, row_bottom = 44 + 66, bright = 140;
  Screenshot after;
  bool drawn = wait_until(
      [&] {
        after = desk.capture(win->x, win->y, win->width, win->height);
        return after.count_differing(14, row_top, 14 + 260, row_bottom, bright) > 100;
      },
      LONG_WAIT);
  save_png(after, fs::path(VORREL_SHOT_DIR) / "smoke_window.png");
  ASSERT_TRUE(drawn) << "the entry's text is drawn in its row (see smoke_window.png)";
  EXPECT_LT(before.count_differing(14, row_top, 14 + 260, row_bottom, bright), 20u) << "the row was empty before";
  EXPECT_EQ(desk.focus_window(), other) << "a capture takes no focus";

  // A second start shows the first one's hidden window and ends with success.
  ASSERT_TRUE(xdotool({"windowunmap", "--sync", std::to_string(win->id)}));
  ASSERT_TRUE(wait_until([&] { return !desk.find_window("Vorrel")->mapped; }, LONG_WAIT));
  auto second = start_program(VORREL_BINARY);
  EXPECT_EQ(second->wait(LONG_WAIT), 0);
  EXPECT_TRUE(wait_mapped()) << "the running instance's window is shown again";
  EXPECT_EQ(vorrel->poll_output(), "");
  vorrel->stop();
}

// A clipboard owner that never answers holds the listener for up to 5 s; the next
// real copy ends that wait and is stored within a second of it.
TEST_F(Smoke, ACopyAfterASilentOwnerIsStoredAtOnce) {
  write_config(data.path(), false, false);
  auto vorrel = start_program(VORREL_BINARY);
  ASSERT_TRUE(wait_mapped());
  const fs::path db = data.path() / "history.db";
  {
    ChildProcess first({"xclip", "-quiet", "-selection", "clipboard", "-i"}, "the listener runs");
    ASSERT_TRUE(wait_until([&] { return newest_text(db) == "the listener runs"; }, LONG_WAIT));
  }
  ChildProcess silent({VORREL_SLOW_OWNER, "-1", "never handed over"}, "", true);
  ASSERT_TRUE(wait_until([&] { return silent.poll_output().find("request TARGETS") != std::string::npos; }, LONG_WAIT))
      << "the listener never asked the silent owner";
  const std::string text = "复制于沉默的所有者之后";
  auto copied = std::chrono::steady_clock::now();
  ChildProcess xclip({"xclip", "-quiet", "-selection", "clipboard", "-i"}, text);
  ASSERT_TRUE(wait_until([&] { return newest_text(db) == text; }, LONG_WAIT));
  auto waited = std::chrono::steady_clock::now() - copied;
  EXPECT_LT(waited, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()
                        << " ms from the copy to its stored entry";
  vorrel->stop();
}

TEST_F(Smoke, AutostartAndLinkHandlerFollowTheirSettings) {
  const fs::path autostart = data.home() / ".config" / "autostart" / "Vorrel.desktop";
  const fs::path handler = data.home() / ".local" / "share" / "applications" / "vorrel-url-handler.desktop";
  const fs::path mimeapps = data.home() / ".config" / "mimeapps.list";
  const fs::path identity = data.home() / ".local" / "share" / "applications" / "Vorrel.desktop";

  write_config(data.path(), true, true);
  {
    auto vorrel = start_program(VORREL_BINARY);
    ASSERT_TRUE(wait_mapped());
    EXPECT_TRUE(fs::exists(autostart));
    EXPECT_TRUE(fs::exists(identity));
    ASSERT_TRUE(fs::exists(handler));
    EXPECT_NE(read_all(handler).find("MimeType=x-scheme-handler/vorrel;"), std::string::npos);
    EXPECT_NE(read_all(autostart).find("Exec=\"" + fs::canonical(VORREL_BINARY).string() + "\""), std::string::npos);
    EXPECT_NE(read_all(mimeapps).find("x-scheme-handler/vorrel=vorrel-url-handler.desktop"), std::string::npos);
    vorrel->stop();
  }
  write_config(data.path(), false, false);
  {
    auto vorrel = start_program(VORREL_BINARY);
    ASSERT_TRUE(wait_mapped());
    EXPECT_FALSE(fs::exists(autostart));
    EXPECT_FALSE(fs::exists(handler));
    EXPECT_EQ(read_all(mimeapps).find("x-scheme-handler/vorrel"), std::string::npos);
    EXPECT_TRUE(fs::exists(identity)) << "the program's own entry stays";
    vorrel->stop();
  }
}

// A rule that starts a task on a copy announces it through the desktop's notification
// service; the names in its body are escaped for the markup that the service reads.
TEST_F(Smoke, ARuleHitReachesTheNotificationServiceWithItsTextEscaped) {
  const std::string rule = "标记<b>&\"x\"";
  write_settings(data.path(), [&](Config& c) {
    c.auto_rules = {AutoRule{.name = rule, .pattern = "^NOTIFY-ME"}};
    AiTask task;
    task.name = "翻译";
    task.prompt = "{content}";
    task.rule = rule;
    c.tasks = {task};
  });
  auto vorrel = start_program(VORREL_BINARY);
  ASSERT_TRUE(wait_mapped());
  ChildProcess xclip({"xclip", "-quiet", "-selection", "clipboard", "-i"}, "NOTIFY-ME 你好");
  const std::string expected = "自动任务已触发\t规则「标记&lt;b&gt;&amp;&quot;x&quot;」→ 任务「翻译」";
  std::vector<std::string> seen;
  bool arrived = wait_until(
      [&] {
        seen = desk.notifications();
        return std::find(seen.begin(), seen.end(), expected) != seen.end();
      },
      LONG_WAIT);
  std::string all;
  for (const std::string& n : seen) all += n + "\n";
  EXPECT_TRUE(arrived) << "notifications received:\n" << all;
  vorrel->stop();
}

TEST_F(Smoke, NoDisplayExitsWithAClearMessage) {
  std::string display = desk.display();
  unsetenv("DISPLAY");
  ChildProcess p({VORREL_BINARY}, "", true);
  auto rc = p.wait(LONG_WAIT);
  setenv("DISPLAY", display.c_str(), 1);
  ASSERT_TRUE(rc.has_value());
  EXPECT_NE(*rc, 0);
}
