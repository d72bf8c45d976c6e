#include "db/db.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "base/fs.h"
#include "base/hash.h"
#include "base/text.h"
#include "base/time.h"
#include "config/paths.h"
#include "db/combined_writes.h"
#include "platform/memory.h"

namespace vorrel {

const char* item_kind_text(ItemKind k) {
  switch (k) {
    case ItemKind::Image:
      return "image";
    case ItemKind::Files:
      return "files";
    case ItemKind::Text:
      break;
  }
  return "text";
}

ItemKind item_kind_from_text(std::string_view s) {
  if (s == "image") return ItemKind::Image;
  if (s == "files") return ItemKind::Files;
  return ItemKind::Text;
}

namespace {

namespace fs = std::filesystem;

constexpr const char* COLUMN_DECLS[] = {
    "id INTEGER PRIMARY KEY AUTOINCREMENT",
    "kind TEXT NOT NULL",
    "content TEXT NOT NULL DEFAULT ''",
    "image_path TEXT",
    "hash TEXT NOT NULL UNIQUE",
    "pinned INTEGER NOT NULL DEFAULT 0",
    "created_at INTEGER NOT NULL",
    "orig_kind TEXT",
    "orig_content TEXT",
    "orig_image_path TEXT",
    "session_id TEXT",
    "task_name TEXT",
    "ai_result TEXT",
};
constexpr size_t BASE_COLUMNS = 7;
constexpr const char* ADDED_COLUMNS[] = {"orig_kind",  "orig_content", "orig_image_path",
                                         "session_id", "task_name",    "ai_result"};
constexpr const char* INDEX_SQL = "CREATE INDEX IF NOT EXISTS idx_items_time ON items(created_at DESC);";
// Serves the list order (pinned first, newest first; of two entries stored in the same
// second the later one first) and the unpinned-by-time walk of pruning without a sort
// over the whole table. It replaces an index without the id, under which entries of
// one second listed oldest first.
constexpr const char* ORDER_INDEX_SQL =
    "DROP INDEX IF EXISTS idx_items_pinned_time;\n"
    "CREATE INDEX IF NOT EXISTS idx_items_order ON items(pinned DESC, created_at DESC, id DESC);";

// The ?1 oldest unpinned rows, along idx_items_order from its old end.
constexpr const char* PRUNE_OLDEST = "SELECT id FROM items WHERE pinned = 0 ORDER BY created_at ASC, id ASC LIMIT ?1";

Error sqlite_error(sqlite3* conn) { return Error(conn ? sqlite3_errmsg(conn) : "out of memory"); }

// The result with its error put under `what`, the operation that failed.
template <class T>
Result<T> doing(const char* what, Result<T> r) {
  if (!r) return fail(Error::wrap(what, r.error()));
  return r;
}

// One prepared statement, finalised when it goes out of scope.
class Stmt {
 public:
  Stmt() = default;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt() { sqlite3_finalize(st_); }

  static Result<Stmt> prepare(sqlite3* conn, std::string_view sql) {
    Stmt s;
    s.conn_ = conn;
    if (sqlite3_prepare_v2(conn, sql.data(), static_cast<int>(sql.size()), &s.st_, nullptr) != SQLITE_OK) {
      return fail(sqlite_error(conn));
    }
    return s;
  }
  Stmt(Stmt&& o) noexcept : conn_(o.conn_), st_(std::exchange(o.st_, nullptr)) {}

  Result<void> bind(int i, int64_t v) { return check(sqlite3_bind_int64(st_, i, v)); }
  Result<void> bind(int i, std::string_view v) {
    return check(sqlite3_bind_text64(st_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  }
  // A text that outlives the statement's last step (it is not copied in: a big entry
  // is otherwise copied once more before SQLite copies it into the row).
  Result<void> bind_lasting(int i, std::string_view v) {
    return check(sqlite3_bind_text64(st_, i, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8));
  }
  Result<void> bind(int i, const std::optional<std::string>& v) {
    if (!v) return check(sqlite3_bind_null(st_, i));
    return bind(i, std::string_view(*v));
  }
  Result<void> bind_all(std::span<const int64_t> values) {
    for (size_t i = 0; i < values.size(); ++i) {
      if (auto r = bind(static_cast<int>(i + 1), values[i]); !r) return r;
    }
    return {};
  }

  // True when a row is ready, false when done.
  Result<bool> step() {
    int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return fail(sqlite_error(conn_));
  }
  // Runs a statement that yields no rows; the number of rows it changed.
  Result<int64_t> exec() {
    auto r = step();
    if (!r) return fail(r.error());
    return static_cast<int64_t>(sqlite3_changes64(conn_));
  }

  // Column readers that fail (none) on a value of another type, like a strict row mapper.
  std::optional<int64_t> int_col(int c) const {
    if (sqlite3_column_type(st_, c) != SQLITE_INTEGER) return std::nullopt;
    return sqlite3_column_int64(st_, c);
  }
  std::optional<std::string> text_col(int c) const {
    if (sqlite3_column_type(st_, c) != SQLITE_TEXT) return std::nullopt;
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(st_, c));
    std::string s(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(st_, c)));
    if (!is_valid_utf8(s)) return std::nullopt;
    return s;
  }
  // Outer none: unreadable; inner none: NULL.
  std::optional<std::optional<std::string>> opt_text_col(int c) const {
    if (sqlite3_column_type(st_, c) == SQLITE_NULL) return std::optional<std::string>();
    auto t = text_col(c);
    if (!t) return std::nullopt;
    return std::optional<std::string>(std::move(*t));
  }

