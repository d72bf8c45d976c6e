/*
 * Runs the history list's reload, the monitoring switch, entry summaries and the copy to the
 * clipboard against an SQLite store in a temporary folder, with fakes for the clipboard, keyboard
 * and secrets. Each test builds its own Fixture, stores entries through it and reloads the list.
 * The scroll target and the selection carry over from one reload to the next, so the steps within
 * a test depend on their order.
 */
#include "app/history_ops.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <memory>

#include "app/clipboard.h"
#include "base/hash.h"
#include "clip/clipboard.h"
#include "monitor/monitor.h"
#include "platform/fake/clipboard_fake.h"
#include "platform/fake/input_fake.h"
#include "platform/fake/secret_fake.h"
#include "support/temp_dir.h"

using namespace vorrel;
using namespace std::chrono_literals;

namespace {

// Gives back SQLite's result code, 0 on success; the error text is dropped, so callers compare
// with 0.
int exec(Db& db, const std::string& sql) { return sqlite3_exec(db.handle(), sql.c_str(), nullptr, nullptr, nullptr); }

// Members are destroyed in reverse order, so the store inside shared goes before the temporary
// folder that holds its file.
struct Fixture {
  test::TempDataDir data;
  std::unique_ptr<SharedState> shared;
  HistoryList list;

  Fixture() {
    auto db = open_db(data.path() / "history.db");
    // A fatal gtest assertion returns from the function and cannot be used in a constructor, so a
    // failed open throws.
    if (!db) throw std::runtime_error(db.error().full_text());
    shared = std::make_unique<SharedState>(Config{}, std::move(*db));
  }
  // Finds the new row's id by the hash of its text, so give each text only once per test. The
  // store stays locked until the id is returned.
  int64_t add(const std::string& text, int64_t created_at) {
    auto db = shared->db.lock();
    ClipItem it;
    it.content = text;
    it.hash = sha256_hex(text);
    EXPECT_TRUE(db->insert_item(it));
    int64_t id = db->find_id_by_hash(it.hash).value();
    // Distinct times keep the order independent of the clock.
    std::string sql =
        "UPDATE items SET created_at = " + std::to_string(created_at) + " WHERE id = " + std::to_string(id);
    EXPECT_EQ(exec(*db, sql), 0);
    return id;
  }
  // The default limit is far above the few entries stored here, so it cuts nothing off.
  void reload(int64_t limit = 500) { reload_history(list, *shared, limit); }
};

}  // namespace

TEST(ReloadHistory, ScrollTargetFollowsTheFirstChange) {
  Fixture f;
  int64_t a = f.add("a", 10), b = f.add("b", 20), c = f.add("c", 30);
  f.reload();
  EXPECT_EQ(f.list.scroll_to_item, c);  // from an empty list: the first new entry
  // A reload that finds no change leaves the target alone, so it must be cleared first for the
  // next check to mean anything.
  f.list.scroll_to_item.reset();
  f.reload();
  EXPECT_FALSE(f.list.scroll_to_item);  // nothing changed

  int64_t d = f.add("d", 40);  // a new copy at the top
  f.reload();
  EXPECT_EQ(f.list.scroll_to_item, d);

  // A result arriving for the third entry (d, c, b, a: that is b).
  f.shared->db.with([&](Db& db) { ASSERT_TRUE(db.set_ai_result(b, "r", std::nullopt)); });
  f.reload();
  EXPECT_EQ(f.list.scroll_to_item, b);

  // Deleting from the end leaves the target as it was.
  const int64_t ids[] = {a};
  f.shared->db.with([&](Db& db) { ASSERT_EQ(db.delete_items(ids, {}).value(), 1); });
  f.reload();
  EXPECT_EQ(f.list.scroll_to_item, b);
  ASSERT_EQ(f.list.items.size(), 3u);
  EXPECT_EQ(f.list.items[0].id, d);
  EXPECT_EQ(f.list.total_count, 3);
  EXPECT_EQ(f.list.matched_count, 3);

  // A longer list that agrees on the old positions points at the first added one.
  f.reload(2);
  // With d, c, b stored, a limit of 2 lists d and c. Raising it to 3 adds b at index 2, the first
  // position without an old counterpart.
  f.list.scroll_to_item.reset();
  f.reload(3);
  EXPECT_EQ(f.list.scroll_to_item, b);
}

TEST(ReloadHistory, SearchCountsSelectionAndFailures) {
  Fixture f;
  int64_t a = f.add("apple", 1), b = f.add("banana", 2);
  f.list.selected_ids = {a, b, 999};
  f.list.search_text = "zzz";
  f.reload();
  EXPECT_TRUE(f.list.items.empty());
  // The total ignores the search text; only the matched count follows it.
  EXPECT_EQ(f.list.total_count, 2);
  EXPECT_EQ(f.list.matched_count, 0);
  // Both entries are hidden by the search yet stay selected: an id is dropped when the store no
  // longer has it, not when the list doesn't show it.
  EXPECT_EQ(f.list.selected_ids, (std::set<int64_t>{a, b}));  // only the vanished id goes

  const int64_t ids[] = {b};
  f.shared->db.with([&](Db& db) { ASSERT_EQ(db.delete_items(ids, {}).value(), 1); });
  f.list.search_text = "";
  f.reload();
  EXPECT_EQ(f.list.selected_ids, std::set<int64_t>{a});
  EXPECT_EQ(f.list.items.size(), 1u);

  // A store that cannot be read shows an empty list and keeps the old counts.
  f.shared->db.with([&](Db& db) { ASSERT_EQ(exec(db, "DROP TABLE items"), 0); });
  f.reload();
  EXPECT_TRUE(f.list.items.empty());
  // The 1 dates from the reload before the table was dropped, when only "apple" was left. The
  // selection is not kept in the same way.
  EXPECT_EQ(f.list.total_count, 1);
  EXPECT_TRUE(f.list.selected_ids.empty());
}

