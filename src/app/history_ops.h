#pragma once
// What the user-interface thread does around the history list: reading the list and
// its counts, pausing capture, copying an entry back and the one-line summary of an
// entry. All run on the user-interface thread.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/shared_state.h"
#include "config/config.h"
#include "db/item.h"
#include "platform/clipboard.h"
#include "platform/input.h"
#include "platform/secret.h"

namespace vorrel {

// The history fields of the application object that these operations touch.
struct HistoryList {
  std::vector<ClipItem> items;  // on show, in list order
  std::string search_text;      // used as typed, not trimmed
  std::optional<int64_t> scroll_to_item;
  std::set<int64_t> selected_ids;
  int64_t total_count = 0;
  int64_t matched_count = 0;
};

// Rereads the list (at most `limit` entries) and both counts under one hold of the db
// lock; points scroll_to_item at the first entry that differs from the old list and
// drops selected ids that no longer exist. A failed read shows an empty list; failed
// counts keep the old ones.
void reload_history(HistoryList& list, SharedState& shared, int64_t limit);

// Flips capture on or off, saves it as monitor_enabled in both copies of the settings
// (a failed save is ignored) and gives the toast text.
std::string toggle_monitoring(SharedState& shared, Config& config, Config& settings_config, platform::Secret& secret);

// Writes an entry back to the clipboard and records the written hash as an own write.
// With `paste`, hides the window and has `input` type Ctrl+V AUTO_PASTE_DELAY_MS later.
// Gives the toast text.
std::string copy_to_clipboard(SharedState& shared, platform::Clipboard& cb, platform::Input& input, ItemKind kind,
                              const std::string& content, const std::optional<std::string>& image_path, bool paste,
                              const std::function<void()>& hide_window);

// The first `max_chars` characters by which an entry is shown; only text gets "…".
std::string item_summary(const ClipItem& item, size_t max_chars);

}  // namespace vorrel