  sqlite3_stmt* raw() const { return st_; }

 private:
  Result<void> check(int rc) {
    if (rc != SQLITE_OK) return fail(sqlite_error(conn_));
    return {};
  }
  sqlite3* conn_ = nullptr;
  sqlite3_stmt* st_ = nullptr;
};

Result<void> exec_batch(sqlite3* conn, const std::string& sql) {
  char* msg = nullptr;
  if (sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
    Error e(msg ? msg : sqlite3_errmsg(conn));
    sqlite3_free(msg);
    return fail(std::move(e));
  }
  return {};
}

std::optional<ClipItem> item_from_row(const Stmt& s) {
  ClipItem item;
  auto orig_kind = s.opt_text_col(7);
  if (!orig_kind) return std::nullopt;
  if (*orig_kind) {
    auto orig = std::make_shared<ClipItem>();
    orig->kind = item_kind_from_text(**orig_kind);
    auto oc = s.text_col(8);
    orig->content = oc ? std::move(*oc) : std::string();
    orig->image_path = s.text_col(9);
    item.orig = std::move(orig);
  }
  auto id = s.int_col(0);
  auto kind = s.text_col(1);
  auto content = s.text_col(2);
  auto image_path = s.opt_text_col(3);
  auto hash = s.text_col(4);
  auto pinned = s.int_col(5);
  auto created_at = s.int_col(6);
  auto session_id = s.opt_text_col(10);
  auto task_name = s.opt_text_col(11);
  auto ai_result = s.opt_text_col(12);
  if (!id || !kind || !content || !image_path || !hash || !pinned || !created_at || !session_id || !task_name ||
      !ai_result) {
    return std::nullopt;
  }
  item.id = *id;
  item.kind = item_kind_from_text(*kind);
  item.content = std::move(*content);
  item.image_path = std::move(*image_path);
  item.hash = std::move(*hash);
  item.pinned = *pinned != 0;
  item.created_at = *created_at;
  item.session_id = std::move(*session_id);
  item.task_name = std::move(*task_name);
  item.ai_result = std::move(*ai_result);
  return item;
}

// How far a query's stepping went: the rows it yielded, and whether it reached its end.
struct StepTally {
  int64_t rows = 0;
  bool done = false;
};

// Every row that `read` turns into a value, in order; rows it refuses are skipped and a
// failure while stepping ends the list early.
template <class F>
auto collect_rows(Stmt& s, F read, StepTally* tally = nullptr) {
  std::vector<typename decltype(read(s))::value_type> out;
  StepTally t;
  while (true) {
    auto r = s.step();
    if (!r) break;
    if (!*r) {
      t.done = true;
      break;
    }
    ++t.rows;
    if (auto v = read(s)) out.push_back(std::move(*v));
  }
  if (tally) *tally = t;
  return out;
}

std::vector<ClipItem> collect_items(Stmt& s, StepTally* tally = nullptr) {
  return collect_rows(s, item_from_row, tally);
}

std::optional<ResultRow> result_row(const Stmt& s) {
  auto id = s.int_col(0);
  auto kind = s.text_col(1);
  auto content = s.text_col(2);
  auto image_path = s.opt_text_col(3);
  auto orig_kind = s.opt_text_col(4);
  auto ai_result = s.text_col(5);
  if (!id || !kind || !content || !image_path || !orig_kind || !ai_result) return std::nullopt;
  return ResultRow{
      *id, std::move(*kind), std::move(*content), std::move(*image_path), std::move(*orig_kind), std::move(*ai_result)};
}

std::vector<ResultRow> collect_result_rows(Stmt& s) { return collect_rows(s, result_row); }

// What tells this connection that the file changed under it: the data version moves
// with every commit of another connection, the schema version with every schema change.
struct FileVersions {
  int64_t data = 0;
  int64_t schema = 0;
};

std::optional<FileVersions> file_versions(sqlite3* conn) {
  auto s = Stmt::prepare(conn, "SELECT data_version, schema_version FROM pragma_data_version, pragma_schema_version");
  if (!s) return std::nullopt;
  auto r = s->step();
  if (!r || !*r) return std::nullopt;
  auto data = s->int_col(0);
  auto schema = s->int_col(1);
  if (!data || !schema) return std::nullopt;
  return FileVersions{*data, *schema};
}

std::string placeholders(size_t n) {
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ',';
    out += '?';
  }
  return out;
}

std::string search_pattern(std::string_view search) {
  std::string p = "%";
  p += search;
  p += '%';
  return p;
}

std::string joined(std::span<const char* const> parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string schema_batch() {
  return "CREATE TABLE IF NOT EXISTS items(\n" + joined(std::span(COLUMN_DECLS, BASE_COLUMNS), ",\n") + "\n);\n" +
         INDEX_SQL;
}

std::string rebuild_batch() {
  std::string cols = ITEM_COLUMNS;
  return "BEGIN;\nCREATE TABLE items_new(\n" + joined(COLUMN_DECLS, ",\n") + "\n);\nINSERT INTO items_new(" + cols +
         ")\nSELECT " + cols + " FROM items;\nDROP TABLE items;\nALTER TABLE items_new RENAME TO items;\n" + INDEX_SQL +
         "\nCOMMIT;";
}

std::string select_paths_where(const std::string& where) {
  return "SELECT image_path, orig_image_path FROM items WHERE " + where;
}

// Whether `path` names a picture inside the program's own images folder.
bool is_own_image(const fs::path& images_dir, const fs::path& path) {
  if (images_dir.empty() || path.extension() != ".png") return false;
  return path.parent_path().lexically_normal() == images_dir.lexically_normal();
}

}  // namespace

Db::Db(Db&& o) noexcept
    : conn_(std::exchange(o.conn_, nullptr)),
      images_dir_(std::move(o.images_dir_)),
      in_transaction_(std::exchange(o.in_transaction_, false)),
      deferred_images_(std::move(o.deferred_images_)),
      unpinned_(std::exchange(o.unpinned_, std::nullopt)) {}

Db& Db::operator=(Db&& o) noexcept {
  if (this != &o) {
    sqlite3_close_v2(conn_);
    conn_ = std::exchange(o.conn_, nullptr);
    images_dir_ = std::move(o.images_dir_);
    in_transaction_ = std::exchange(o.in_transaction_, false);
    deferred_images_ = std::move(o.deferred_images_);
    unpinned_ = std::exchange(o.unpinned_, std::nullopt);
  }
  return *this;
}

// IMMEDIATE: the write lock is taken at the start, so a transaction never fails
// half-way because another connection wrote in between.
Result<void> Db::begin() {
  if (auto r = exec_batch(conn_, "BEGIN IMMEDIATE"); !r) return fail(Error::wrap("开始事务失败", r.error()));
  in_transaction_ = true;
  deferred_images_.clear();
  return {};
}

Result<void> Db::commit() {
  if (auto r = exec_batch(conn_, "COMMIT"); !r) {
    rollback();
    return fail(Error::wrap("提交事务失败", r.error()));
  }
  in_transaction_ = false;
  remove_unreferenced_images(std::exchange(deferred_images_, {}));
  return {};
}

void Db::rollback() {
  // A failed ROLLBACK means SQLite already ended the transaction itself.
  (void)exec_batch(conn_, "ROLLBACK");
  in_transaction_ = false;
  deferred_images_.clear();
  // It may have counted rows that are gone again.
  unpinned_.reset();
}

Db::~Db() { sqlite3_close_v2(conn_); }

Result<std::vector<std::string>> table_columns(Db& db) {
  auto s = Stmt::prepare(db.handle(), "PRAGMA table_info(items)");
  if (!s) return fail(s.error());
  std::vector<std::string> names;
  while (true) {
    auto r = s->step();
    if (!r || !*r) break;
    if (auto name = s->text_col(1)) names.push_back(std::move(*name));
  }
  return names;
}

namespace {

// SQLite builds every row it writes in a block of its own: for a text of megabytes a
// fresh block, whose pages cost far more than the copy into them (a 5 MB text: about
// 20 ms of page faults in a virtual machine when touched one by one, still about 5 ms
// when put in place in one call). The last big block freed is kept for the next big
// row instead, up to a size that stays a small part of the program's memory; a new
// big block gets its pages in one call. Its page cache takes and frees a block per
// database page through a big write (some 300 for a 5 MB text), each in memory given
// back to the system after the capture and so faulted in again: the cache's pages
// come from one area instead, whose memory stays. Only possible before SQLite is
// first used in the process; later, or when SQLite refuses, its own allocator stays.
constexpr int BIG_BLOCK = 1 << 20;
constexpr int KEPT_BLOCK_MAX = 8 << 20;

struct SqliteMemory {
  sqlite3_mem_methods base{};
  std::mutex mu;
  void* kept = nullptr;  // a base block of kept_size bytes
  int kept_size = 0;
};

SqliteMemory& sqlite_memory() {
  static SqliteMemory m;
  return m;
}

void* big_aware_malloc(int n) {
  SqliteMemory& m = sqlite_memory();
  if (n < BIG_BLOCK) return m.base.xMalloc(n);
  {
    std::lock_guard lock(m.mu);
    if (m.kept && m.kept_size >= n) return std::exchange(m.kept, nullptr);
  }
  void* p = m.base.xMalloc(n);
  if (p) platform::prefer_large_pages(p, static_cast<size_t>(n));
  return p;
}

void big_aware_free(void* p) {
  SqliteMemory& m = sqlite_memory();
  if (!p) return;
  int size = m.base.xSize(p);
  if (size >= BIG_BLOCK && size <= KEPT_BLOCK_MAX) {
    std::unique_lock lock(m.mu);
    std::swap(p, m.kept);
    m.kept_size = size;
    lock.unlock();
    if (!p) return;
  }
  m.base.xFree(p);
}

void prepare_sqlite_memory() {
  static std::once_flag once;
  std::call_once(once, [] {
    // A connection's whole default cache (about 2 MB of 4 kB pages) and some; pages of
    // other sizes and pages beyond these come from the allocator as before.
    constexpr int PAGE_BYTES = 4096;
    constexpr int CACHE_SLOTS = 600;
    int header = 0;
    if (sqlite3_config(SQLITE_CONFIG_PCACHE_HDRSZ, &header) == SQLITE_OK && header > 0) {
      int slot = PAGE_BYTES + header;
      static void* area = std::malloc(static_cast<size_t>(slot) * CACHE_SLOTS);
      if (area) (void)sqlite3_config(SQLITE_CONFIG_PAGECACHE, area, slot, CACHE_SLOTS);  // tuning only
    }
    SqliteMemory& m = sqlite_memory();
    if (sqlite3_config(SQLITE_CONFIG_GETMALLOC, &m.base) != SQLITE_OK || !m.base.xMalloc) return;
    static sqlite3_mem_methods ours = m.base;
    ours.xMalloc = big_aware_malloc;
    ours.xFree = big_aware_free;
    (void)sqlite3_config(SQLITE_CONFIG_MALLOC, &ours);  // tuning only, as above
  });
}

}  // namespace

Result<Db> open_db(const fs::path& path) {
  prepare_sqlite_memory();
  const char* context = "打开历史数据库失败";
  std::string name = path_text(path);
  if (name.find('\0') != std::string::npos) return fail(Error::with_cause(context, "路径中含有 NUL 字符"));
  sqlite3* conn = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &conn,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                           combined_writes_vfs());
  if (rc != SQLITE_OK) {
    Error e = Error::with_cause(context, conn ? sqlite3_errmsg(conn) : sqlite3_errstr(rc));
    sqlite3_close_v2(conn);
    return fail(std::move(e));
  }
  // From here on the Db closes the connection on every return.
  Db db(conn, path.parent_path() / "images");
  sqlite3_extended_result_codes(conn, 1);
  sqlite3_busy_timeout(conn, 5000);

