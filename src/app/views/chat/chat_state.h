#pragma once
// What the chat view keeps between frames, and what it calls in the rest of the
// program. UI thread only.
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "app/state/entry_state.h"
#include "db/item.h"
#include "ui/widgets/markdown_view.h"
#include "ui/widgets/scroll_area.h"

namespace vorrel {

struct ChatServices {
  // Makes the entry's conversation the open one (loading it when it is not in memory).
  std::function<void(const ClipItem&)> open_detail;
  // Opens the tasks window on the task.
  std::function<void(const std::string&)> open_task_config;
};

struct ChatViewState {
  // What the view calls in the rest of the program, bound by the App.
  ChatServices services;
  // Parsed Markdown of the messages shown lately.
  MarkdownCache markdown_cache;
  // By entry: the blocks shown as plain text, and the heights of the rows as last laid out.
  std::map<int64_t, std::set<RawView>> raw_views;
  std::map<int64_t, RowHeights> rows;
  // Forgets what it keeps of the entries `keep` says no to.
  template <class Keep>
  void prune(Keep keep) {
    std::erase_if(raw_views, [&](const auto& kv) { return !keep(kv.first); });
    std::erase_if(rows, [&](const auto& kv) { return !keep(kv.first); });
  }
};

}  // namespace vorrel
