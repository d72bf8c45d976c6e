/*
 * Carries out the history window's actions against the database, the settings and the clipboard. A
 * reload compares the fresh page with the one on show to find where to scroll, then prunes the
 * selection and updates the counts. The other operations return the text for the user, and copying
 * records its own hash before it goes on to a paste.
 */
#include "app/history_ops.h"

#include <algorithm>

#include "app/clipboard.h"
#include "base/text.h"
#include "base/thread.h"
#include "clip/clipboard.h"
#include "monitor/monitor.h"

namespace vorrel {

namespace {

// The stored AI result counts as well, so an entry whose result has changed is treated as
// different.
bool same_entry(const ClipItem& a, const ClipItem& b) {
  return a.id == b.id && a.hash == b.hash && a.ai_result == b.ai_result;
}

// Finds the first position where the lists part. Ids 5, 4 becoming 6, 5, 4 give 6; 5, 4, 3
// becoming 5, 3 give 3. A list that only lost its tail gives nothing.
std::optional<int64_t> scroll_target(const std::vector<ClipItem>& old_items, const std::vector<ClipItem>& new_items) {
  size_t n = std::min(old_items.size(), new_items.size());
  for (size_t i = 0; i < n; ++i) {
    if (!same_entry(old_items[i], new_items[i])) return new_items[i].id;
  }
  if (new_items.size() > old_items.size()) return new_items[old_items.size()].id;
  return std::nullopt;
}

}  // namespace

void reload_history(HistoryList& list, SharedState& shared, int64_t limit) {
  auto db = shared.db.lock();
  auto fresh = db->list_page(list.search_text, limit);
  std::vector<ClipItem> items = fresh ? std::move(fresh->items) : std::vector<ClipItem>{};
  // -1 means that the page did not learn the number of matches, so they must be counted below.
  const int64_t known_matches = fresh && fresh->matched ? *fresh->matched : -1;
  // Must run before the old items are replaced. Without a difference an earlier scroll request
  // stays in place.
  if (auto target = scroll_target(list.items, items)) list.scroll_to_item = target;
  list.items = std::move(items);
  // Asks the database rather than the new page, so selected entries hidden by the search or beyond
  // the limit stay selected.
  std::erase_if(list.selected_ids, [&](int64_t id) { return !db->get_item(id).has_value(); });
  // A search that the list read to its end already gave the matches; only the cheap
  // total is left, which spares a second scan of every entry's content.
  if (auto counts = db->count_items(known_matches >= 0 ? std::string_view() : std::string_view(list.search_text))) {
    list.total_count = counts->total;
    list.matched_count = known_matches >= 0 ? known_matches : counts->matched;
  }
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
  // Recorded only after a successful write, and also when no paste follows.
  push_self_copied_hash(shared, std::move(*hash));
  if (!paste) return "已复制到剪贴板";
  // The window must go first, so that the keys do not land in it.
  hide_window();
  // The backend waits, so no thread of ours outlives `input`.
  input.send_ctrl_v_after(std::chrono::milliseconds(AUTO_PASTE_DELAY_MS), SYNTHETIC_INPUT_MARKER);
  return "已粘贴";
}

std::string item_summary(const ClipItem& item, size_t max_chars) {
  switch (item.kind) {
    case ItemKind::Text:
      return truncate_chars(item.content, max_chars);
    case ItemKind::Image:
      return cut_chars("[图片]", max_chars);
    case ItemKind::Files:
      break;
  }
  auto lines = split_lines(item.content);
  if (lines.empty()) return "";
  if (lines.size() == 1) return cut_chars(lines[0], max_chars);
  // Three paths starting with a.txt give "a.txt 等 3 个文件", and the limit applies to this whole
  // text, suffix included.
  return cut_chars(lines[0] + " 等 " + std::to_string(lines.size()) + " 个文件", max_chars);
}

}  // namespace vorrel