  if (auto r = exec_batch(conn, schema_batch()); !r) return fail(Error::wrap("创建历史表失败", r.error()));
  auto cols = table_columns(db);
  if (!cols) return fail(Error::wrap("读取历史表结构失败", cols.error()));
  for (const char* col : ADDED_COLUMNS) {
    if (std::find(cols->begin(), cols->end(), col) != cols->end()) continue;
    if (auto r = exec_batch(conn, std::string("ALTER TABLE items ADD COLUMN ") + col + " TEXT"); !r) {
      return fail(Error::wrap("升级历史表失败", r.error()));
    }
  }
  std::string table_sql;
  if (auto s =
          Stmt::prepare(conn, "SELECT COALESCE(sql, '') FROM sqlite_master WHERE type = 'table' AND name = 'items'")) {
    if (auto r = s->step(); r && *r) table_sql = s->text_col(0).value_or("");
  }
  if (to_upper_ascii(table_sql).find("AUTOINCREMENT") == std::string::npos) {
    if (auto r = exec_batch(conn, rebuild_batch()); !r) return fail(Error::wrap("重建历史表失败", r.error()));
  }
  if (auto r = exec_batch(conn, ORDER_INDEX_SQL); !r) return fail(Error::wrap("创建历史索引失败", r.error()));
  return db;
}

