#include "app/model/history_list.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <memory>

#include "app/model/clipboard.h"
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

int exec(Db& db, const std::string& sql) { return sqlite3_exec(db.handle(), sql.c_str(), nullptr, nullptr, nullptr); }

struct Fixture {
  test::TempDataDir data;
  std::unique_ptr<SharedState> shared;
  HistoryList list;

  Fixture() {
    auto db = open_db(data.path() / "history.db");
    if (!db) throw std::runtime_error(db.error().full_text());
    shared = std::make_unique<SharedState>(Config{}, std::move(*db));
  }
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
  void reload(int64_t limit = 500) { reload_history(list, *shared, limit); }
};

}  // namespace

TEST(ReloadHistory, ScrollTargetFollowsTheFirstChange) {
  Fixture f;
  int64_t a = f.add("a", 10), b = f.add("b", 20), c = f.add("c", 30);
  f.reload();
  EXPECT_EQ(f.list.scroll_to_item, c);  // from an empty list: the first new entry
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
  ASSERT_EQ(f.list.size(), 3u);
  EXPECT_EQ(f.list.ids[0], d);
  EXPECT_EQ(f.list.total_count, 3);
  EXPECT_EQ(f.list.matched_count, 3);

  // A longer list that agrees on the old positions points at the first added one.
  f.reload(2);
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
  EXPECT_TRUE(f.list.empty());
  EXPECT_EQ(f.list.total_count, 2);
  EXPECT_EQ(f.list.matched_count, 0);
  EXPECT_EQ(f.list.selected_ids, (std::set<int64_t>{a, b}));  // only the vanished id goes

  const int64_t ids[] = {b};
  f.shared->db.with([&](Db& db) { ASSERT_EQ(db.delete_items(ids, {}).value(), 1); });
  f.list.search_text = "";
  f.reload();
  EXPECT_EQ(f.list.selected_ids, std::set<int64_t>{a});
  EXPECT_EQ(f.list.size(), 1u);

  // A store that cannot be read shows an empty list and keeps the old counts.
  f.shared->db.with([&](Db& db) { ASSERT_EQ(exec(db, "DROP TABLE items"), 0); });
  f.reload();
  EXPECT_TRUE(f.list.empty());
  EXPECT_EQ(f.list.total_count, 1);
  EXPECT_TRUE(f.list.selected_ids.empty());
}

namespace {

// `n` entries in one statement: every third holds "Match", one in 97 is pinned, and
// four share each second (so the order by id counts too).
void fill(Fixture& f, int n) {
  auto db = f.shared->db.lock();
  ASSERT_EQ(exec(*db, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(n) +
                          ")\n"
                          "INSERT INTO items(kind, content, hash, pinned, created_at)\n"
                          "SELECT 'text', 'entry ' || i || CASE WHEN i % 3 = 0 THEN ' Match' ELSE '' END, 'h' || i,\n"
                          "CASE WHEN i % 97 = 0 THEN 1 ELSE 0 END, 1000 + i / 4 FROM n"),
            0);
}

// The list as the store orders it, whole.
std::vector<ClipItem> stored_list(Fixture& f, const std::string& search, int64_t limit) {
  auto db = f.shared->db.lock();
  return db->list_items(search, limit).value();
}

std::vector<int64_t> ids_of(const std::vector<ClipItem>& items) {
  std::vector<int64_t> out;
  for (const ClipItem& it : items) out.push_back(it.id);
  return out;
}

// Reads handed over until the newest asked is on show in full.
void settle(HistoryList& list, SharedState& shared) {
  while (list.reading() || list.partial) {
    ASSERT_TRUE(list.search->wait(10s)) << "the search thread handed nothing over";
    take_history_reads(list, shared);
  }
}

}  // namespace

