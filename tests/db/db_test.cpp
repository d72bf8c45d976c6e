#include "db/db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "base/fs.h"
#include "base/hash.h"
#include "config/paths.h"
#include "db/combined_writes.h"
#include "support/temp_dir.h"

using namespace vorrel;
namespace fs = std::filesystem;

namespace {

void exec(sqlite3* conn, const std::string& sql) {
  char* msg = nullptr;
  int rc = sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, &msg);
  ASSERT_EQ(rc, SQLITE_OK) << (msg ? msg : "") << " in " << sql;
}

std::string table_sql(Db& db) {
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db.handle(), "SELECT sql FROM sqlite_master WHERE type='table' AND name='items'", -1, &st,
                     nullptr);
  std::string out;
  if (sqlite3_step(st) == SQLITE_ROW) out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  sqlite3_finalize(st);
  return out;
}

int64_t schema_version(Db& db) {
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db.handle(), "PRAGMA schema_version", -1, &st, nullptr);
  int64_t v = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
  sqlite3_finalize(st);
  return v;
}

// A history.db as an older version of the program left it.
void write_old_db(const fs::path& path, const std::string& sql) {
  sqlite3* c = nullptr;
  ASSERT_EQ(sqlite3_open(path_text(path).c_str(), &c), SQLITE_OK);
  exec(c, sql);
  sqlite3_close(c);
}

ClipItem text_item(const std::string& text) {
  ClipItem it;
  it.kind = ItemKind::Text;
  it.content = text;
  it.hash = sha256_hex(text);
  return it;
}

ClipItem image_item(const fs::path& png) {
  ClipItem it;
  it.kind = ItemKind::Image;
  it.image_path = png.string();
  it.hash = sha256_hex(png.string());
  return it;
}

struct Store {
  test::TempDir dir;
  Db db;
  Store() : db(open(dir.path())) {}
  static Db open(const fs::path& d) {
    auto r = open_db(d / "history.db");
    if (!r) throw std::runtime_error(r.error().full_text());
    return std::move(*r);
  }
  // Stores a text with a given time (insert_item itself always stamps now).
  int64_t add(const std::string& text, int64_t created_at, bool pinned = false) {
    return add_item(text_item(text), created_at, pinned);
  }
  int64_t add_item(const ClipItem& it, int64_t created_at, bool pinned = false) {
    EXPECT_TRUE(db.insert_item(it));
    int64_t id = db.find_id_by_hash(it.hash).value_or(0);
    exec(db.handle(), "UPDATE items SET created_at = " + std::to_string(created_at) +
                          ", pinned = " + (pinned ? "1" : "0") + " WHERE id = " + std::to_string(id));
    return id;
  }
  std::vector<std::string> contents(std::string_view search = "", int64_t limit = 1000) {
    std::vector<std::string> out;
    auto items = db.list_items(search, limit);
    for (auto& it : items.value()) out.push_back(it.content);
    return out;
  }
};

const std::vector<std::string> ALL_COLUMNS = {
    "id",        "kind",         "content",         "image_path", "hash",      "pinned",   "created_at",
    "orig_kind", "orig_content", "orig_image_path", "session_id", "task_name", "ai_result"};

}  // namespace

TEST(ItemKind, TextsAndLenientReading) {
  EXPECT_STREQ(item_kind_text(ItemKind::Text), "text");
  EXPECT_STREQ(item_kind_text(ItemKind::Image), "image");
  EXPECT_STREQ(item_kind_text(ItemKind::Files), "files");
  EXPECT_EQ(item_kind_from_text("image"), ItemKind::Image);
  EXPECT_EQ(item_kind_from_text("files"), ItemKind::Files);
  for (const char* s : {"text", "IMAGE", "files ", "", "Image"}) EXPECT_EQ(item_kind_from_text(s), ItemKind::Text) << s;
}

TEST(OpenDb, CreatesTheFullSchemaOnceAndReopens) {
  test::TempDir dir;
  {
    auto db = open_db(dir.path() / "history.db");
    ASSERT_TRUE(db) << db.error().full_text();
    EXPECT_EQ(table_columns(*db).value(), ALL_COLUMNS);
    EXPECT_NE(table_sql(*db).find("id INTEGER PRIMARY KEY AUTOINCREMENT"), std::string::npos);
    ASSERT_TRUE(db->insert_item(text_item("kept")));
  }
  auto again = open_db(dir.path() / "history.db");
  ASSERT_TRUE(again);
  EXPECT_EQ(table_columns(*again).value(), ALL_COLUMNS);
  EXPECT_EQ(again->list_items("", 10).value().size(), 1u);
}

TEST(OpenDb, FailuresCarryTheContext) {
  test::TempDir dir;
  auto missing = open_db(dir.path() / "no" / "such" / "history.db");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "打开历史数据库失败");
  EXPECT_FALSE(missing.error().causes.empty());

  test::write_all(dir.path() / "garbage.db", std::string(4096, 'x'));
  auto garbage = open_db(dir.path() / "garbage.db");
  ASSERT_FALSE(garbage);
  EXPECT_NE(garbage.error().full_text().find("not a database"), std::string::npos);
  EXPECT_EQ(test::read_all(dir.path() / "garbage.db"), std::string(4096, 'x'));
}