std::optional<int64_t> Db::find_id_by_hash(std::string_view hash) {
  auto s = Stmt::prepare(conn_, "SELECT id FROM items WHERE hash = ?1");
  if (!s || !s->bind(1, hash)) return std::nullopt;
  auto r = s->step();
  if (!r || !*r) return std::nullopt;
  return s->int_col(0);
}

Result<void> Db::insert_item(const ClipItem& item) {
  return doing("保存条目失败", [&]() -> Result<void> {
    auto s = Stmt::prepare(conn_,
                           "INSERT INTO items(kind, content, image_path, hash, pinned, created_at)\n"
                           "VALUES(?1, ?2, ?3, ?4, 0, ?5)\n"
                           "ON CONFLICT(hash) DO UPDATE SET created_at = excluded.created_at");
    if (!s) return fail(s.error());
    Result<void> b = s->bind(1, std::string_view(item_kind_text(item.kind)));
    if (b) b = s->bind_lasting(2, item.content);
    if (b) b = s->bind(3, item.image_path);
    if (b) b = s->bind(4, std::string_view(item.hash));
    if (b) b = s->bind(5, unix_now_secs());
    if (!b) return b;
    // Only a new row sets the last inserted id (the update of an upsert leaves it):
    // a value no new row can have tells the two apart.
    constexpr sqlite3_int64 NO_ROW = INT64_MIN;
    sqlite3_int64 last = sqlite3_last_insert_rowid(conn_);
    sqlite3_set_last_insert_rowid(conn_, NO_ROW);
    int64_t before = sqlite3_total_changes64(conn_);
    auto r = s->exec();
    bool inserted = sqlite3_last_insert_rowid(conn_) != NO_ROW;
    if (!inserted) sqlite3_set_last_insert_rowid(conn_, last);
    if (!r) {
      unpinned_.reset();
      return fail(r.error());
    }
    // A new row is unpinned; a moved one keeps its pin.
    count_write(before, *r, inserted ? 1 : 0);
    return {};
  }());
}

