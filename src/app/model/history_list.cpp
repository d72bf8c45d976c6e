#include "app/model/history_list.h"

#include <algorithm>
#include <span>
#include <thread>
#include <unordered_map>

#include "app/model/clipboard.h"
#include "base/text.h"
#include "base/thread.h"
#include "clip/clipboard.h"
#include "monitor/monitor.h"

namespace vorrel {

namespace {

// Rows a search reads per hold of the db lock: a millisecond or two.
constexpr int64_t SEARCH_STRETCH = 2000;
// The db lock is not fair: a thread that takes it again at once can keep a waiting
// frame out for the whole search. Between stretches the search lets go this long.
constexpr std::chrono::microseconds STRETCH_PAUSE{200};
// Matches that fill a window: a search hands these over before it reads on.
constexpr size_t FIRST_STRETCH_IDS = 60;
// Entries held from the top after a read of a list not on show yet.
constexpr size_t FIRST_ROWS = 40;
// Ids a start reads before its first frame: some screens of the tallest window.
constexpr int64_t FIRST_PAGE_IDS = 200;
// Entries held beyond each end of what is drawn, so that scrolling reads now and then.
constexpr size_t HOLD_MARGIN = 30;

bool same_entry(const ClipItem& a, const ClipItem& b) {
  return a.id == b.id && a.hash == b.hash && a.ai_result == b.ai_result;
}

// The first entry of the new list that differs from the old one: by id at every
// position, and by content where both lists hold the entry; else the first one the new
// list has beyond the old one's end.
std::optional<int64_t> scroll_target(const std::vector<int64_t>& old_ids, size_t old_first,
                                     const std::vector<ClipItem>& old_rows, const std::vector<int64_t>& new_ids,
                                     size_t new_first, const std::vector<ClipItem>& new_rows) {
  const size_t n = std::min(old_ids.size(), new_ids.size());
  const size_t id_diff = static_cast<size_t>(
      std::mismatch(old_ids.begin(), old_ids.begin() + static_cast<std::ptrdiff_t>(n), new_ids.begin()).first -
      old_ids.begin());
  const size_t lo = std::max(old_first, new_first);
  const size_t hi = std::min({old_first + old_rows.size(), new_first + new_rows.size(), id_diff});
  for (size_t i = lo; i < hi; ++i) {
    if (!same_entry(old_rows[i - old_first], new_rows[i - new_first])) return new_ids[i];
  }
  if (id_diff < n) return new_ids[id_diff];
  if (new_ids.size() > old_ids.size()) return new_ids[old_ids.size()];
  return std::nullopt;
}

// The list read in stretches of `stretch` rows (whole at once when -1), each through
// `with_db`; none when `stopped` says a newer read is wanted. `first` gets the first
// stretch that fills a window, when more is to come.
template <class WithDb>
std::optional<ListRead> read_list(WithDb&& with_db, std::string_view text, int64_t limit, int64_t stretch,
                                  uint64_t generation, const std::function<bool()>& stopped,
                                  const std::function<void(const ListRead&)>& first) {
  ListRead out;
  out.generation = generation;
  std::optional<ListKey> after;
  bool first_given = false;
  while (true) {
    if (stopped && stopped()) return std::nullopt;
    Result<ListScan> scan = with_db([&](Db& db) { return db.scan_list(text, after, stretch); });
    if (!scan) {
      out.failed = true;
      out.ids.clear();
      return out;
    }
    out.total += scan->rows;
    out.matched += static_cast<int64_t>(scan->ids.size());
    for (int64_t id : scan->ids) {
      if (limit < 0 || static_cast<int64_t>(out.ids.size()) < limit) out.ids.push_back(id);
    }
    after = scan->last;
    if (scan->done || !after) break;
    if (first && !first_given && out.ids.size() >= FIRST_STRETCH_IDS) {
      first_given = true;
      ListRead f;
      f.generation = generation;
      f.complete = false;
      f.ids = out.ids;
      first(f);
    }
  }
  return out;
}

// The entries of `ids`, in that order; the ids whose entry cannot be read are left out.
// None when the store cannot be read at all.
std::optional<std::vector<ClipItem>> read_rows(Db& db, std::span<const int64_t> ids) {
  auto read = db.get_items(ids);
  if (!read) return std::nullopt;
  std::vector<ClipItem>& found = *read;
  std::unordered_map<int64_t, ClipItem*> by_id;
  for (ClipItem& it : found) by_id.emplace(it.id, &it);
  std::vector<ClipItem> out;
  out.reserve(ids.size());
  for (int64_t id : ids) {
    if (auto f = by_id.find(id); f != by_id.end()) out.push_back(std::move(*f->second));
  }
  return out;
}

// Holds positions [first, last) of the list, as far as it goes, reading them all anew.
void read_window(HistoryList& list, Db& db, size_t first, size_t last) {
  last = std::min(last, list.ids.size());
  first = std::min(first, last);
  list.rows_first = first;
  auto rows = read_rows(db, std::span<const int64_t>(list.ids).subspan(first, last - first));
  list.rows = rows ? std::move(*rows) : std::vector<ClipItem>{};
  if (!rows) return;
  // An entry gone since the list was read (or one that cannot be read) leaves the list.
  if (list.rows.size() != last - first) {
    std::set<int64_t> present;
    for (const ClipItem& it : list.rows) present.insert(it.id);
    auto begin = list.ids.begin() + static_cast<std::ptrdiff_t>(first);
    auto end = list.ids.begin() + static_cast<std::ptrdiff_t>(last);
    list.ids.erase(std::remove_if(begin, end, [&](int64_t id) { return !present.count(id); }), end);
  }
}

void show_read(HistoryList& list, Db& db, ListRead read) {
  // The rest of a search whose first stretch is on show: that stretch agreed with the
  // list it replaced (else the target is set already, and nothing is kept to compare).
  const bool rest_of_shown = read.generation == list.shown && list.partial;
  std::vector<int64_t> old_ids = rest_of_shown ? std::move(list.replaced_ids) : std::move(list.ids);
  std::vector<ClipItem> old_rows = rest_of_shown ? std::vector<ClipItem>{} : std::move(list.rows);
  const size_t old_first = list.rows_first;
  const size_t held = rest_of_shown ? list.rows.size() : old_rows.size();
  list.replaced_ids.clear();
  list.ids = std::move(read.ids);
  // Whatever read comes on show, a start's first page is over.
  list.counted_size = 0;
  list.page_end.reset();
  list.rest_due = false;

  // The same stretch as before, so that what is drawn is read anew.
  size_t first = old_first, last = old_first + std::max(held, FIRST_ROWS);
  if (first >= list.ids.size()) {
    first = list.ids.size() > FIRST_ROWS ? list.ids.size() - FIRST_ROWS : 0;
    last = list.ids.size();
  }
  read_window(list, db, first, last);
  std::optional<int64_t> target;
  if (!rest_of_shown)
    target = scroll_target(old_ids, old_first, old_rows, list.ids, list.rows_first, list.rows);
  else if (!old_ids.empty())
    target = scroll_target(old_ids, 0, {}, list.ids, 0, {});
  if (target)
    list.scroll_to_item = target;
  else if (!read.complete)
    list.replaced_ids = std::move(old_ids);

  list.shown = read.generation;
  list.partial = !read.complete;
  if (list.partial) return;
  if (!list.selected_ids.empty()) {
    const std::vector<int64_t> selected(list.selected_ids.begin(), list.selected_ids.end());
    std::set<int64_t> present;
    if (auto rows = db.get_items(selected))
      for (const ClipItem& it : *rows) present.insert(it.id);
    std::erase_if(list.selected_ids, [&](int64_t id) { return !present.count(id); });
  }
  if (!read.failed) {
    list.total_count = read.total;
    list.matched_count = read.matched;
  }
}

}  // namespace

std::optional<size_t> HistoryList::position(int64_t id) const {
  auto it = std::find(ids.begin(), ids.end(), id);
  if (it == ids.end()) return std::nullopt;
  return static_cast<size_t>(it - ids.begin());
}

const ClipItem* HistoryList::row_at(size_t pos) const {
  if (pos < rows_first || pos - rows_first >= rows.size()) return nullptr;
  return &rows[pos - rows_first];
}

const ClipItem* HistoryList::held(int64_t id) const {
  for (const ClipItem& it : rows)
    if (it.id == id) return &it;
  return nullptr;
}

std::shared_ptr<HistorySearch> HistorySearch::start(SharedState& shared, std::function<void()> wake) {
  auto search = std::make_shared<HistorySearch>();
  auto [req_tx, req_rx] = make_channel<Request>();
  auto [read_tx, read_rx] = make_channel<ListRead>();
  search->tx_ = std::move(req_tx);
  search->rx_ = std::move(read_rx);
  auto thread = spawn_thread("history_search", [requests = std::move(req_rx), &shared, reads = std::move(read_tx),
                                                latest = search->latest_, wake = std::move(wake)]() mutable {
    history_search_thread(std::move(requests), shared, std::move(reads), *latest, wake);
  });
  if (!thread) return nullptr;
  search->thread_ = std::move(*thread);
  return search;
}

HistorySearch::~HistorySearch() {
  // Ends a read in progress at its next stretch, then the thread with the requests.
  latest_->store(UINT64_MAX);
  tx_ = Sender<Request>();
  thread_.join();
}

void HistorySearch::ask(uint64_t generation, std::string text, int64_t limit, bool first_stretch) {
  latest_->store(generation);
  tx_.send(Request{generation, std::move(text), limit, first_stretch});
}

std::vector<ListRead> HistorySearch::take() {
  std::vector<ListRead> out;
  if (early_) out.push_back(std::move(*std::exchange(early_, std::nullopt)));
  for (ListRead& r : rx_.drain()) out.push_back(std::move(r));
  return out;
}

bool HistorySearch::wait(std::chrono::milliseconds timeout) {
  if (!early_) early_ = rx_.recv_for(timeout);
  return early_.has_value();
}

void history_search_thread(Receiver<HistorySearch::Request> requests, SharedState& shared, Sender<ListRead> reads,
                           const std::atomic<uint64_t>& latest, const std::function<void()>& wake) {
  while (auto req = requests.recv()) {
    // Only the newest search counts.
    for (HistorySearch::Request& newer : requests.drain()) req = std::move(newer);
    const uint64_t generation = req->generation;
    auto stopped = [&] { return latest.load() != generation; };
    auto hand_over = [&](const ListRead& r) {
      reads.send(r);
      if (wake) wake();
    };
    bool first_stretch = true;
    auto read = read_list(
        [&](auto&& f) {
          if (!std::exchange(first_stretch, false)) std::this_thread::sleep_for(STRETCH_PAUSE);
          auto db = shared.db.lock();
          return f(*db);
        },
        req->text, req->limit, SEARCH_STRETCH, generation, stopped,
        req->first_stretch ? std::function<void(const ListRead&)>(hand_over) : nullptr);
    if (read && !stopped()) hand_over(*read);
  }
}

namespace {

// The whole list and its counts at once.
void read_whole(HistoryList& list, Db& db, int64_t limit) {
  const uint64_t generation = ++list.asked;
  auto read = read_list([&](auto&& f) { return f(db); }, list.search_text, limit, -1, generation, nullptr, nullptr);
  if (read) show_read(list, db, std::move(*read));
}

// Appends the ids of a first page's list up to `want` of them (as far as the list
// goes), read on from where the page ends. A failed read leaves the list as it is.
void read_on(HistoryList& list, Db& db, size_t want) {
  const size_t cap = list.rest_limit < 0 ? want : std::min(want, static_cast<size_t>(list.rest_limit));
  if (!list.page_end || list.ids.size() >= cap) return;
  auto scan = db.scan_list(list.search_text, list.page_end, static_cast<int64_t>(cap - list.ids.size()));
  if (!scan) return;
  list.ids.insert(list.ids.end(), scan->ids.begin(), scan->ids.end());
  list.page_end = scan->done ? std::nullopt : scan->last;
}

}  // namespace

void read_history(HistoryList& list, Db& db, int64_t limit) {
  if (!list.search_text.empty()) return read_whole(list, db, limit);
  auto scan = db.scan_list("", std::nullopt, FIRST_PAGE_IDS);
  // The counts come from the store's own count when the page is not the whole list.
  auto counts = scan && !scan->done ? db.count_items("") : Result<ItemCounts>(ItemCounts{});
  if (!scan || scan->done || !counts) return read_whole(list, db, limit);
  ListRead page;
  page.generation = ++list.asked;
  page.ids = std::move(scan->ids);
  if (limit >= 0 && static_cast<int64_t>(page.ids.size()) > limit) page.ids.resize(static_cast<size_t>(limit));
  page.total = counts->total;
  page.matched = counts->matched;
  // A limit within the page leaves nothing to read but the counts.
  page.complete = limit >= 0 && static_cast<int64_t>(page.ids.size()) >= limit;
  show_read(list, db, std::move(page));
  if (!list.partial) return;
  // A partial read on show keeps the old counts: these are the whole list's already.
  list.total_count = counts->total;
  list.matched_count = counts->matched;
  list.counted_size = static_cast<size_t>(limit < 0 ? counts->matched : std::min(counts->matched, limit));
  list.page_end = scan->last;
  list.rest_due = true;
  list.rest_limit = limit;
}

void reload_history(HistoryList& list, SharedState& shared, int64_t limit) {
  if (!list.search_text.empty() && list.search) {
    list.search->ask(++list.asked, list.search_text, limit);
    return;
  }
  auto db = shared.db.lock();
  read_whole(list, *db, limit);
}

void request_history(HistoryList& list, SharedState& shared, int64_t limit) {
  if (!list.search) {
    reload_history(list, shared, limit);
    return;
  }
  list.search->ask(++list.asked, list.search_text, limit);
}

void take_history_reads(HistoryList& list, SharedState& shared) {
  if (std::exchange(list.rest_due, false)) {
    // The rest of the read on show: the same generation, so that it completes the page
    // instead of replacing it (and a newer read asked meanwhile supersedes it).
    if (list.search) {
      list.search->ask(list.shown, list.search_text, list.rest_limit, false);
    } else {
      auto db = shared.db.lock();
      read_whole(list, *db, list.rest_limit);
    }
  }
  if (!list.search) return;
  std::optional<ListRead> newest;
  for (ListRead& r : list.search->take()) {
    // A read older than the newest asked for is of no use any more; of the newest,
    // the whole list supersedes its first stretch. The first stretch of a read on show
    // already (the rest of a start's page) would only shorten the list for a while.
    if (r.generation == list.asked && (r.complete || r.generation != list.shown)) newest = std::move(r);
  }
  if (!newest) return;
  auto db = shared.db.lock();
  show_read(list, *db, std::move(*newest));
}

void hold_rows(HistoryList& list, SharedState& shared, size_t first, size_t last) {
  // Scrolled past a first page before the rest came in: the ids in between first.
  if (list.page_end && last + HOLD_MARGIN > list.ids.size() && first < list.size()) {
    auto db = shared.db.lock();
    read_on(list, *db, std::min(last, list.size()) + HOLD_MARGIN);
  }
  last = std::min(last, list.ids.size());
  if (first >= last) return;
  if (first >= list.rows_first && last <= list.rows_first + list.rows.size()) return;
  const size_t a = first > HOLD_MARGIN ? first - HOLD_MARGIN : 0;
  const size_t b = std::min(list.ids.size(), last + HOLD_MARGIN);
  // Entries already held stay as they are; only the others are read.
  std::vector<int64_t> wanted;
  for (size_t pos = a; pos < b; ++pos) {
    if (!list.row_at(pos)) wanted.push_back(list.ids[pos]);
  }
  std::optional<std::vector<ClipItem>> read;
  {
    auto db = shared.db.lock();
    read = read_rows(*db, wanted);
  }
  if (!read) return;  // the store cannot be read now: what is held stays
  std::vector<ClipItem>& fresh = *read;
  std::unordered_map<int64_t, ClipItem*> by_id;
  for (ClipItem& it : fresh) by_id.emplace(it.id, &it);
  std::vector<ClipItem> rows;
  std::vector<int64_t> kept_ids;
  rows.reserve(b - a);
  for (size_t pos = a; pos < b; ++pos) {
    if (list.row_at(pos)) {
      rows.push_back(std::move(list.rows[pos - list.rows_first]));
    } else if (auto f = by_id.find(list.ids[pos]); f != by_id.end()) {
      rows.push_back(std::move(*f->second));
    } else {
      continue;  // gone since the list was read, or unreadable: it leaves the list
    }
    kept_ids.push_back(list.ids[pos]);
  }
  if (kept_ids.size() != b - a) {
    list.ids.erase(list.ids.begin() + static_cast<std::ptrdiff_t>(a),
                   list.ids.begin() + static_cast<std::ptrdiff_t>(b));
    list.ids.insert(list.ids.begin() + static_cast<std::ptrdiff_t>(a), kept_ids.begin(), kept_ids.end());
  }
  list.rows_first = a;
  list.rows = std::move(rows);
}

std::optional<ClipItem> find_entry(const HistoryList& list, SharedState& shared, int64_t id) {
  if (const ClipItem* held = list.held(id)) return *held;
  auto db = shared.db.lock();
  return db->get_item(id);
}

std::optional<ClipItem> entry_at(const HistoryList& list, SharedState& shared, size_t pos) {
  if (pos >= list.ids.size()) return std::nullopt;
  if (const ClipItem* held = list.row_at(pos)) return *held;
  auto db = shared.db.lock();
  return db->get_item(list.ids[pos]);
}

std::string toggle_monitoring(SharedState& shared, Config& config, Config& settings_config, platform::Secret& secret) {
  bool now_on = !shared.monitoring.load();
  set_monitoring(shared, now_on);
  config.monitor_enabled = now_on;
  settings_config.monitor_enabled = now_on;
  // The switch holds for this run even when the file keeps the old value.
  (void)save_config(config, secret);
  return now_on ? "已恢复剪贴板监听" : "已暂停剪贴板监听";
}

std::string copy_to_clipboard(SharedState& shared, platform::Clipboard& cb, platform::Input& input, ItemKind kind,
                              const std::string& content, const std::optional<std::string>& image_path, bool paste,
                              const std::function<void()>& hide_window) {
  auto hash = write_clipboard(cb, kind, content, image_path);
  if (!hash) return "写入剪贴板失败: " + hash.error().full_text();
  push_self_copied_hash(shared, std::move(*hash));
  if (!paste) return "已复制到剪贴板";
  hide_window();
  // The backend waits, so no thread of ours outlives `input`.
  input.send_ctrl_v_after(std::chrono::milliseconds(AUTO_PASTE_DELAY_MS), SYNTHETIC_INPUT_MARKER);
  return "已粘贴";
}

}  // namespace vorrel
