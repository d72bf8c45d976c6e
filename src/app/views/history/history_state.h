#pragma once
// What the history view's detail panel keeps between frames, and what the history
// view calls in the rest of the program. UI thread only.
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/model/shared_state.h"
#include "app/state/entry_state.h"
#include "config/config.h"
#include "db/item.h"
#include "platform/clipboard.h"
#include "platform/input.h"
#include "platform/secret.h"
#include "platform/shell.h"
#include "ui/render/textures.h"
#include "ui/widgets/long_text.h"
#include "ui/widgets/markdown_view.h"

namespace vorrel {

struct DetailViewState {
  // Parsed Markdown of the texts shown lately.
  MarkdownCache markdown_cache;
  // By entry: the text blocks shown as plain text, and the entry's text cut into pieces.
  std::map<int64_t, std::set<RawView>> raw_views;
  std::map<int64_t, LongText> content_texts;
  // Forgets what it keeps of the entries `keep` says no to.
  template <class Keep>
  void prune(Keep keep) {
    std::erase_if(raw_views, [&](const auto& kv) { return !keep(kv.first); });
    std::erase_if(content_texts, [&](const auto& kv) { return !keep(kv.first); });
  }
};

// What the cards and the bottom bar call in the rest of the program. The application
// object fills it; hooks left empty do nothing.
struct HistoryServices {
  SharedState& shared;
  // What the program keeps per entry; the list reads the runs, turns and cards.
  EntryStates& entries;
  Config& saved_config;  // the applied settings (search_url, tasks)
  Config& config;        // the working copy the settings windows edit
  platform::Clipboard& clipboard;
  platform::Input& input;
  platform::Shell& shell;
  platform::Secret& secret;
  TextureCache& thumbs;
  std::function<void()> hide_window;
  std::function<void(std::string)> set_toast;
  std::function<void(const AiTask&, const ClipItem&)> run_task;
  // Sets the new-task dialog's target and clears its inputs.
  std::function<void(const ClipItem&)> open_new_task;
  std::function<void(const ClipItem&)> open_detail;
  std::function<void()> close_detail;
  std::function<void()> resize_for_detail_panel;
  std::function<std::vector<std::string>(const ClipItem&)> item_artifact_files;
  // "Claude Code", "OpenCode" or "内嵌 Agent": who asks the entry's open question.
  std::function<std::string(const ClipItem&)> chat_executor_name;
  std::function<void(bool dark)> apply_theme;
  // Makes the working copy a fresh copy of the saved settings when a window opens
  // (keeping edits still on screen); unset: a plain copy.
  std::function<void()> refresh_working_config;
};

}  // namespace vorrel