TEST(ToggleMonitoring, FlipsSavesAndToasts) {
  Fixture f;
  platform::fake::FakeSecret secret;
  // Two separate copies of the settings; the switch has to change both, as well as the shared flag
  // and the saved file.
  Config config, settings;
  f.shared->monitoring = true;
  EXPECT_EQ(toggle_monitoring(*f.shared, config, settings, secret), "已暂停剪贴板监听");
  EXPECT_FALSE(f.shared->monitoring);
  EXPECT_FALSE(config.monitor_enabled);
  EXPECT_FALSE(settings.monitor_enabled);
  // Loaded afresh, so this fails if the switch changed only the copies in memory.
  EXPECT_EQ(load_config(secret).monitor_enabled, false);

  EXPECT_EQ(toggle_monitoring(*f.shared, config, settings, secret), "已恢复剪贴板监听");
  EXPECT_TRUE(f.shared->monitoring);
  EXPECT_TRUE(config.monitor_enabled);
  EXPECT_TRUE(settings.monitor_enabled);
  EXPECT_EQ(load_config(secret).monitor_enabled, true);
}

TEST(ItemSummary, ByKind) {
  auto item = [](ItemKind k, std::string content) {
    ClipItem it;
    it.kind = k;
    it.content = std::move(content);
    return it;
  };
  struct Case {
    ClipItem item;
    // Counted in characters, not bytes: 2 keeps "中文", which is six bytes in UTF-8.
    size_t n;
    // Several files show the first path and their number; a line break at the end adds no file.
    // The limit cuts the finished text, suffix included, so 6 leaves "/a/b.t".
    std::string expected;
  } cases[] = {
      {item(ItemKind::Text, "abc"), 3, "abc"},
      {item(ItemKind::Text, "abcd"), 3, "abc…"},
      {item(ItemKind::Text, "中文字符"), 2, "中文…"},
      {item(ItemKind::Image, ""), 120, "[图片]"},
      {item(ItemKind::Image, ""), 2, "[图"},
      {item(ItemKind::Files, ""), 120, ""},
      {item(ItemKind::Files, "/a/b.txt\n"), 120, "/a/b.txt"},
      {item(ItemKind::Files, "/a/b.txt\r\n/c.txt"), 120, "/a/b.txt 等 2 个文件"},
      {item(ItemKind::Files, "/a/b.txt\n/c.txt\n/d"), 6, "/a/b.t"},  // cut without "…"
  };
  for (const auto& c : cases) EXPECT_EQ(item_summary(c.item, c.n), c.expected) << c.item.content;
}

TEST(CopyToClipboard, WritesRecordsTheHashAndPastesOnRequest) {
  Fixture f;
  platform::fake::FakeClipboard cb;
  platform::fake::FakeInput input;
  int hides = 0;
  auto hide = [&] { ++hides; };
  EXPECT_EQ(copy_to_clipboard(*f.shared, cb, input, ItemKind::Text, "你好", std::nullopt, false, hide),
            "已复制到剪贴板");
  // No paste was asked for, so the window is not hidden.
  EXPECT_EQ(hides, 0);
  EXPECT_EQ(read_clipboard_text(cb).value(), "你好");

  EXPECT_EQ(
      copy_to_clipboard(*f.shared, cb, input, ItemKind::Files, "/a/b.txt\r\n\n/c.txt\n", std::nullopt, true, hide),
      "已粘贴");
  EXPECT_EQ(hides, 1);
  // The backend types it after the delay that lets the focus go back.
  EXPECT_EQ(input.pastes(), std::vector<uint32_t>{SYNTHETIC_INPUT_MARKER});
  EXPECT_EQ(input.paste_delays(),
            std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(AUTO_PASTE_DELAY_MS)});

  // Each write's echo is recognised when the listener reads it back.
  auto hashes = *f.shared->self_copied_hashes.lock();
  // A copy taken under the lock, with one hash for each write in the order they were made.
  ASSERT_EQ(hashes.size(), 2u);
  EXPECT_EQ(hashes[0].hash, sha256_hex("你好"));
  auto files = read_clipboard(cb);
  ASSERT_TRUE(files);
  // Compared with the hash of what the clipboard now holds, since that is what the listener sees,
  // not the string passed in.
  EXPECT_EQ(hashes[1].hash, clip_hash(*files));
}

TEST(CopyToClipboard, AFailedWriteRecordsNothing) {
  Fixture f;
  platform::fake::FakeClipboard cb;
  platform::fake::FakeInput input;
  int hides = 0;
  // A paste is requested here, so the zero hides and pastes show that the failed write ends the
  // call early.
  EXPECT_EQ(copy_to_clipboard(*f.shared, cb, input, ItemKind::Image, "", std::nullopt, true, [&] { ++hides; }),
            "写入剪贴板失败: 缺少图片文件");
  EXPECT_EQ(hides, 0);
  EXPECT_TRUE(f.shared->self_copied_hashes.lock()->empty());
  EXPECT_TRUE(input.pastes().empty());
}