TEST(ReloadHistory, HeldStretchesFollowTheListAcrossTheirEdges) {
  Fixture f;
  fill(f, 700);
  f.reload(650);
  const std::vector<ClipItem> want = stored_list(f, "", 650);
  ASSERT_EQ(f.list.ids, ids_of(want));
  EXPECT_EQ(f.list.total_count, 700) << "every entry counts, also those past the limit";
  EXPECT_EQ(f.list.matched_count, 700);
  EXPECT_LE(f.list.rows.size(), 100u) << "only a stretch is held whole";
  // Windows of a screen at a time, down and then jumping about, across the edges of
  // what was held: each position holds the entry the store lists there.
  const size_t starts[] = {0, 5, 11, 60, 61, 300, 590, 640, 640, 20, 0, 333};
  for (size_t first : starts) {
    SCOPED_TRACE(first);
    hold_rows(f.list, *f.shared, first, first + 11);
    for (size_t pos = first; pos < std::min<size_t>(first + 11, 650); ++pos) {
      const ClipItem* row = f.list.row_at(pos);
      ASSERT_TRUE(row) << pos;
      EXPECT_EQ(row->id, want[pos].id);
      EXPECT_EQ(row->content, want[pos].content);
      EXPECT_EQ(row->pinned, want[pos].pinned);
    }
    EXPECT_LE(f.list.rows.size(), 11u + 2 * 30);
  }
  // Entries anywhere in the list are there by position and by id.
  EXPECT_EQ(entry_at(f.list, *f.shared, 649)->id, want[649].id);
  EXPECT_EQ(find_entry(f.list, *f.shared, want[400].id)->content, want[400].content);
  EXPECT_FALSE(entry_at(f.list, *f.shared, 650));
  EXPECT_EQ(f.list.position(want[123].id), 123u);
}

TEST(ReloadHistory, AnEntryGoneSinceTheReadLeavesTheListWhenItsStretchIsRead) {
  Fixture f;
  fill(f, 200);
  f.reload();
  const std::vector<int64_t> before = f.list.ids;
  const int64_t gone = before[150];
  f.shared->db.with([&](Db& db) { ASSERT_EQ(exec(db, "DELETE FROM items WHERE id = " + std::to_string(gone)), 0); });
  hold_rows(f.list, *f.shared, 145, 156);
  EXPECT_EQ(f.list.size(), 199u);
  EXPECT_FALSE(f.list.position(gone));
  EXPECT_EQ(f.list.row_at(150)->id, before[151]);
  EXPECT_EQ(f.list.row_at(149)->id, before[149]);
}