std::optional<int64_t> Db::known_unpinned() {
  if (!unpinned_) return std::nullopt;
  bool valid = unpinned_->total_changes == sqlite3_total_changes64(conn_) &&
               (!in_transaction_ || sqlite3_get_autocommit(conn_) == 0);
  if (valid) {
    auto v = file_versions(conn_);
    valid = v && v->data == unpinned_->data_version && v->schema == unpinned_->schema_version;
  }
  if (!valid) unpinned_.reset();
  return unpinned_ ? std::optional<int64_t>(unpinned_->rows) : std::nullopt;
}

void Db::count_write(int64_t changes_before, int64_t changes, int64_t delta) {
  if (!unpinned_) return;
  int64_t now = sqlite3_total_changes64(conn_);
  if (unpinned_->total_changes != changes_before || now - changes_before != changes) {
    unpinned_.reset();
    return;
  }
  unpinned_->rows += delta;
  unpinned_->total_changes = now;
}

Result<std::vector<std::string>> Db::collect_image_paths(const std::string& select_sql,
                                                         std::span<const int64_t> params) {
  auto s = Stmt::prepare(conn_, select_sql);
  if (!s) return fail(s.error());
  if (auto b = s->bind_all(params); !b) return fail(b.error());
  std::vector<std::string> paths;
  while (true) {
    auto r = s->step();
    if (!r) return fail(r.error());
    if (!*r) break;
    for (int c = 0; c < 2; ++c) {
      if (auto p = s->text_col(c); p && !p->empty()) paths.push_back(std::move(*p));
    }
  }
  return paths;
}

void Db::remove_unreferenced_images(std::vector<std::string> paths) {
  std::erase_if(paths, [&](const std::string& p) { return !is_own_image(images_dir_, p); });
  if (paths.empty()) return;
  if (in_transaction_) {
    // A rollback would bring the rows back; their pictures must still be there.
    deferred_images_.insert(deferred_images_.end(), paths.begin(), paths.end());
    return;
  }
  // Every path a remaining entry names, in normal form: its picture, its former
  // picture, and each line of a file list (now or before an AI result replaced it),
  // since a picture's file can be copied as a file list.
  std::unordered_set<std::string> referenced;
  auto name = [&](std::string_view p) { referenced.insert(fs::path(p).lexically_normal().string()); };
  auto s = Stmt::prepare(
      conn_,
      "SELECT image_path, orig_image_path,\n"
      "CASE WHEN kind = 'files' THEN content END, CASE WHEN orig_kind = 'files' THEN orig_content END\n"
      "FROM items WHERE image_path IS NOT NULL OR orig_image_path IS NOT NULL\n"
      "OR (kind = 'files' AND instr(content, ?1) > 0) OR (orig_kind = 'files' AND instr(orig_content, ?1) > 0)");
  if (!s) return;
  std::string folder = images_dir_.filename().string();
  if (!s->bind(1, std::string_view(folder))) return;
  while (true) {
    auto r = s->step();
    if (!r) return;  // unsure what is still referenced: keep every file
    if (!*r) break;
    for (int c = 0; c < 2; ++c) {
      if (auto p = s->text_col(c)) name(*p);
    }
    for (int c = 2; c < 4; ++c) {
      auto list = s->opt_text_col(c);
      if (!list) return;
      if (*list)
        for (const auto& line : split_lines(**list)) name(line);
    }
  }
  std::unordered_set<std::string> done;
  for (const auto& p : paths) {
    if (referenced.contains(fs::path(p).lexically_normal().string()) || !done.insert(p).second) continue;
    std::error_code ec;
    fs::remove(p, ec);
    fs::remove(thumb_path(p), ec);
  }
}

