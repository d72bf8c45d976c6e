#pragma once
// The history store: one SQLite connection to history.db. Every operation runs while
// the caller holds the `db` lock of SharedState; the store takes no lock of its own.
// A failed operation's error names what was being done, with SQLite's text as cause.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "db/item.h"

struct sqlite3;

namespace vorrel {

// The column list of every whole-entry query.
inline constexpr const char* ITEM_COLUMNS =
    "id, kind, content, image_path, hash, pinned, created_at, orig_kind, orig_content, orig_image_path, "
    "session_id, task_name, ai_result";

struct ResultRow {
  int64_t id = 0;
  std::string kind;
  std::string content;
  std::optional<std::string> image_path;
  std::optional<std::string> orig_kind;
  std::string ai_result;
};

struct ItemCounts {
  int64_t total = 0;
  int64_t matched = 0;
  bool operator==(const ItemCounts&) const = default;
};

// One read of the list with what it tells about the matches.
struct ItemPage {
  std::vector<ClipItem> items;
  // The number of matching entries, known when the query ran out before its limit
  // (unreadable rows included, though they are not in `items`).
  std::optional<int64_t> matched;
};

// An entry's place in the list order (pinned first, then newest first, then by id).
struct ListKey {
  int64_t pinned = 0;
  int64_t created_at = 0;
  int64_t id = 0;
  bool operator==(const ListKey&) const = default;
};

// One stretch of the list read in its order: the ids of the rows that match.
struct ListScan {
  std::vector<int64_t> ids;
  int64_t rows = 0;             // rows looked at, matching or not
  std::optional<ListKey> last;  // the last row looked at: where the next stretch begins
  bool done = false;            // the list ended within this stretch
};

class Db {
 public:
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  Db(Db&& o) noexcept;
  Db& operator=(Db&& o) noexcept;
  ~Db();

  // Id of the entry with this hash; none when there is none or anything fails.
  std::optional<int64_t> find_id_by_hash(std::string_view hash);
  // Inserts a new content (kind, content, image_path, hash) or, for a hash already
  // stored, only moves that entry to now.
  Result<void> insert_item(const ClipItem& item);
  // Deletes every unpinned entry beyond the `max_items` newest unpinned ones.
  Result<void> prune_items(int64_t max_items);
  std::optional<ClipItem> get_item(int64_t id);
  // Pinned first, then newest first; an empty search lists everything. "%" and "_"
  // in the search text act as LIKE wildcards.
  Result<std::vector<ClipItem>> list_items(std::string_view search, int64_t limit);
  Result<ItemPage> list_page(std::string_view search, int64_t limit);
  Result<ItemCounts> count_items(std::string_view search);
  // At most `max_rows` rows of the list after `after` (from its start when none), in
  // list order, giving the ids of those whose content matches the search as
  // list_items matches it (every row for an empty search). A long list is read in
  // such stretches, so that no hold of the db lock lasts long.
  Result<ListScan> scan_list(std::string_view search, const std::optional<ListKey>& after, int64_t max_rows);
  // The entries with these ids that can be read, in no particular order.
  Result<std::vector<ClipItem>> get_items(std::span<const int64_t> ids);
  Result<void> toggle_pin(int64_t id);
  // Deletes the listed unpinned entries that are not kept; number of rows deleted.
  Result<int64_t> delete_items(std::span<const int64_t> ids, std::span<const int64_t> keep);
  // Deletes every unpinned entry that is not kept; number of rows deleted.
  Result<int64_t> clear_history(std::span<const int64_t> keep);
  Result<void> set_task_name(int64_t id, std::string_view task_name);
  Result<void> set_ai_result(int64_t id, std::string_view result, const std::optional<std::string>& session_id);
  // Makes the entry a text entry showing `result`; `former`'s kind, content and
  // image path become the former clip.
  Result<void> replace_with_result(int64_t id, std::string_view result, std::string_view new_hash,
                                   const ClipItem& former, const std::optional<std::string>& session_id);
  // Moves every entry with an AI result between showing it as content (on) and in
  // ai_result (off), all of them or none; number of entries changed.
  Result<int64_t> set_show_task_result(bool on);

  // Runs `body` (a function of no arguments giving a Result) in one transaction:
  // its writes are all kept when it succeeds, and none when it or the commit fails.
  // Pictures its deletions leave unreferenced are removed only after the commit.
  template <class F>
  auto in_transaction(F&& body) -> decltype(body()) {
    if (auto b = begin(); !b) return fail(b.error());
    auto r = std::forward<F>(body)();
    if (!r) {
      rollback();
      return r;
    }
    if (auto c = commit(); !c) return fail(c.error());
    return r;
  }

  // The raw connection, for tests and benchmarks that shape a database by hand.
  sqlite3* handle() { return conn_; }

 private:
  friend Result<Db> open_db(const std::filesystem::path& path);
  Db(sqlite3* conn, std::filesystem::path images_dir) : conn_(conn), images_dir_(std::move(images_dir)) {}

  Result<void> begin();
  Result<void> commit();
  void rollback();
  Result<int64_t> show_task_result_rows(bool on);

  // Paths of pictures referenced by the rows `select_sql` yields (two columns).
  Result<std::vector<std::string>> collect_image_paths(const std::string& select_sql, std::span<const int64_t> params);
  // Removes those of `paths` (with their thumbnails) that no entry refers to any more.
  void remove_unreferenced_images(std::vector<std::string> paths);
  // Runs "DELETE FROM items WHERE " + where after collecting, with `select_sql` and
  // the same parameters, the pictures of the rows it will remove.
  Result<int64_t> delete_with_images(const std::string& select_sql, const std::string& where,
                                     std::span<const int64_t> params);

  // The unpinned rows as counted, when nothing since could have changed their number
  // unseen: no write on this connection but the ones counted, no commit by another
  // connection, no schema change, no transaction ended without our commit.
  std::optional<int64_t> known_unpinned();
  // After a write of `changes` rows whose statement started at `changes_before`:
  // moves the count by `delta`, or forgets it when the connection changed more rows
  // than the statement did (a trigger) or the count was stale already.
  void count_write(int64_t changes_before, int64_t changes, int64_t delta);

  sqlite3* conn_ = nullptr;
  // Only pictures inside this folder (the program's own "images") are ever removed.
  std::filesystem::path images_dir_;
  bool in_transaction_ = false;
  // Pictures to check for removal once the open transaction has committed.
  std::vector<std::string> deferred_images_;

  // The number of unpinned rows, so that pruning a full history need not count its
  // rows on every store (a COUNT walks them all: ~4 ms at 100,000). Kept along with
  // this store's own inserts and prune deletions; any other write forgets it.
  struct UnpinnedCount {
    int64_t rows = 0;
    int64_t total_changes = 0;  // the connection's changed-row total it is valid at
    int64_t data_version = 0;   // moves when another connection commits
    int64_t schema_version = 0;
  };
  std::optional<UnpinnedCount> unpinned_;
};

// Opens (creating when missing) history.db, creates the schema and brings an older
// file up to date.
Result<Db> open_db(const std::filesystem::path& path);

// The column names of `items`, in table order.
Result<std::vector<std::string>> table_columns(Db& db);

}  // namespace vorrel
