#pragma once
// Turning a clipboard capture into a stored history entry.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/fs.h"  // is_image_path
#include "base/locked.h"

#include "clip/clip_content.h"
#include "config/tasks.h"
#include "db/db.h"
#include "db/item.h"
#include "platform/clipboard.h"

namespace vorrel {

// What storing a capture touches of the state the threads share.
struct HistoryStore {
  Locked<Db>& db;
  const std::atomic<int64_t>& max_items;
  std::atomic<bool>& history_changed;
};

// Writes a picture's PNG and thumbnail (before taking the db lock), then in one
// transaction inserts the entry or moves the stored one with the same hash to the
// top and prunes to max_items; then clears a stale working folder of a new id and
// sets history_changed. The entry is built from this capture (id 0 when it is not
// found again after storing); none when the capture was dropped. Any thread; takes
// the db lock itself, so the caller must hold no lock.
std::optional<ClipItem> store_clip(HistoryStore store, const ClipContent& clip);
// The same, taking over a text's bytes for the entry instead of copying them.
std::optional<ClipItem> store_clip(HistoryStore store, ClipContent&& clip);

// The entry a capture would make, unstored: no hash, no picture file, time 0.
ClipItem transient_item(const ClipContent& clip);

// The current clipboard as an unstored entry, to pick the tasks that fit it; none when
// the clipboard holds nothing usable.
std::optional<ClipItem> clipboard_as_item(platform::Clipboard& cb);

// The kind of task input an entry offers.
TaskKind item_file_kind(const ClipItem& item);

}  // namespace vorrel