TEST(SearchThread, ReadsOffTheCallerNewestFirstPinnedFirstWithTheCounts) {
  Fixture f;
  fill(f, 10'000);
  f.list.search = HistorySearch::start(*f.shared, nullptr);
  ASSERT_TRUE(f.list.search);
  f.reload(-1);  // the whole list, read at once: no search text
  EXPECT_FALSE(f.list.reading());

  struct Case {
    std::string search;
    int64_t limit;
  } cases[] = {{"match", -1}, {"entry", 5000}, {"no such text", -1}, {"entry 1", 30}, {"", -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.search);
    f.list.search_text = c.search;
    f.reload(c.limit);
    settle(f.list, *f.shared);
    const std::vector<ClipItem> want = stored_list(f, c.search, c.limit);
    EXPECT_EQ(f.list.ids, ids_of(want));
    auto counts = f.shared->db.with([&](Db& db) { return db.count_items(c.search).value(); });
    EXPECT_EQ(f.list.total_count, counts.total);
    EXPECT_EQ(f.list.matched_count, counts.matched);
    for (size_t pos = 0; pos < std::min<size_t>(want.size(), 20); ++pos) {
      ASSERT_TRUE(f.list.row_at(pos));
      EXPECT_EQ(f.list.row_at(pos)->id, want[pos].id);
    }
  }
}

TEST(SearchThread, ItsFirstStretchShowsBeforeTheRestAndOnlyTheNewestSearchIsShown) {
  Fixture f;
  fill(f, 12'000);
  f.list.search = HistorySearch::start(*f.shared, nullptr);
  f.reload();
  f.list.scroll_to_item.reset();
  const int64_t total = f.list.total_count;

  // A first stretch that fills a window comes first, without counts yet; the rest
  // then completes the same list and gives no new scroll target.
  f.list.search_text = "entry";
  f.reload(-1);
  ListRead first;
  for (bool got = false; !got;) {
    ASSERT_TRUE(f.list.search->wait(10s));
    for (ListRead& r : f.list.search->take()) {
      if (!got) first = std::move(r), got = true;
    }
  }
  EXPECT_FALSE(first.complete);
  EXPECT_LT(first.ids.size(), 12'000u);
  // Two more searches asked at once: only the last one is ever shown.
  f.list.search_text = "Match";
  f.reload(-1);
  f.list.search_text = "entry 11";
  f.reload(-1);
  settle(f.list, *f.shared);
  EXPECT_EQ(f.list.ids, ids_of(stored_list(f, "entry 11", -1)));
  EXPECT_EQ(f.list.total_count, total);

  // The first stretch on show, then the rest: one scroll target, where the lists part.
  f.list.search_text = "Match";
  f.reload(-1);
  for (bool partial = false; !partial;) {
    ASSERT_TRUE(f.list.search->wait(10s));
    take_history_reads(f.list, *f.shared);
    partial = f.list.partial || !f.list.reading();
  }
  const std::vector<int64_t> want = ids_of(stored_list(f, "Match", -1));
  const std::vector<int64_t> before = ids_of(stored_list(f, "entry 11", -1));
  const size_t differs =
      static_cast<size_t>(std::mismatch(before.begin(), before.end(), want.begin()).first - before.begin());
  ASSERT_GT(differs, 0u) << "the two lists begin with the same pinned entries";
  EXPECT_EQ(f.list.scroll_to_item, want[differs]) << "the first entry that differs";
  f.list.scroll_to_item.reset();
  settle(f.list, *f.shared);
  EXPECT_EQ(f.list.ids, want);
  EXPECT_FALSE(f.list.scroll_to_item) << "the rest of the same list scrolls nowhere";
  EXPECT_EQ(f.list.matched_count, 4000);
}

namespace {

// The start's read of the list, on the store the fixture holds.
void read_at_start(Fixture& f, int64_t limit) {
  auto db = f.shared->db.lock();
  read_history(f.list, *db, limit);
}

// Each position from `first` to `last` - 1 holds the entry the store lists there.
void expect_rows(Fixture& f, const std::vector<ClipItem>& want, size_t first, size_t last) {
  hold_rows(f.list, *f.shared, first, last);
  for (size_t pos = first; pos < std::min(last, want.size()); ++pos) {
    const ClipItem* row = f.list.row_at(pos);
    ASSERT_TRUE(row) << pos;
    EXPECT_EQ(row->id, want[pos].id) << pos;
    EXPECT_EQ(row->content, want[pos].content) << pos;
  }
}

}  // namespace

TEST(StartList, TheFirstPageShowsWithTheWholeExtentAndTheRestCompletesItInPlace) {
  Fixture f;
  fill(f, 5000);
  const std::vector<ClipItem> want = stored_list(f, "", 4500);
  read_at_start(f, 4500);
  // Before the rest: a page of ids, yet the extent, the counts and every row the user
  // can scroll to are the whole list's.
  EXPECT_TRUE(f.list.partial);
  EXPECT_FALSE(f.list.reading());
  EXPECT_LT(f.list.ids.size(), 1000u) << "only the first page is read before the first frame";
  EXPECT_EQ(f.list.size(), 4500u);
  EXPECT_EQ(f.list.total_count, 5000);
  EXPECT_EQ(f.list.matched_count, 5000);
  EXPECT_EQ(f.list.scroll_to_item, want[0].id);
  f.list.scroll_to_item.reset();
  expect_rows(f, want, 0, 12);
  // Scrolled past the page, and to the very end, before the rest came.
  expect_rows(f, want, 1200, 1212);
  expect_rows(f, want, 4490, 4500);
  EXPECT_EQ(f.list.size(), 4500u);
  expect_rows(f, want, 300, 312);

  // The next frame asks for the rest; it comes whole in one hand-over (a first stretch
  // would only wake the window for nothing), changes neither the extent nor what is
  // shown, and scrolls nowhere.
  f.list.search = HistorySearch::start(*f.shared, nullptr);
  ASSERT_TRUE(f.list.search);
  take_history_reads(f.list, *f.shared);
  ASSERT_TRUE(f.list.search->wait(10s)) << "the rest was never handed over";
  take_history_reads(f.list, *f.shared);
  EXPECT_FALSE(f.list.partial);
  EXPECT_EQ(f.list.size(), 4500u) << "the list's extent jumped";
  ASSERT_TRUE(f.list.row_at(300));
  EXPECT_EQ(f.list.row_at(300)->id, want[300].id) << "what was drawn is still held";
  EXPECT_EQ(f.list.ids, ids_of(want));
  EXPECT_FALSE(f.list.scroll_to_item);
  EXPECT_EQ(f.list.total_count, 5000);
  EXPECT_EQ(f.list.position(want[4499].id), 4499u);
  expect_rows(f, want, 2500, 2512);
}

TEST(StartList, WholeAtOnceOrCompletedByTheNextFrame) {
  struct Case {
    const char* name;
    int entries;
    int64_t limit;
    bool partial;  // right after the start's read
  } cases[] = {
      {"a list of one page", 150, -1, false},
      {"a limit within the first page", 5000, 120, false},
      {"a long list, no search thread", 3000, -1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    fill(f, c.entries);
    const std::vector<ClipItem> want = stored_list(f, "", c.limit);
    read_at_start(f, c.limit);
    EXPECT_EQ(f.list.partial, c.partial);
    EXPECT_EQ(f.list.size(), want.size());
    EXPECT_EQ(f.list.total_count, c.entries);
    // Without a search thread the next frame reads the rest itself.
    take_history_reads(f.list, *f.shared);
    EXPECT_FALSE(f.list.partial);
    EXPECT_EQ(f.list.ids, ids_of(want));
    EXPECT_EQ(f.list.total_count, c.entries);
    EXPECT_EQ(f.list.matched_count, c.entries);
    expect_rows(f, want, want.size() - 10, want.size());
  }
}

TEST(StartList, ACopyStoredBeforeTheRestArrivesIsShownAndTheOlderRestIsNot) {
  Fixture f;
  fill(f, 6000);
  f.list.search = HistorySearch::start(*f.shared, nullptr);
  read_at_start(f, -1);
  f.list.scroll_to_item.reset();
  take_history_reads(f.list, *f.shared);  // the rest is asked for
  const int64_t copied = f.add("a new copy", 999'999);
  request_history(f.list, *f.shared, -1);  // as a stored copy has the window do
  settle(f.list, *f.shared);
  const std::vector<ClipItem> want = stored_list(f, "", -1);
  EXPECT_EQ(f.list.ids, ids_of(want));
  EXPECT_EQ(f.list.total_count, 6001);
  EXPECT_EQ(f.list.size(), 6001u);
  // The pinned entries (one in 97) come first; the copy is the first entry that moved.
  EXPECT_EQ(f.list.position(copied), static_cast<size_t>(6000 / 97));
  EXPECT_EQ(f.list.scroll_to_item, copied);
}

TEST(ToggleMonitoring, FlipsSavesAndToasts) {
  Fixture f;
  platform::fake::FakeSecret secret;
  Config config, settings;
  f.shared->monitoring = true;
  EXPECT_EQ(toggle_monitoring(*f.shared, config, settings, secret), "已暂停剪贴板监听");
  EXPECT_FALSE(f.shared->monitoring);
  EXPECT_FALSE(config.monitor_enabled);
  EXPECT_FALSE(settings.monitor_enabled);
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
    size_t n;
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
  ASSERT_EQ(hashes.size(), 2u);
  EXPECT_EQ(hashes[0].hash, sha256_hex("你好"));
  auto files = read_clipboard(cb);
  ASSERT_TRUE(files);
  EXPECT_EQ(hashes[1].hash, clip_hash(*files));
}

TEST(CopyToClipboard, AFailedWriteRecordsNothing) {
  Fixture f;
  platform::fake::FakeClipboard cb;
  platform::fake::FakeInput input;
  int hides = 0;
  EXPECT_EQ(copy_to_clipboard(*f.shared, cb, input, ItemKind::Image, "", std::nullopt, true, [&] { ++hides; }),
            "写入剪贴板失败: 缺少图片文件");
  EXPECT_EQ(hides, 0);
  EXPECT_TRUE(f.shared->self_copied_hashes.lock()->empty());
  EXPECT_TRUE(input.pastes().empty());
}
