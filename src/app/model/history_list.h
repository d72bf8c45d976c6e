#pragma once
// What the user-interface thread does around the history list: reading the list and
// its counts, pausing capture, copying an entry back and the one-line summary of an
// entry. All run on the user-interface thread.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/model/shared_state.h"
#include "base/channel.h"
#include "base/thread.h"
#include "config/config.h"
#include "db/db.h"
#include "db/item.h"
#include "platform/clipboard.h"
#include "platform/input.h"
#include "platform/secret.h"

namespace vorrel {

class HistorySearch;

// The history fields of the application object that these operations touch. The list
// itself is held by id; only a stretch of it (what is drawn, and some way around it)
// is held as whole entries, so that neither memory nor a frame grows with the history.
struct HistoryList {
  // Every entry of the list by id, in list order (pinned first, then newest first; at
  // most the limit): an entry's position in the list is its place here.
  std::vector<int64_t> ids;
  // The entries of positions rows_first to rows_first + rows.size() - 1, read whole.
  size_t rows_first = 0;
  std::vector<ClipItem> rows;
  std::string search_text;  // used as typed, not trimmed
  std::optional<int64_t> scroll_to_item;
  std::set<int64_t> selected_ids;
  int64_t total_count = 0;
  int64_t matched_count = 0;
  // Reads searches on a thread of its own when set (the program's window), so that
  // the window keeps drawing; without one a search is read by the caller.
  std::shared_ptr<HistorySearch> search;
  // The newest read asked for and the one on show: the list is still being read
  // while they differ, and a read older than the newest asked is dropped.
  uint64_t asked = 0;
  uint64_t shown = 0;
  // The read on show gave its first stretch only; the rest (and the counts) follows.
  bool partial = false;
  // While partial: the list the read replaced, for the scroll target of the rest.
  std::vector<int64_t> replaced_ids;
  // While the list on show is the first page of a start (read_history): the size the
  // whole list has by the store's count, so that the list's extent is right before
  // its ids are all read, and where the page ends, for reading on from there when the
  // user scrolls past it. The rest is asked for by the next take_history_reads.
  size_t counted_size = 0;
  std::optional<ListKey> page_end;
  bool rest_due = false;
  int64_t rest_limit = -1;

  // Positions beyond the ids read so far count while the rest is on its way.
  size_t size() const { return std::max(ids.size(), counted_size); }
  bool empty() const { return size() == 0; }
  bool reading() const { return asked != shown; }
  // The position of the entry with this id; none when it is not in the list.
  std::optional<size_t> position(int64_t id) const;
  // The entry at a position, or with an id, when it is held; null otherwise.
  const ClipItem* row_at(size_t pos) const;
  const ClipItem* held(int64_t id) const;
};

// The outcome of one read of the list.
struct ListRead {
  uint64_t generation = 0;
  bool failed = false;
  bool complete = true;  // false: the first stretch of a search, more to come
  std::vector<int64_t> ids;
  int64_t total = 0;
  int64_t matched = 0;
};

// The newest search asked for, read on its own thread in stretches (the db lock is
// let go between them, and a newer search ends an older one at the next stretch).
// Its first stretch that fills a window is handed over at once, the whole list and
// its counts when read. `wake` asks the window for a frame.
class HistorySearch {
 public:
  // None when its thread cannot be started: the list then reads searches itself.
  static std::shared_ptr<HistorySearch> start(SharedState& shared, std::function<void()> wake);
  HistorySearch() = default;
  ~HistorySearch();
  HistorySearch(const HistorySearch&) = delete;
  HistorySearch& operator=(const HistorySearch&) = delete;

  // Without `first_stretch` only the whole list is handed over (the rest of a list on
  // show, whose first stretch would only cost a frame).
  void ask(uint64_t generation, std::string text, int64_t limit, bool first_stretch = true);
  // The reads handed over since the last call, oldest first.
  std::vector<ListRead> take();
  // Blocks up to `timeout` for a read to be handed over (tests, benchmarks).
  bool wait(std::chrono::milliseconds timeout);

