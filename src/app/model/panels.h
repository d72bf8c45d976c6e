#pragma once
// State and hooks of the history window's panels (title bar, detail panel with its
// artifacts, quick popup) that the application object holds. UI thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/model/ui_message.h"
#include "config/tasks.h"
#include "db/item.h"
#include "platform/input.h"
#include "ui/render/textures.h"
#include "ui/widgets/markdown_view.h"

namespace vorrel {

inline constexpr size_t PREVIEW_TEXTURE_LIMIT = 2;

// A window drag by hand: the cursor and the window's top-left corner (screen pixels)
// when it started.
struct WindowDrag {
  bool dragging = false;
  platform::Point cursor;
  platform::Point corner;
};

// A balance label fitted to a width, with its tooltip lines.
struct BalanceLabel {
  std::string label;
  std::string tooltip;
};

// What the panels call in other parts of the program; hooks left empty do nothing.
struct PanelHooks {
  // In place of the program's run_task and session release when set (tests).
  std::function<void(const AiTask&, const ClipItem&)> run_task;
  std::function<void(int64_t)> release_session;
  std::function<void()> toggle_maximize;
  std::function<void()> resize_for_detail_panel;
  std::function<void()> refresh_all_balances;
  std::function<std::optional<BalanceLabel>(float max_width)> balance_title_view;
  // Draws the conversation of an entry (the detail panel's 对话 tab).
  std::function<void(const ClipItem&)> draw_item_chat;
  // Clears the new-task dialog's inputs (its target is set by the caller).
  std::function<void()> reset_new_task_dialog;
  // Forgets the per-entry state of entries no longer in the list.
  std::function<void()> prune_item_state;
};

struct PanelState {
  WindowDrag window_drag;
  // The clipboard as an unsaved entry, taken when the title bar's run button is clicked.
  std::optional<ClipItem> clipboard_target;
  // The reply being typed in the open conversation.
  std::string chat_reply;
  // Full-size pictures of the detail panel; made with the texture backend in use.
  std::unique_ptr<TextureCache> preview_textures;
  PanelHooks hooks;
};

}  // namespace vorrel