TEST(OpenDb, RebuildsATableWithoutAutoincrementOnceKeepingRowsAndIds) {
  test::TempDir dir;
  auto path = dir.path() / "history.db";
  int64_t version = 0;
  // An early layout: plain integer key, none of the later columns but task_name.
  write_old_db(path,
               "CREATE TABLE items(id INTEGER PRIMARY KEY, kind TEXT NOT NULL, content TEXT NOT NULL DEFAULT '', "
               "image_path TEXT, hash TEXT NOT NULL UNIQUE, pinned INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT "
               "NULL, task_name TEXT);"
               "INSERT INTO items(id, kind, content, hash, pinned, created_at, task_name) VALUES"
               "(3, 'text', 'three', 'h3', 1, 30, 'T'), (7, 'files', '/a\n/b', 'h7', 0, 70, NULL), "
               "(9, 'text', 'nine', 'h9', 0, 90, NULL);");
  {
    auto db = open_db(path);
    ASSERT_TRUE(db) << db.error().full_text();
    EXPECT_NE(table_sql(*db).find("AUTOINCREMENT"), std::string::npos);
    // Added columns come in their fixed order after the ones already there.
    std::vector<std::string> cols = table_columns(*db).value();
    ASSERT_EQ(cols.size(), 13u);
    EXPECT_EQ(cols, ALL_COLUMNS);  // the rebuild lays the table out in canonical order
    auto three = db->get_item(3);
    ASSERT_TRUE(three);
    EXPECT_EQ(three->content, "three");
    EXPECT_TRUE(three->pinned);
    EXPECT_EQ(three->task_name, "T");
    EXPECT_EQ(db->get_item(7)->kind, ItemKind::Files);
    // Ids are never reused after the rebuild, also for the largest one.
    const int64_t nine[] = {9};
    ASSERT_EQ(db->delete_items(nine, {}).value(), 1);
    ASSERT_TRUE(db->insert_item(text_item("new")));
    EXPECT_GT(db->find_id_by_hash(sha256_hex("new")).value(), 9);
    version = schema_version(*db);
  }
  // The next start finds AUTOINCREMENT and changes nothing in the schema.
  auto db = open_db(path);
  ASSERT_TRUE(db);
  EXPECT_EQ(schema_version(*db), version);
  EXPECT_EQ(db->list_items("", 10).value().size(), 3u);
}

TEST(OpenDb, AddsExactlyTheMissingColumnsInOrder) {
  test::TempDir dir;
  auto path = dir.path() / "history.db";
  // Lower-case "autoincrement" counts: this table must not be rebuilt.
  write_old_db(path,
               "CREATE TABLE items(id integer primary key autoincrement, kind TEXT NOT NULL, content TEXT NOT NULL "
               "DEFAULT '', image_path TEXT, hash TEXT NOT NULL UNIQUE, pinned INTEGER NOT NULL DEFAULT 0, created_at "
               "INTEGER NOT NULL, session_id TEXT, orig_kind TEXT);"
               "INSERT INTO items(kind, content, hash, created_at, session_id) VALUES('text', 'x', 'hx', 1, 's1');");
  auto db = open_db(path);
  ASSERT_TRUE(db) << db.error().full_text();
  std::vector<std::string> expected = {
      "id",         "kind",      "content",      "image_path",      "hash",      "pinned",   "created_at",
      "session_id", "orig_kind", "orig_content", "orig_image_path", "task_name", "ai_result"};
  EXPECT_EQ(table_columns(*db).value(), expected);
  EXPECT_NE(table_sql(*db).find("id integer primary key autoincrement"), std::string::npos);
  auto x = db->list_items("", 10).value();
  ASSERT_EQ(x.size(), 1u);
  EXPECT_EQ(x[0].session_id, "s1");
}

TEST(InsertItem, SameContentTwiceKeepsOneEntryAndMovesItToTheTop) {
  Store s;
  int64_t id = s.add("same", 100);
  s.add("other", 200);
  ASSERT_TRUE(s.db.toggle_pin(id));
  ASSERT_TRUE(s.db.set_ai_result(id, "result", std::string("sess")));
  ASSERT_TRUE(s.db.toggle_pin(s.db.find_id_by_hash(sha256_hex("other")).value()));

  ClipItem again = text_item("same");
  again.kind = ItemKind::Files;  // only the time of an existing entry changes
  again.content = "ignored";
  again.hash = sha256_hex("same");
  ASSERT_TRUE(s.db.insert_item(again));

  auto items = s.db.list_items("", 10).value();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].id, id);
  EXPECT_EQ(items[0].kind, ItemKind::Text);
  EXPECT_EQ(items[0].content, "same");
  EXPECT_TRUE(items[0].pinned);
  EXPECT_EQ(items[0].ai_result, "result");
  EXPECT_EQ(items[0].session_id, "sess");
  EXPECT_GT(items[0].created_at, 200);
}

// Megabytes of text go into the row and come back byte for byte, through a fresh
// connection too.
TEST(InsertItem, ABigTextIsStoredByteForByte) {
  Store s;
  std::string text;
  for (int i = 0; text.size() < (size_t{3} << 20); ++i) text += "第 " + std::to_string(i) + " 行 line\n";
  ASSERT_TRUE(s.db.insert_item(text_item(text)));
  auto id = s.db.find_id_by_hash(sha256_hex(text));
  ASSERT_TRUE(id);
  EXPECT_TRUE(s.db.get_item(*id).value().content == text);
  Db again = Store::open(s.dir.path());
  auto items = again.list_items("", 10).value();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(items[0].content == text);
}

// Big rows are built in blocks kept from the rows before: each text, bigger or smaller
// than the one before it or beyond what is kept, must still come back whole.
TEST(InsertItem, BigTextsOneAfterAnotherAreEachStoredByteForByte) {
  Store s;
  std::vector<std::string> texts;
  for (size_t size : {size_t{3} << 20, (size_t{3} << 20) + 1, size_t{2} << 20, size_t{9} << 20, size_t{5} << 20}) {
    std::string t;
    for (int i = 0; t.size() < size; ++i) t += std::to_string(texts.size()) + " line " + std::to_string(i) + "\n";
    t.resize(size);
    texts.push_back(std::move(t));
    ASSERT_TRUE(s.db.insert_item(text_item(texts.back())));
  }
  for (const auto& t : texts) {
    auto id = s.db.find_id_by_hash(sha256_hex(t));
    ASSERT_TRUE(id);
    EXPECT_TRUE(s.db.get_item(*id).value().content == t) << t.size();
  }
}