  struct Request {
    uint64_t generation = 0;
    std::string text;
    int64_t limit = -1;
    bool first_stretch = true;
  };

 private:
  std::shared_ptr<std::atomic<uint64_t>> latest_ = std::make_shared<std::atomic<uint64_t>>(0);
  Sender<Request> tx_;
  Receiver<ListRead> rx_;
  std::optional<ListRead> early_;  // one waited for but not yet taken
  Thread thread_;
};

// The body of the search thread: reads each newest request until the requests end.
void history_search_thread(Receiver<HistorySearch::Request> requests, SharedState& shared, Sender<ListRead> reads,
                           const std::atomic<uint64_t>& latest, const std::function<void()>& wake);

// Reads the list (at most `limit` entries) and both counts; points scroll_to_item at
// the first entry that differs from the old list and drops selected ids that no longer
// exist. A failed read shows an empty list and keeps the old counts. With a search
// text and a search thread the read is asked of it and comes in later
// (take_history_reads); otherwise it is done at once, under one hold of the db lock.
void reload_history(HistoryList& list, SharedState& shared, int64_t limit);
// The same read, asked of the search thread whatever the search text when there is
// one (the list on show stays until it is read): for the window's own reloads, so
// that none of them holds a frame up however long the history.
void request_history(HistoryList& list, SharedState& shared, int64_t limit);
// The read of a start on a db the caller holds: the first page of the list and the
// counts at once, and the rest of the ids (for scrolling, keys and the counts again)
// asked for by the next take_history_reads, so that the first frame does not wait
// for a list that grows with the history. A list of one page, or a search text, is
// read whole at once.
void read_history(HistoryList& list, Db& db, int64_t limit);
// Asks for the rest of a first page on show (of the search thread, else reads it at
// once), then puts the newest read the search thread handed over on show. UI thread,
// each frame.
void take_history_reads(HistoryList& list, SharedState& shared);
// Holds the entries of positions first to last - 1 (and some way around them),
// reading those not held yet; past the ids of a first page, the ids in between too.
void hold_rows(HistoryList& list, SharedState& shared, size_t first, size_t last);
// The entry with this id: the one held, else read from the store; none when gone.
std::optional<ClipItem> find_entry(const HistoryList& list, SharedState& shared, int64_t id);
// The entry at a position of the list; none when it is gone.
std::optional<ClipItem> entry_at(const HistoryList& list, SharedState& shared, size_t pos);

// Flips capture on or off, saves it as monitor_enabled in both copies of the settings
// (a failed save is ignored) and gives the toast text.
std::string toggle_monitoring(SharedState& shared, Config& config, Config& settings_config, platform::Secret& secret);

// Writes an entry back to the clipboard and records the written hash as an own write.
// With `paste`, hides the window and has `input` type Ctrl+V AUTO_PASTE_DELAY_MS later.
// Gives the toast text.
std::string copy_to_clipboard(SharedState& shared, platform::Clipboard& cb, platform::Input& input, ItemKind kind,
                              const std::string& content, const std::optional<std::string>& image_path, bool paste,
                              const std::function<void()>& hide_window);

// What the history list and the bottom bar read and write: the list itself (items, search text, scroll request,
// selection, counts) and the state around it.
struct HistoryView : HistoryList {
  bool search_focused = false;
  std::optional<int64_t> kb_selection;
  bool scroll_to_selection = false;
  std::optional<int64_t> more_open_item;
  bool detail_open = false;
  std::optional<int64_t> detail_item;
  int detail_tab = 0;
  std::string file_filter;
  // The entry whose conversation the detail panel shows (at most one).
  std::optional<int64_t> chat_item;
  bool settings_open = false;
  bool tasks_open = false;
  std::optional<std::string> selected_task_name;
  // "清空" of the whole history waits for its question.
  bool clear_question = false, clear_question_opening = false;
  // A delete's read of the list, still coming from the search thread: the list keeps
  // its place when it shows (the first entry that changed is not scrolled to).
  uint64_t keep_place_read = 0;
};

}  // namespace vorrel