Result<int64_t> Db::delete_with_images(const std::string& select_sql, const std::string& where,
                                       std::span<const int64_t> params) {
  auto paths = collect_image_paths(select_sql, params);
  if (!paths) return fail(paths.error());
  auto s = Stmt::prepare(conn_, "DELETE FROM items WHERE " + where);
  if (!s) return fail(s.error());
  if (auto b = s->bind_all(params); !b) return fail(b.error());
  auto n = s->exec();
  if (!n) return n;
  if (*n > 0) remove_unreferenced_images(std::move(*paths));
  return n;
}

Result<void> Db::prune_items(int64_t max_items) {
  constexpr const char* PRUNE_FAILED = "清理旧条目失败";
  // A negative limit keeps every row, as LIMIT does.
  if (max_items < 0) return {};
  auto scalar = [&](const char* sql, std::optional<int64_t> param) -> Result<std::optional<int64_t>> {
    auto s = Stmt::prepare(conn_, sql);
    if (!s) return fail(s.error());
    if (auto b = param ? s->bind(1, *param) : Result<void>(); !b) return fail(b.error());
    auto r = s->step();
    if (!r) return fail(r.error());
    if (!*r) return std::optional<int64_t>{};
    auto n = s->int_col(0);
    return n ? std::optional<int64_t>(*n) : std::nullopt;  // NULL: an empty table
  };
  auto failed = [&](const Error& e) {
    unpinned_.reset();
    return fail(Error::wrap(PRUNE_FAILED, e));
  };
  std::optional<int64_t> unpinned = known_unpinned();
  if (!unpinned) {
    // Two index probes: while the whole id range fits, nothing is over the limit.
    auto span = scalar("SELECT (SELECT MAX(id) FROM items) - (SELECT MIN(id) FROM items) + 1 - ?1", max_items);
    if (!span) return failed(span.error());
    if (!*span || **span <= 0) return {};
    // The versions first: a commit by another connection after them makes the count
    // look stale, never a stale count look fresh.
    auto versions = file_versions(conn_);
    int64_t changes = sqlite3_total_changes64(conn_);
    // A b-tree count of all rows less the pinned ones, which are few and lie together
    // in the index (NULL is never stored).
    auto rows = scalar(
        "SELECT (SELECT COUNT(*) FROM items) - (SELECT COUNT(*) FROM items WHERE pinned > 0)\n"
        "- (SELECT COUNT(*) FROM items WHERE pinned < 0) - (SELECT COUNT(*) FROM items WHERE pinned IS NULL)",
        std::nullopt);
    if (!rows) return failed(rows.error());
    if (!*rows) return {};
    unpinned = **rows;
    if (versions) unpinned_ = UnpinnedCount{**rows, changes, versions->data, versions->schema};
  }
  int64_t over = *unpinned - max_items;
  if (over <= 0) return {};
  const int64_t params[] = {over};
  int64_t before = sqlite3_total_changes64(conn_);
  // The statement that keeps the newest max_items unpinned rows walks them all; the
  // same rows go when that many are taken from the old end of the index instead, in
  // the exact reverse of the list's order.
  auto r = delete_with_images(
      "SELECT image_path, orig_image_path FROM items WHERE id IN (" + std::string(PRUNE_OLDEST) + ")",
      std::string("id IN (") + PRUNE_OLDEST + ")", params);
  if (!r) return failed(r.error());
  count_write(before, *r, -*r);
  return {};
}

std::optional<ClipItem> Db::get_item(int64_t id) {
  auto s = Stmt::prepare(conn_, std::string("SELECT ") + ITEM_COLUMNS + " FROM items WHERE id = ?1");
  if (!s || !s->bind(1, id)) return std::nullopt;
  auto r = s->step();
  if (!r || !*r) return std::nullopt;
  return item_from_row(*s);
}

Result<std::vector<ClipItem>> Db::list_items(std::string_view search, int64_t limit) {
  auto page = list_page(search, limit);
  if (!page) return fail(page.error());
  return std::move(page->items);
}

Result<ItemPage> Db::list_page(std::string_view search, int64_t limit) {
  return doing("读取历史失败", [&]() -> Result<ItemPage> {
    auto s = Stmt::prepare(conn_, std::string("SELECT ") + ITEM_COLUMNS +
                                      " FROM items\n"
                                      "WHERE (?1 = '' OR content LIKE ?2)\n"
                                      "ORDER BY pinned DESC, created_at DESC, id DESC LIMIT ?3");
    if (!s) return fail(s.error());
    Result<void> b = s->bind(1, search);
    if (b) b = s->bind(2, std::string_view(search_pattern(search)));
    if (b) b = s->bind(3, limit);
    if (!b) return fail(b.error());
    ItemPage page;
    StepTally tally;
    page.items = collect_items(*s, &tally);
    if (tally.done && (limit < 0 || tally.rows < limit)) page.matched = tally.rows;
    return page;
  }());
}