TEST(ListItems, SearchPatternsAndCounts) {
  Store s;
  s.add("Alpha beta", 1);
  s.add("gamma 100%", 2);
  s.add("a_b", 3);
  s.add("it's; DROP TABLE items; --", 4);
  s.add_item(image_item(s.dir.path() / "images" / "p.png"), 5);
  struct Case {
    std::string search;
    std::vector<std::string> expected;  // newest first
  } cases[] = {
      {"", {"", "it's; DROP TABLE items; --", "a_b", "gamma 100%", "Alpha beta"}},
      {"alpha", {"Alpha beta"}},                                                     // LIKE ignores ASCII case
      {"%", {"", "it's; DROP TABLE items; --", "a_b", "gamma 100%", "Alpha beta"}},  // "%%%" matches even ""
      {"a", {"it's; DROP TABLE items; --", "a_b", "gamma 100%", "Alpha beta"}},      // never the empty image
      {"a_b", {"a_b", "Alpha beta"}},                                                // "_" is any one character ("a b")
      {"0%", {"gamma 100%"}},
      {"it's; DROP", {"it's; DROP TABLE items; --"}},  // quotes stay data
      {"nothing", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(s.contents(c.search), c.expected) << "search " << c.search;
    auto counts = s.db.count_items(c.search);
    ASSERT_TRUE(counts);
    EXPECT_EQ(counts->total, 5) << c.search;
    EXPECT_EQ(counts->matched, static_cast<int64_t>(c.expected.size())) << c.search;
  }
  EXPECT_EQ(s.contents("", 2).size(), 2u);
  EXPECT_EQ(table_columns(s.db).value().size(), 13u);  // the table survived the search
}

TEST(ListItems, PinnedFirstThenNewest) {
  Store s;
  s.add("old pinned", 1, true);
  s.add("new", 30);
  s.add("mid", 20);
  s.add("newer pinned", 5, true);
  EXPECT_EQ(s.contents(), (std::vector<std::string>{"newer pinned", "old pinned", "new", "mid"}));
}

// Times are whole seconds: of two copies made within one, the later is on top, also
// among the pinned, and pruning drops the earlier of them first.
TEST(ListItems, EntriesOfOneSecondListTheLaterFirst) {
  Store s;
  const std::tuple<const char*, int64_t, bool> stored[] = {
      {"before", 99, false}, {"first", 100, false}, {"second", 100, false}, {"third", 100, false},
      {"pin a", 7, true},    {"pin b", 7, true},    {"after", 101, false}};
  for (const auto& [text, at, pinned] : stored) s.add(text, at, pinned);
  EXPECT_EQ(s.contents(), (std::vector<std::string>{"pin b", "pin a", "after", "third", "second", "first", "before"}));
  EXPECT_EQ(s.contents("", 3), (std::vector<std::string>{"pin b", "pin a", "after"}));
  ASSERT_TRUE(s.db.prune_items(3));
  EXPECT_EQ(s.contents(), (std::vector<std::string>{"pin b", "pin a", "after", "third", "second"}));
}

// A history written with the index that ordered entries of one second by id ascending
// gets the one with the id in its place.
TEST(OpenDb, ReplacesTheOrderIndexWithoutTheId) {
  test::TempDir dir;
  {
    sqlite3* conn = nullptr;
    ASSERT_EQ(sqlite3_open(path_text(dir.path() / "history.db").c_str(), &conn), SQLITE_OK);
    exec(conn,
         "CREATE TABLE items(id INTEGER PRIMARY KEY AUTOINCREMENT, kind TEXT NOT NULL, content TEXT, image_path TEXT,"
         " hash TEXT UNIQUE, pinned INTEGER DEFAULT 0, created_at INTEGER);"
         "CREATE INDEX idx_items_pinned_time ON items(pinned DESC, created_at DESC);"
         "INSERT INTO items(kind, content, hash, created_at) VALUES ('text', 'one', 'h1', 5), ('text', 'two', 'h2', "
         "5);");
    sqlite3_close(conn);
  }
  Db db = Store::open(dir.path());
  auto indexes = [&] {
    std::vector<std::string> out;
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db.handle(),
                       "SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY name", -1, &st,
                       nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
    return out;
  };
  EXPECT_EQ(indexes(), (std::vector<std::string>{"idx_items_order", "idx_items_time"}));
  std::vector<std::string> listed;
  auto items = db.list_items("", 10);
  ASSERT_TRUE(items);
  for (auto& it : *items) listed.push_back(it.content);
  EXPECT_EQ(listed, (std::vector<std::string>{"two", "one"}));
}

TEST(ReadRows, KindTextsOrigAndUnreadableRows) {
  Store s;
  exec(s.db.handle(),
       "INSERT INTO items(id, kind, content, hash, created_at) VALUES (1, 'TEXT', 'a', 'h1', 5), "
       "(2, 'image ', 'b', 'h2', 4), (3, 'files', 'c', 'h3', 3);"
       "INSERT INTO items(id, kind, content, hash, created_at, orig_kind, orig_content, orig_image_path) VALUES "
       "(4, 'text', 'result', 'h4', 2, 'image', NULL, '/x/p.png');"
       "INSERT INTO items(id, kind, content, hash, created_at) VALUES (5, 'text', X'00ff', 'h5', 1);"
       "INSERT INTO items(id, kind, content, hash, created_at) VALUES (6, 'text', 'late', 'h6', 'soon');");
  auto items = s.db.list_items("", 10).value();
  ASSERT_EQ(items.size(), 4u);  // the blob content and the text time are skipped
  EXPECT_EQ(items[0].kind, ItemKind::Text);
  EXPECT_EQ(items[1].kind, ItemKind::Text);
  EXPECT_EQ(items[2].kind, ItemKind::Files);
  EXPECT_FALSE(items[0].orig);
  ASSERT_TRUE(items[3].orig);
  EXPECT_EQ(items[3].orig->kind, ItemKind::Image);
  EXPECT_EQ(items[3].orig->content, "");
  EXPECT_EQ(items[3].orig->image_path, "/x/p.png");
  EXPECT_EQ(items[3].orig->id, 0);
  EXPECT_FALSE(s.db.get_item(5));
  EXPECT_FALSE(s.db.get_item(6));
  EXPECT_FALSE(s.db.get_item(99));
  EXPECT_FALSE(s.db.find_id_by_hash("nope"));
}

TEST(PruneItems, KeepsPinnedAndTheNewestUnpinned) {
  Store s;
  s.add("p1", 1, true);
  s.add("p2", 2, true);
  s.add("p3", 3, true);
  for (int i = 0; i < 5; ++i) s.add("u" + std::to_string(i), 10 + i);
  ASSERT_TRUE(s.db.prune_items(2));
  EXPECT_EQ(s.contents(), (std::vector<std::string>{"p3", "p2", "p1", "u4", "u3"}));
  ASSERT_TRUE(s.db.prune_items(100));  // nothing over the limit
  EXPECT_EQ(s.contents().size(), 5u);
  ASSERT_TRUE(s.db.prune_items(0));
  EXPECT_EQ(s.contents(), (std::vector<std::string>{"p3", "p2", "p1"}));
}

// The index walk from the old end removes exactly the rows that the statement keeping
// the newest max_items unpinned ones (in the list's order) would: with many equal
// times, gaps in the ids and pin values other than 0 and 1, for limits around the
// table's size.
TEST(PruneItems, RemovesWhatTheKeepNewestStatementRemoves) {
  const char* const KEEP_NEWEST =
      "DELETE FROM items WHERE pinned = 0 AND id NOT IN (\n"
      "SELECT id FROM items WHERE pinned = 0 ORDER BY created_at DESC, id DESC LIMIT ?1\n"
      ")";
  auto fill = [](Db& db, unsigned seed) {
    std::mt19937 rng(seed);
    exec(db.handle(), "BEGIN");
    for (int i = 0; i < 400; ++i) {
      int pin = rng() % 10 == 0 ? 1 : rng() % 40 == 0 ? 2 : rng() % 40 == 0 ? -1 : 0;
      exec(db.handle(), "INSERT INTO items(kind, content, hash, pinned, created_at) VALUES('text', 't" +
                            std::to_string(i) + "', 'h" + std::to_string(i) + "', " + std::to_string(pin) + ", " +
                            std::to_string(rng() % 50) + ")");
    }
    exec(db.handle(), "DELETE FROM items WHERE id % 7 = 0");
    exec(db.handle(), "COMMIT");
  };
  auto ids = [](Db& db) {
    std::vector<int64_t> out;
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db.handle(), "SELECT id FROM items ORDER BY id", -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) out.push_back(sqlite3_column_int64(st, 0));
    sqlite3_finalize(st);
    return out;
  };
  for (unsigned seed : {1u, 2u, 3u}) {
    Store ours, reference;
    fill(ours.db, seed);
    fill(reference.db, seed);
    ASSERT_EQ(ids(ours.db), ids(reference.db));
    // Each limit prunes what the one before left.
    for (int64_t limit : {-1, 1000, 400, 342, 301, 300, 299, 290, 150, 37, 2, 1, 0}) {
      SCOPED_TRACE("seed " + std::to_string(seed) + ", max_items " + std::to_string(limit));
      ASSERT_TRUE(ours.db.prune_items(limit));
      sqlite3_stmt* st = nullptr;
      ASSERT_EQ(sqlite3_prepare_v2(reference.db.handle(), KEEP_NEWEST, -1, &st, nullptr), SQLITE_OK);
      sqlite3_bind_int64(st, 1, limit);
      EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
      sqlite3_finalize(st);
      EXPECT_EQ(ids(ours.db), ids(reference.db));
    }
    EXPECT_FALSE(ids(ours.db).empty());  // the pinned ones stay
  }
}

