// The real program driven from the keyboard while another application keeps the
// focus: our key recorder holds it and shows which keys reached it. Keys are typed
// through XTest (xdotool), as a user's keyboard would send them.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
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

// Newest first in the list: ENTRIES[0] is the first row.
const std::vector<std::string> ENTRIES = {"第一条 first entry", "第二条 second entry", "第三条 third entry"};

size_t count(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

size_t count_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
  return static_cast<size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
}

struct KeyboardSmoke : SmokeFixture<false> {
  std::unique_ptr<KeyRecorder> rec;
  std::unique_ptr<ChildProcess> vorrel;

  void TearDown() override {
    if (vorrel) vorrel->stop();
    xdotool({"keyup", "shift", "ctrl", "alt"});
    SmokeFixture::TearDown();
  }

  void write_history() {
    {
      auto db = open_db(data.path() / "history.db");
      ASSERT_TRUE(db) << db.error().full_text();
      for (const auto& text : ENTRIES) {
        ClipItem item;
        item.kind = ItemKind::Text;
        item.content = text;
        item.hash = text;
        ASSERT_TRUE(db->insert_item(item));
      }
    }
    // Stored at the time of the insert, in seconds: entries written within one second
    // would have no order of their own. A minute apart, in the order written.
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open((data.path() / "history.db").c_str(), &h), SQLITE_OK);
    int rc = sqlite3_exec(h, "UPDATE items SET created_at = 1700000000 - id * 60", nullptr, nullptr, nullptr);
    sqlite3_close(h);
    ASSERT_EQ(rc, SQLITE_OK);
  }
  bool log_has(const std::string& line) { return read_all(data.path() / "debug.log").find(line) != std::string::npos; }
  ::testing::AssertionResult hidden() {
    bool ok = wait_until(
        [&] {
          auto w = desk.find_window("Vorrel");
          return w && !w->mapped;
        },
        LONG_WAIT);
    if (ok) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the window is still shown; the application got " << got();
  }
  // What the application got, for failure messages.
  std::string got() {
    std::string out;
    for (const auto& l : rec->lines()) out += l + "; ";
    return out;
  }
  // Types `keys` in one xdotool run (`no_delay`: not even its usual 12 ms between
  // keys), then a plain "x" as an end mark, and waits for the mark: the keyboard is
  // held at each grabbed press until it is decided on, so every key before the mark
  // has been swallowed or delivered by then.
  std::vector<std::string> type(std::vector<std::string> keys, bool no_delay = false) {
    size_t marks = count(rec->lines(), "press x 0");
    keys.insert(keys.begin(), "key");
    if (no_delay) keys.insert(keys.begin() + 1, {"--delay", "0"});
    keys.push_back("x");
    EXPECT_TRUE(xdotool(keys));
    EXPECT_TRUE(wait_until([&] { return count(rec->lines(), "press x 0") > marks; }, LONG_WAIT))
        << "focus on " << desk.focus_window() << ", the application is " << rec->window() << " and got " << got();
    return rec->lines();
  }
  // Ctrl+Shift+V and straight after it, with no wait at all, `keys`: navigation has
  // its keys from the moment the hotkey is pressed.
  std::vector<std::string> show_then(std::vector<std::string> keys) {
    keys.insert(keys.begin(), "ctrl+shift+v");
    auto lines = type(std::move(keys), true);
    EXPECT_EQ(desk.focus_window(), rec->window()) << "showing took the focus";
    return lines;
  }
  void shot(const std::string& name) {
    if (auto w = desk.find_window("Vorrel"); w && w->mapped)
      save_png(desk.capture(w->x, w->y, w->width, w->height), fs::path(VORREL_SHOT_DIR) / name);
  }
  // Waits until our Ctrl+V has reached the recorder for the `n`-th time; then the
  // clipboard's text.
  std::optional<std::string> pasted(size_t n) {
    bool arrived = wait_until([&] { return count(rec->lines(), "press v 4") >= n; }, LONG_WAIT);
    EXPECT_TRUE(arrived) << "no Ctrl+V reached the application: " << testing::PrintToString(rec->lines());
    return xclip_get("UTF8_STRING");
  }
};

}  // namespace

TEST_F(KeyboardSmoke, HotkeyArrowsEnterAndEscapeWorkWithoutTakingTheFocus) {
  write_settings(data.path(), [](Config& c) {
    c.kb_nav = true;
    c.no_activate = true;
  });
  write_history();
  rec = std::make_unique<KeyRecorder>();
  ASSERT_TRUE(rec->ready()) << "the key recorder never had the focus";
  vorrel = start_program(VORREL_BINARY);
  ASSERT_TRUE(window_when([](const WindowInfo&) { return true; })) << "the window is shown at start";
  ASSERT_TRUE(wait_until([&] { return log_has("kb_nav hook installed") && log_has("hotkey registered: Ctrl+Shift+V"); },
                         LONG_WAIT));
  ASSERT_EQ(desk.focus_window(), rec->window());

  // Shown at start: the hotkey hides it, and with no navigation in force no key is taken.
  type({"ctrl+shift+v"});
  ASSERT_TRUE(hidden()) << "Ctrl+Shift+V hides the shown window";
  auto lines = type({"Down", "Return"});
  EXPECT_EQ(count(lines, "press Down 0"), 1u);
  EXPECT_EQ(count(lines, "press Return 0"), 1u);

  // Down, Down, Down, Up: the second row. Typing goes on meanwhile; Enter pastes it.
  lines = show_then({"Down", "Down", "a", "Down", "Up"});
  ASSERT_TRUE(window_when([](const WindowInfo&) { return true; })) << "Ctrl+Shift+V shows the window";
  EXPECT_EQ(count(lines, "press a 0"), 1u) << "a letter still reaches the application";
  shot("smoke_keyboard_selected.png");
  type({"Return"});
  ASSERT_TRUE(hidden()) << "Enter hides the window";
  EXPECT_EQ(pasted(1), ENTRIES[1]);
  EXPECT_EQ(desk.focus_window(), rec->window());

  // Ctrl+3 pastes the third row whatever the selection; Ctrl itself reaches the application.
  size_t ctrls = count(rec->lines(), "press Control_L 0");
  show_then({"ctrl+3"});
  ASSERT_TRUE(hidden());
  EXPECT_EQ(pasted(2), ENTRIES[2]);
  EXPECT_GT(count(rec->lines(), "press Control_L 0"), ctrls);

  // Enter with no selection pastes the first row.
  show_then({"Return"});
  ASSERT_TRUE(hidden());
  EXPECT_EQ(pasted(3), ENTRIES[0]);

  // Escape hides; hidden again, the arrows are the application's.
  show_then({"Escape"});
  ASSERT_TRUE(hidden()) << "Escape hides the window";
  lines = type({"Up", "Escape"});

  // Every swallowed key is missing from what the application got, every other key is
  // there: a Down and a Return before navigation, an Up and an Escape after it.
  EXPECT_EQ(count(lines, "press Down 0"), 1u);
  EXPECT_EQ(count(lines, "press Return 0"), 1u);
  EXPECT_EQ(count(lines, "press Up 0"), 1u);
  EXPECT_EQ(count(lines, "press Escape 0"), 1u);
  EXPECT_EQ(count_prefix(lines, "press 3 "), 0u);
  EXPECT_EQ(count_prefix(lines, "press v 5"), 0u) << "a hotkey press reached the application";
  EXPECT_EQ(count(lines, "press v 4"), 3u) << "exactly our three pastes";
  EXPECT_EQ(desk.focus_window(), rec->window());
}