Result<ItemCounts> Db::count_items(std::string_view search) {
  auto count = [&](std::string_view sql, const std::string* pattern) -> Result<int64_t> {
    auto s = Stmt::prepare(conn_, sql);
    if (!s) return fail(s.error());
    if (pattern) {
      if (auto b = s->bind(1, std::string_view(*pattern)); !b) return fail(b.error());
    }
    auto r = s->step();
    if (!r) return fail(r.error());
    if (!*r) return fail("COUNT 查询没有结果");
    auto n = s->int_col(0);
    if (!n) return fail("COUNT 结果无法读取");
    return *n;
  };
  auto total = count("SELECT COUNT(*) FROM items", nullptr);
  if (!total) return fail(Error::wrap("统计条目失败", total.error()));
  if (search.empty()) return ItemCounts{*total, *total};
  std::string pattern = search_pattern(search);
  auto matched = count("SELECT COUNT(*) FROM items WHERE content LIKE ?1", &pattern);
  if (!matched) return fail(Error::wrap("统计条目失败", matched.error()));
  return ItemCounts{*total, *matched};
}

Result<ListScan> Db::scan_list(std::string_view search, const std::optional<ListKey>& after, int64_t max_rows) {
  return doing("读取历史失败", [&]() -> Result<ListScan> {
    // Along idx_items_order: an empty search reads the index alone, and each stretch
    // starts where the last one stopped instead of counting its way there again. The
    // rows after a place are those of its second with a smaller id, then the older
    // ones of its pinned state, then those of the states below: three ranges of the
    // index, each read in its order (one comparison of the whole triple is not kept
    // to the index's order by SQLite, which then skips rows of the same second).
    static constexpr const char* AFTER[] = {"pinned = ?2 AND created_at = ?3 AND id < ?4",
                                            "pinned = ?2 AND created_at < ?3", "pinned < ?2"};
    std::vector<std::string> ranges;
    if (after)
      ranges.assign(std::begin(AFTER), std::end(AFTER));
    else
      ranges.emplace_back();
    const std::string pattern = search_pattern(search);
    ListScan scan;
    for (const std::string& range : ranges) {
      const int64_t left = max_rows < 0 ? -1 : max_rows - scan.rows;
      if (left == 0) break;
      std::string sql =
          std::string("SELECT id, pinned, created_at, ") + (search.empty() ? "1" : "content LIKE ?5") + " FROM items\n";
      if (!range.empty()) sql += "WHERE " + range + "\n";
      sql += "ORDER BY pinned DESC, created_at DESC, id DESC LIMIT ?1";
      auto s = Stmt::prepare(conn_, sql);
      if (!s) return fail(s.error());
      // Each range names only the parameters it needs.
      const int params = sqlite3_bind_parameter_count(s->raw());
      Result<void> b = s->bind(1, left);
      if (b && after && params >= 2) b = s->bind(2, after->pinned);
      if (b && after && params >= 3) b = s->bind(3, after->created_at);
      if (b && after && params >= 4) b = s->bind(4, after->id);
      if (b && !search.empty()) b = s->bind(5, std::string_view(pattern));
      if (!b) return fail(b.error());
      while (true) {
        auto r = s->step();
        if (!r) return fail(r.error());
        if (!*r) break;
        ++scan.rows;
        ListKey key{sqlite3_column_int64(s->raw(), 1), sqlite3_column_int64(s->raw(), 2),
                    sqlite3_column_int64(s->raw(), 0)};
        if (sqlite3_column_int64(s->raw(), 3) != 0) scan.ids.push_back(key.id);
        scan.last = key;
      }
    }
    scan.done = max_rows < 0 || scan.rows < max_rows;
    return scan;
  }());
}

Result<std::vector<ClipItem>> Db::get_items(std::span<const int64_t> ids) {
  if (ids.empty()) return std::vector<ClipItem>{};
  return doing("读取历史失败", [&]() -> Result<std::vector<ClipItem>> {
    auto s = Stmt::prepare(
        conn_, std::string("SELECT ") + ITEM_COLUMNS + " FROM items WHERE id IN (" + placeholders(ids.size()) + ")");
    if (!s) return fail(s.error());
    if (auto b = s->bind_all(ids); !b) return fail(b.error());
    return collect_items(*s);
  }());
}