namespace {

int64_t scalar(sqlite3* conn, const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(conn, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
  int64_t v = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
  sqlite3_finalize(st);
  return v;
}

std::vector<int64_t> ids_where(sqlite3* conn, const std::string& sql) {
  std::vector<int64_t> out;
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(conn, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
  while (sqlite3_step(st) == SQLITE_ROW) out.push_back(sqlite3_column_int64(st, 0));
  sqlite3_finalize(st);
  return out;
}

// Counts the statements a connection runs that count rows.
struct CountWatch {
  int counts = 0;
  explicit CountWatch(sqlite3* conn) {
    sqlite3_trace_v2(
        conn, SQLITE_TRACE_STMT,
        [](unsigned, void* self, void*, void* sql) {
          if (std::string_view(static_cast<const char*>(sql)).find("COUNT(*)") != std::string_view::npos)
            ++static_cast<CountWatch*>(self)->counts;
          return 0;
        },
        this);
  }
};

}  // namespace

// Pruning keeps the number of unpinned rows between stores instead of counting them
// each time. After every kind of write the store can see, by this connection, another
// one or the file's schema, pruning to one fewer than a fresh count must remove
// exactly the one row that the keep-newest statement would.
TEST(PruneItems, TheKeptCountAgreesWithAFreshCountAfterEveryKindOfWrite) {
  Store s;
  sqlite3* conn = s.db.handle();
  for (int i = 0; i < 40; ++i) s.add("old " + std::to_string(i), 100 + i, i % 10 == 0);
  int next = 0;
  auto new_text = [&] { return text_item("new " + std::to_string(next++)); };
  auto other = [&](const std::string& sql) {
    sqlite3* c = nullptr;
    ASSERT_EQ(sqlite3_open(path_text(s.dir.path() / "history.db").c_str(), &c), SQLITE_OK);
    exec(c, sql);
    sqlite3_close(c);
  };
  auto unpinned_rows = [&] { return scalar(conn, "SELECT COUNT(*) FROM items WHERE pinned = 0"); };
  auto some_unpinned = [&] { return scalar(conn, "SELECT MAX(id) FROM items WHERE pinned = 0"); };
  auto some_pinned = [&] { return scalar(conn, "SELECT MAX(id) FROM items WHERE pinned = 1"); };
  const std::pair<const char*, std::function<void()>> writes[] = {
      {"nothing", [] {}},
      {"a new entry", [&] { ASSERT_TRUE(s.db.insert_item(new_text())); }},
      {"an entry stored again", [&] { ASSERT_TRUE(s.db.insert_item(text_item("new " + std::to_string(next - 1)))); }},
      {"a pinned entry stored again", [&] { ASSERT_TRUE(s.db.insert_item(text_item("old 10"))); }},
      {"a pin", [&] { ASSERT_TRUE(s.db.toggle_pin(some_unpinned())); }},
      {"an unpin", [&] { ASSERT_TRUE(s.db.toggle_pin(some_pinned())); }},
      {"a pin of no entry", [&] { ASSERT_TRUE(s.db.toggle_pin(999'999)); }},
      {"a deletion",
       [&] {
         const int64_t ids[] = {some_unpinned()};
         ASSERT_EQ(s.db.delete_items(ids, {}).value(), 1);
       }},
      {"an AI result shown as content",
       [&] {
         ASSERT_TRUE(s.db.set_ai_result(some_unpinned(), "结果", std::nullopt));
         ASSERT_TRUE(s.db.set_show_task_result(true));
       }},
      {"a store in a transaction",
       [&] {
         ASSERT_TRUE(s.db.in_transaction([&]() -> Result<void> {
           if (auto r = s.db.insert_item(new_text()); !r) return r;
           return s.db.prune_items(1'000);
         }));
       }},
      {"a store rolled back",
       [&] {
         ASSERT_FALSE(s.db.in_transaction([&]() -> Result<void> {
           EXPECT_TRUE(s.db.insert_item(new_text()));
           EXPECT_TRUE(s.db.prune_items(1'000));
           return fail("中途失败");
         }));
       }},
      {"a row written on the raw connection",
       [&] {
         exec(conn,
              "INSERT INTO items(kind, content, hash, pinned, created_at) VALUES('text', 'raw', 'raw-hash', 0, 5)");
       }},
      {"a row written by another connection",
       [&] {
         other("INSERT INTO items(kind, content, hash, pinned, created_at) VALUES('text', 'o', 'other-hash', 0, 6)");
       }},
      {"rows pinned by another connection", [&] { other("UPDATE items SET pinned = 2 WHERE id % 3 = 0"); }},
      // Rows the trigger changes are not the insert's own: counted after the trigger
      // is there, a new entry must still not count as unpinned.
      {"a trigger that pins every new entry, then stores",
       [&] {
         exec(conn,
              "CREATE TRIGGER pin_new AFTER INSERT ON items BEGIN UPDATE items SET pinned = 1 WHERE id = new.id; END");
         ASSERT_TRUE(s.db.prune_items(unpinned_rows()));
         ASSERT_TRUE(s.db.insert_item(new_text()));
       }},
      {"the trigger dropped", [&] { exec(conn, "DROP TRIGGER pin_new"); }},
      {"the history cleared but for five",
       [&] {
         auto keep = ids_where(conn, "SELECT id FROM items WHERE pinned = 0 ORDER BY id LIMIT 5");
         ASSERT_TRUE(s.db.clear_history(keep));
       }},
      // Last: the copy has no id column of its own.
      {"the table replaced by a copy without one unpinned row",
       [&] {
         exec(conn,
              "ALTER TABLE items RENAME TO all_items;\n"
              "CREATE TABLE items AS SELECT * FROM all_items\n"
              "WHERE id != (SELECT MIN(id) FROM all_items WHERE pinned = 0);\n"
              "CREATE UNIQUE INDEX items_hash ON items(hash)");
       }},
  };
  for (const auto& [what, write] : writes) {
    SCOPED_TRACE(std::string("after ") + what);
    // A few stores into a full history, as the listener makes them: the count
    // follows each insert and each pruned row.
    int64_t full = unpinned_rows();
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(s.db.insert_item(new_text()));
      ASSERT_TRUE(s.db.prune_items(full));
      ASSERT_EQ(unpinned_rows(), full);
    }
    write();
    if (HasFatalFailure()) return;
    int64_t unpinned = unpinned_rows();
    ASSERT_GT(unpinned, 1);
    int64_t limit = unpinned - 1;
    auto kept = ids_where(conn,
                          "SELECT id FROM items WHERE pinned IS NOT 0 OR id IN (SELECT id FROM items WHERE pinned = 0 "
                          "ORDER BY created_at DESC, id DESC LIMIT " +
                              std::to_string(limit) + ") ORDER BY id");
    ASSERT_TRUE(s.db.prune_items(limit));
    EXPECT_EQ(ids_where(conn, "SELECT id FROM items ORDER BY id"), kept);
  }
}

// While only stores happen, a full history is counted once, not on every store.
TEST(PruneItems, AFullHistoryIsCountedOnceWhileOnlyStoresHappen) {
  Store s;
  for (int i = 0; i < 50; ++i) s.add("old " + std::to_string(i), 100 + i);
  CountWatch watch(s.db.handle());
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(s.db.in_transaction([&]() -> Result<void> {
      if (auto r = s.db.insert_item(text_item("new " + std::to_string(i))); !r) return r;
      if (i % 4 == 0) {
        // An entry copied again moves to the top; the count stays.
        if (auto r = s.db.insert_item(text_item("new 0")); !r) return r;
      }
      return s.db.prune_items(50);
    }));
  }
  EXPECT_EQ(watch.counts, 1);
  EXPECT_EQ(s.db.count_items("").value().total, 50);
  // A pinned entry no longer counts against the limit: the next store prunes nothing.
  ASSERT_TRUE(s.db.toggle_pin(s.db.find_id_by_hash(sha256_hex("new 5")).value()));
  ASSERT_TRUE(s.db.insert_item(text_item("after the pin")));
  ASSERT_TRUE(s.db.prune_items(50));
  EXPECT_EQ(watch.counts, 3);  // counted again after the pin (count_items above is the second)
  EXPECT_EQ(s.db.count_items("").value().total, 51);
}

TEST(DeleteItems, OnlyUnpinnedAndNotKept) {
  Store s;
  int64_t a = s.add("a", 1), b = s.add("b", 2, true), c = s.add("c", 3), d = s.add("d", 4);
  EXPECT_EQ(s.db.delete_items({}, {}).value(), 0);
  const int64_t ids[] = {a, b, c}, keep[] = {c};
  EXPECT_EQ(s.db.delete_items(ids, keep).value(), 1);
  EXPECT_EQ(s.contents(), (std::vector<std::string>{"b", "d", "c"}));
  const int64_t keep_d[] = {d};
  EXPECT_EQ(s.db.clear_history(keep_d).value(), 1);
  EXPECT_EQ(s.contents(), (std::vector<std::string>{"b", "d"}));
  EXPECT_EQ(s.db.clear_history({}).value(), 1);
  EXPECT_EQ(s.contents(), (std::vector<std::string>{"b"}));

  // With no ids nothing runs at all, so even a store without its table answers 0.
  exec(s.db.handle(), "DROP TABLE items");
  EXPECT_EQ(s.db.delete_items({}, keep).value(), 0);
  EXPECT_FALSE(s.db.delete_items(ids, {}));
  EXPECT_FALSE(s.db.list_items("", 10));
  EXPECT_FALSE(s.db.count_items(""));
}

TEST(DeleteItems, MoreIdsThanTheParameterLimitIsAnError) {
  Store s;
  s.add("a", 1);
  int limit = sqlite3_limit(s.db.handle(), SQLITE_LIMIT_VARIABLE_NUMBER, -1);
  std::vector<int64_t> ids(static_cast<size_t>(limit) + 1, 1);
  auto del = s.db.delete_items(ids, {});
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().message, "删除条目失败");
  EXPECT_NE(del.error().full_text().find("too many SQL variables"), std::string::npos);
  EXPECT_FALSE(s.db.clear_history(ids));
  EXPECT_EQ(s.contents().size(), 1u);
}

TEST(AiResults, SetReplaceAndSwitchTheWayResultsAreShown) {
  Store s;
  int64_t t = s.add("text", 1);
  int64_t img = s.add_item(image_item("/pics/p.png"), 2);
  int64_t none = s.add("plain", 3);
  ASSERT_TRUE(s.db.set_task_name(t, "翻译"));
  ASSERT_TRUE(s.db.set_ai_result(t, "结果", std::string("s1")));
  ASSERT_TRUE(s.db.set_ai_result(t, "结果", std::nullopt));  // keeps the session id
  ASSERT_TRUE(s.db.set_ai_result(img, "描述", std::nullopt));

  EXPECT_EQ(s.db.set_show_task_result(true).value(), 2);
  auto ti = s.db.get_item(t).value();
  EXPECT_EQ(ti.kind, ItemKind::Text);
  EXPECT_EQ(ti.content, "结果");
  EXPECT_EQ(ti.hash, "ai:" + std::to_string(t) + ":" + sha256_hex("结果"));
  EXPECT_EQ(ti.session_id, "s1");
  EXPECT_EQ(ti.task_name, "翻译");
  EXPECT_FALSE(ti.ai_result);
  ASSERT_TRUE(ti.orig);
  EXPECT_EQ(ti.orig->content, "text");
  EXPECT_EQ(ti.created_at, 1);
  auto ii = s.db.get_item(img).value();
  EXPECT_EQ(ii.kind, ItemKind::Text);
  EXPECT_FALSE(ii.image_path);
  EXPECT_EQ(ii.orig->kind, ItemKind::Image);
  EXPECT_EQ(ii.orig->image_path, "/pics/p.png");

  EXPECT_EQ(s.db.set_show_task_result(true).value(), 0);  // nothing left in ai_result

  EXPECT_EQ(s.db.set_show_task_result(false).value(), 2);
  ii = s.db.get_item(img).value();
  EXPECT_EQ(ii.kind, ItemKind::Image);
  EXPECT_EQ(ii.image_path, "/pics/p.png");
  EXPECT_EQ(ii.content, "");
  EXPECT_EQ(ii.ai_result, "描述");
  EXPECT_FALSE(ii.orig);
  EXPECT_TRUE(ii.hash.starts_with("ai:"));
  EXPECT_FALSE(s.db.get_item(none)->ai_result);

  // A replaced entry that gets a newer result keeps its former clip when switched on.
  ClipItem former = s.db.get_item(t).value();
  ASSERT_TRUE(s.db.replace_with_result(t, "新结果", "ai:x", former, std::nullopt));
  ti = s.db.get_item(t).value();
  EXPECT_EQ(ti.content, "新结果");
  EXPECT_EQ(ti.hash, "ai:x");
  EXPECT_EQ(ti.session_id, "s1");
  EXPECT_GT(ti.created_at, 1000);
  EXPECT_EQ(ti.orig->content, "text");
  ASSERT_TRUE(s.db.set_ai_result(t, "第三", std::string("s2")));
  EXPECT_EQ(s.db.set_show_task_result(true).value(), 2);  // t and the picture again
  ti = s.db.get_item(t).value();
  EXPECT_EQ(ti.content, "第三");
  EXPECT_EQ(ti.orig->content, "text");
  EXPECT_EQ(ti.session_id, "s2");
}

// A picture file and its thumbnail in the store's images folder.
static fs::path picture_file(const fs::path& images, const std::string& name) {
  fs::create_directories(images / "thumbs");
  test::write_all(images / name, "png");
  test::write_all(thumb_path(images / name), "thumb");
  return images / name;
}

TEST(ImageFiles, RemovedWithTheLastEntryThatRefersToThem) {
  Store s;
  auto images = s.dir.path() / "images";
  auto picture = [&](const std::string& name) { return picture_file(images, name); };
  auto old_png = picture("old.png");
  auto shared_png = picture("shared.png");
  auto gone_png = picture("gone.png");
  auto kept_png = picture("kept.png");
  test::TempDir elsewhere;
  auto foreign = elsewhere.path() / "user.png";
  test::write_all(foreign, "not ours");

  s.add_item(image_item(old_png), 1);  // pruned below
  int64_t shared = s.add_item(image_item(shared_png), 2);
  // An AI result that replaced a copy of the same picture still refers to it.
  int64_t holder = s.add("holder", 3, true);
  ASSERT_TRUE(s.db.replace_with_result(holder, "r", "ai:h", image_item(shared_png), std::nullopt));
  int64_t gone = s.add_item(image_item(gone_png), 4);
  int64_t kept = s.add_item(image_item(kept_png), 5, true);
  int64_t outside = s.add_item(image_item(foreign), 6);
  for (int i = 0; i < 3; ++i) s.add("t" + std::to_string(i), 10 + i);

  ASSERT_TRUE(s.db.prune_items(6));  // removes the oldest unpinned entry only
  EXPECT_FALSE(fs::exists(old_png));
  EXPECT_FALSE(fs::exists(thumb_path(old_png)));

  const int64_t ids[] = {shared, gone, kept};
  EXPECT_EQ(s.db.delete_items(ids, {}).value(), 2);
  EXPECT_TRUE(fs::exists(shared_png));  // still the former clip of "holder"
  EXPECT_TRUE(fs::exists(thumb_path(shared_png)));
  EXPECT_FALSE(fs::exists(gone_png));
  EXPECT_FALSE(fs::exists(thumb_path(gone_png)));
  EXPECT_TRUE(fs::exists(kept_png));  // pinned, not deleted

  const int64_t none[] = {0};
  ASSERT_TRUE(s.db.clear_history(none));
  EXPECT_FALSE(s.db.get_item(outside));
  EXPECT_TRUE(fs::exists(foreign));  // never a file outside the program's folder
  EXPECT_TRUE(fs::exists(kept_png));

  exec(s.db.handle(), "UPDATE items SET pinned = 0");
  ASSERT_TRUE(s.db.clear_history({}));
  EXPECT_FALSE(fs::exists(kept_png));
  EXPECT_FALSE(fs::exists(shared_png));
  EXPECT_FALSE(fs::exists(thumb_path(shared_png)));
}

// A picture's file copied as a file list: the list names the file, so deleting,
// pruning or clearing the picture's own entry must leave the file in place.
TEST(ImageFiles, KeptWhileAFileListNamesThem) {
  Store s;
  auto images = s.dir.path() / "images";
  auto picture = [&](const std::string& name) { return picture_file(images, name); };
  auto listed = picture("listed.png");
  auto formerly_listed = picture("formerly.png");
  auto alone = picture("alone.png");
  auto files_item = [](const std::string& content) {
    ClipItem it;
    it.kind = ItemKind::Files;
    it.content = content;
    it.hash = sha256_hex(content);
    return it;
  };
  int64_t a = s.add_item(image_item(listed), 1);
  s.add_item(files_item("/home/u/notes.txt\n" + listed.string()), 2);
  int64_t b = s.add_item(image_item(formerly_listed), 3);
  // A file list whose content an AI result replaced still names its files.
  int64_t holder = s.add("holder", 4);
  ASSERT_TRUE(s.db.replace_with_result(holder, "r", "ai:h", files_item((images / "." / "formerly.png").string()),
                                       std::nullopt));
  int64_t c = s.add_item(image_item(alone), 5);

  const int64_t ids[] = {a, b, c};
  EXPECT_EQ(s.db.delete_items(ids, {}).value(), 3);
  EXPECT_TRUE(fs::exists(listed));
  EXPECT_TRUE(fs::exists(thumb_path(listed)));
  EXPECT_TRUE(fs::exists(formerly_listed));
  EXPECT_FALSE(fs::exists(alone));

  // Pruning and clearing go by the same check.
  s.add_item(image_item(listed), 6);
  ASSERT_TRUE(s.db.prune_items(2));
  EXPECT_TRUE(fs::exists(listed));
  ASSERT_TRUE(s.db.clear_history({}));
  EXPECT_FALSE(fs::exists(listed));          // nothing names it any more
  EXPECT_TRUE(fs::exists(formerly_listed));  // a file list's own files are never removed
}

TEST(ListPage, KnowsTheMatchesOnlyWhenTheQueryRanOutBeforeItsLimit) {
  Store s;
  s.add("apple pie", 1);
  s.add("apple tart", 2);
  s.add("banana", 3);
  exec(s.db.handle(),
       "INSERT INTO items(kind, content, hash, created_at) VALUES ('text', 'apple ' || 'x', 'hb', 'late')");
  struct Case {
    std::string search;
    int64_t limit;
    size_t items;
    std::optional<int64_t> matched;
  } cases[] = {
      {"apple", 10, 2, 3},  // the unreadable row matches too, as COUNT counts it
      {"apple", 3, 2, std::nullopt},
      {"apple", 2, 1, std::nullopt},  // the row with a text time sorts first
      {"", 10, 3, 4},
      {"zzz", 10, 0, 0},
      {"apple", -1, 2, 3},
  };
  for (const auto& c : cases) {
    auto page = s.db.list_page(c.search, c.limit);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->items.size(), c.items) << c.search << " " << c.limit;
    EXPECT_EQ(page->matched, c.matched) << c.search << " " << c.limit;
    if (c.matched) {
      EXPECT_EQ(s.db.count_items(c.search)->matched, *c.matched);
    }
  }
}

TEST(Transactions, AllWritesOrNoneAndPicturesGoOnlyAfterTheCommit) {
  Store s;
  auto images = s.dir.path() / "images";
  fs::create_directories(images);
  auto png = images / "p.png";
  test::write_all(png, "png");
  int64_t pic = s.add_item(image_item(png), 1);
  s.add("a", 2);

  // A failure after a deletion brings the row back, and its picture is still there.
  const int64_t ids[] = {pic};
  auto failed = s.db.in_transaction([&]() -> Result<void> {
    EXPECT_EQ(s.db.delete_items(ids, {}).value(), 1);
    EXPECT_TRUE(fs::exists(png));  // not yet: the transaction may still roll back
    EXPECT_TRUE(s.db.insert_item(text_item("b")));
    return fail("中途失败");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "中途失败");
  EXPECT_TRUE(s.db.get_item(pic));
  EXPECT_TRUE(fs::exists(png));
  EXPECT_EQ(s.contents(), (std::vector<std::string>{"a", ""}));

  auto done = s.db.in_transaction([&]() -> Result<int64_t> { return s.db.delete_items(ids, {}); });
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, 1);
  EXPECT_FALSE(fs::exists(png));
}

TEST(AiResults, ShowingResultsChangesEveryEntryOrNone) {
  Store s;
  int64_t first = s.add("one", 1);
  int64_t second = s.add("two", 2);
  ASSERT_TRUE(s.db.set_ai_result(first, "r1", std::nullopt));
  ASSERT_TRUE(s.db.set_ai_result(second, "r2", std::nullopt));
  // An entry already holding the hash the second result would get makes its update fail.
  s.add_item(text_item("x"), 3);
  exec(s.db.handle(),
       "UPDATE items SET hash = 'ai:" + std::to_string(second) + ":" + sha256_hex("r2") + "' WHERE content = 'x'");

  auto r = s.db.set_show_task_result(true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "切换任务结果显示失败");
  EXPECT_NE(r.error().full_text().find("UNIQUE"), std::string::npos);
  for (int64_t id : {first, second}) {
    auto it = s.db.get_item(id).value();
    EXPECT_FALSE(it.orig) << id;
    EXPECT_TRUE(it.ai_result) << id;
  }
}

namespace {

// Bigger than SQLite's default page cache (about 2 MB), so that the transaction
// writes pages out before its commit and reads some of them back.
std::string cache_sized_text(char salt) {
  std::string t;
  for (int i = 0; t.size() < (size_t{6} << 20); ++i) t += salt + std::to_string(i) + " 剪贴板 line\n";
  return t;
}

// A connection of SQLite's own file layer, to see the file as any other program would.
struct Plain {
  sqlite3* conn = nullptr;
  explicit Plain(const fs::path& path, const char* vfs = nullptr) {
    EXPECT_EQ(sqlite3_open_v2(path_text(path).c_str(), &conn, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, vfs),
              SQLITE_OK);
  }
  ~Plain() { sqlite3_close_v2(conn); }
  int exec(const std::string& sql) { return sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, nullptr); }
  std::string text(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    std::string out = "<none>";
    if (sqlite3_prepare_v2(conn, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
      auto p = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      out.assign(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(st, 0)));
    }
    sqlite3_finalize(st);
    return out;
  }
};

TEST(CombinedWrites, ABigEntryReadsBackInsideItsTransactionAndReachesTheFileByteForByte) {
  test::TempDataDir data;
  fs::path path = data.path() / "history.db";
  Db db = open_db(path).value();
  std::string kept = cache_sized_text('k');
  std::string dropped = cache_sized_text('d');
  auto stored = db.in_transaction([&]() -> Result<void> {
    if (auto r = db.insert_item(text_item(kept)); !r) return r;
    // Written out of the cache by now: read back through what the layer holds.
    auto id = db.find_id_by_hash(sha256_hex(kept));
    if (!id || db.get_item(*id).value_or(ClipItem{}).content != kept) return fail("read back differs");
    return {};
  });
  ASSERT_TRUE(stored) << stored.error().full_text();
  // A rolled-back big entry: its pages went to the file and come back out of the journal.
  auto rolled_back = db.in_transaction([&]() -> Result<void> {
    if (auto r = db.insert_item(text_item(dropped)); !r) return r;
    return fail("undo");
  });
  ASSERT_FALSE(rolled_back);

  Plain plain(path);
  EXPECT_EQ(plain.text("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(plain.text("SELECT COUNT(*) FROM items"), "1");
  EXPECT_TRUE(plain.text("SELECT content FROM items WHERE hash = '" + sha256_hex(kept) + "'") == kept);
}

// The layer below fails every write of more than one page while `failing` is set.
std::atomic<bool> failing{false};
sqlite3_vfs failing_vfs;
sqlite3_io_methods failing_methods;
const sqlite3_io_methods* system_methods = nullptr;

int failing_write(sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset) {
  if (failing.load() && amount > 4096) return SQLITE_IOERR_WRITE;
  return system_methods->xWrite(f, data, amount, offset);
}

int failing_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  sqlite3_vfs* sys = sqlite3_vfs_find(nullptr);
  int rc = sys->xOpen(sys, name, f, flags, out_flags);
  if (f->pMethods && (flags & SQLITE_OPEN_MAIN_DB)) {
    system_methods = f->pMethods;
    failing_methods = *f->pMethods;
    failing_methods.xWrite = failing_write;
    f->pMethods = &failing_methods;
  }
  return rc;
}

TEST(CombinedWrites, AWriteThatFailsLaterFailsTheTransactionAndLeavesTheFileAsBefore) {
  failing_vfs = *sqlite3_vfs_find(nullptr);
  failing_vfs.zName = "vorrel-test-failing";
  failing_vfs.pNext = nullptr;
  failing_vfs.xOpen = failing_open;
  ASSERT_EQ(sqlite3_vfs_register(&failing_vfs, 0), SQLITE_OK);
  ASSERT_TRUE(register_combined_writes("vorrel-test-combined-failing", &failing_vfs));

  test::TempDataDir data;
  fs::path path = data.path() / "t.db";
  {
    Plain c(path, "vorrel-test-combined-failing");
    ASSERT_EQ(c.exec("CREATE TABLE t(x TEXT); INSERT INTO t VALUES('before')"), SQLITE_OK);
    failing = true;
    ASSERT_EQ(c.exec("BEGIN"), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(c.conn, "INSERT INTO t VALUES(?1)", -1, &st, nullptr), SQLITE_OK);
    std::string text = cache_sized_text('f');
    sqlite3_bind_text64(st, 1, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
    int inserted = sqlite3_step(st);
    sqlite3_finalize(st);
    int committed = inserted == SQLITE_DONE ? c.exec("COMMIT") : SQLITE_ERROR;
    // The write is held at first; its failure must come out before the commit ends.
    EXPECT_NE(committed, SQLITE_OK);
    (void)c.exec("ROLLBACK");
    failing = false;
  }
  sqlite3_vfs_unregister(&failing_vfs);
  Plain plain(path);
  EXPECT_EQ(plain.text("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(plain.text("SELECT group_concat(x) FROM t"), "before");
}

}  // namespace

// A long list read in stretches gives the list's own order and matches: pinned first,
// newest first, entries of the same second by id, however the stretches fall.
TEST(ScanList, StretchesTogetherAreTheListInItsOrder) {
  Store s;
  exec(s.db.handle(),
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000)\n"
       "INSERT INTO items(kind, content, hash, pinned, created_at)\n"
       "SELECT 'text', 'entry ' || i || CASE WHEN i % 3 = 0 THEN ' Match' ELSE '' END, 'h' || i,\n"
       "CASE WHEN i % 97 = 0 THEN 1 ELSE 0 END, 1000 + i / 4 FROM n");
  for (std::string search : {"", "match", "no such text", "%a_c%"}) {
    SCOPED_TRACE(search);
    std::vector<int64_t> want;
    const std::vector<ClipItem> listed = s.db.list_items(search, -1).value();
    for (const ClipItem& it : listed) want.push_back(it.id);
    for (int64_t stretch : {int64_t{-1}, int64_t{1}, int64_t{7}, int64_t{1000}, int64_t{333}}) {
      std::vector<int64_t> got;
      int64_t rows = 0;
      std::optional<ListKey> after;
      for (int guard = 0; guard < 2000; ++guard) {
        auto scan = s.db.scan_list(search, after, stretch);
        ASSERT_TRUE(scan);
        got.insert(got.end(), scan->ids.begin(), scan->ids.end());
        rows += scan->rows;
        after = scan->last;
        if (scan->done) break;
      }
      EXPECT_EQ(got, want) << "stretch " << stretch;
      EXPECT_EQ(rows, 1000) << "every row is looked at once";
    }
  }
  auto counts = s.db.count_items("match").value();
  EXPECT_EQ(counts.matched, 333);
}

TEST(GetItems, GivesTheEntriesThatExistAndSkipsTheRest) {
  Store s;
  int64_t a = s.add("a", 1), b = s.add("b", 2);
  const int64_t ids[] = {b, 999, a};
  auto items = s.db.get_items(ids).value();
  std::set<int64_t> got;
  for (const ClipItem& it : items) got.insert(it.id);
  EXPECT_EQ(got, (std::set<int64_t>{a, b}));
  EXPECT_TRUE(s.db.get_items({}).value().empty());
  exec(s.db.handle(), "DROP TABLE items");
  EXPECT_FALSE(s.db.get_items(ids));
}