namespace {
template <class... A>
Result<int64_t> run(sqlite3* conn, std::string_view sql, const A&... args) {
  auto s = Stmt::prepare(conn, sql);
  if (!s) return fail(s.error());
  int i = 0;
  Result<void> b;
  ((b = b ? s->bind(++i, args) : b), ...);
  if (!b) return fail(b.error());
  return s->exec();
}
template <class... A>
Result<void> run_void(sqlite3* conn, std::string_view sql, const A&... args) {
  auto r = run(conn, sql, args...);
  if (!r) return fail(r.error());
  return {};
}
}  // namespace

Result<void> Db::toggle_pin(int64_t id) {
  return doing("切换置顶失败", run_void(conn_, "UPDATE items SET pinned = 1 - pinned WHERE id = ?1", id));
}

Result<int64_t> Db::delete_items(std::span<const int64_t> ids, std::span<const int64_t> keep) {
  if (ids.empty()) return 0;
  // Only counts shape the text; every id is bound.
  std::string where = "pinned = 0 AND id IN (" + placeholders(ids.size()) + ")";
  if (!keep.empty()) where += " AND id NOT IN (" + placeholders(keep.size()) + ")";
  std::vector<int64_t> params(ids.begin(), ids.end());
  params.insert(params.end(), keep.begin(), keep.end());
  return doing("删除条目失败", delete_with_images(select_paths_where(where), where, params));
}

Result<int64_t> Db::clear_history(std::span<const int64_t> keep) {
  std::string where = "pinned = 0";
  if (!keep.empty()) where += " AND id NOT IN (" + placeholders(keep.size()) + ")";
  return doing("清空历史失败", delete_with_images(select_paths_where(where), where, keep));
}

Result<void> Db::set_task_name(int64_t id, std::string_view task_name) {
  return doing("记录任务名失败", run_void(conn_, "UPDATE items SET task_name = ?1 WHERE id = ?2", task_name, id));
}

Result<void> Db::set_ai_result(int64_t id, std::string_view result, const std::optional<std::string>& session_id) {
  return doing("保存任务结果失败",
               run_void(conn_, "UPDATE items SET ai_result = ?1, session_id = COALESCE(?2, session_id) WHERE id = ?3",
                        result, session_id, id));
}

Result<void> Db::replace_with_result(int64_t id, std::string_view result, std::string_view new_hash,
                                     const ClipItem& former, const std::optional<std::string>& session_id) {
  return doing("以任务结果替换条目失败",
               run_void(conn_,
                        "UPDATE items SET kind = 'text', content = ?1, image_path = NULL, hash = ?2, created_at = ?3,\n"
                        "orig_kind = ?4, orig_content = ?5, orig_image_path = ?6,\n"
                        "session_id = COALESCE(?7, session_id), ai_result = NULL\n"
                        "WHERE id = ?8",
                        result, new_hash, unix_now_secs(), std::string_view(item_kind_text(former.kind)),
                        std::string_view(former.content), former.image_path, session_id, id));
}

Result<int64_t> Db::set_show_task_result(bool on) {
  auto r = in_transaction([&] { return show_task_result_rows(on); });
  if (!r) return fail(Error::wrap("切换任务结果显示失败", r.error()));
  return r;
}

Result<int64_t> Db::show_task_result_rows(bool on) {
  if (!on) {
    return run(conn_,
               "UPDATE items SET kind = orig_kind, image_path = orig_image_path,\n"
               "ai_result = COALESCE(ai_result, content), content = orig_content,\n"
               "orig_kind = NULL, orig_content = NULL, orig_image_path = NULL\n"
               "WHERE orig_kind IS NOT NULL");
  }
  std::vector<ResultRow> rows;
  {
    auto s = Stmt::prepare(conn_,
                           "SELECT id, kind, content, image_path, orig_kind, ai_result\n"
                           "FROM items WHERE ai_result IS NOT NULL");
    if (!s) return fail(s.error());
    rows = collect_result_rows(*s);
  }
  int64_t changed = 0;
  for (const auto& row : rows) {
    std::string hash = "ai:" + std::to_string(row.id) + ":" + sha256_hex(row.ai_result);
    Result<int64_t> r;
    if (!row.orig_kind) {
      r = run(conn_,
              "UPDATE items SET kind = 'text', content = ?1, image_path = NULL, hash = ?2,\n"
              "orig_kind = ?3, orig_content = ?4, orig_image_path = ?5, ai_result = NULL\n"
              "WHERE id = ?6",
              std::string_view(row.ai_result), std::string_view(hash), std::string_view(row.kind),
              std::string_view(row.content), row.image_path, row.id);
    } else {
      r = run(conn_,
              "UPDATE items SET kind = 'text', content = ?1, image_path = NULL,\n"
              "hash = ?2, ai_result = NULL\n"
              "WHERE id = ?3",
              std::string_view(row.ai_result), std::string_view(hash), row.id);
    }
    if (!r) return r;
    changed += *r;
  }
  return changed;
}

}  // namespace vorrel
