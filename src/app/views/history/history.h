#pragma once
// The history list: one card per entry (number or selection box, the handle with its
// strip of secondary buttons, the content, the result and AI buttons, the detail
// button), every card action carried out after its card is drawn. UI thread only.
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/history_ops.h"
#include "app/core/shared_state.h"
#include "app/state/entry_state.h"
#include "ui/render/textures.h"
#include "ui/widgets/widgets.h"
#include "config/config.h"
#include "db/item.h"
#include "platform/clipboard.h"
#include "platform/input.h"
#include "platform/secret.h"
#include "platform/shell.h"

namespace vorrel {

inline constexpr float CARD_HEIGHT = 66;

// The application object's fields that the history list and the bottom bar read and
// write: the list itself (items, search text, scroll request, selection, counts) and
// the state around it.
struct HistoryView : HistoryList {
  bool search_focused = false;
  std::optional<int64_t> kb_selection;
  bool scroll_to_selection = false;
  std::optional<int64_t> more_open_item;
  bool detail_open = false;
  std::optional<int64_t> detail_item;
  int detail_tab = 0;
  std::string file_filter;
  // What the program keeps per entry; the list reads the runs, turns and cards.
  EntryStates entries;
  bool settings_open = false;
  bool tasks_open = false;
  std::optional<std::string> selected_task_name;
  // "清空" of the whole history waits for its question.
  bool clear_question = false, clear_question_opening = false;
  // A delete's read of the list, still coming from the search thread: the list keeps
  // its place when it shows (the first entry that changed is not scrolled to).
  uint64_t keep_place_read = 0;
};

// What the cards and the bottom bar call in the rest of the program. The application
// object fills it; hooks left empty do nothing.
struct HistoryServices {
  SharedState& shared;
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

void history_central_panel(HistoryView& view, HistoryServices& svc);
void history_list(HistoryView& view, HistoryServices& svc, std::optional<int64_t> scroll_target);
// The hint of an empty list: the history's, or with a search text, that nothing matched.
void empty_history_hint(std::string_view search_text = {});
// The place of the "已置顶" badge at the layout cursor (the small text's size).
Rect pinned_badge_size();
// Draws the badge in that place; true when clicked.
bool pinned_badge(Rect rect, int64_t item_id, Color color, Color hover_color);

// A picture's thumbnail on its card: fitted into 120 × 44, never thinner than
// CARD_THUMB_MIN in either direction; a picture that would be (20 × 3000, 1 × 500)
// shows its middle, cut to that shape, instead of a line nobody sees.
inline constexpr float CARD_THUMB_MIN = 12;
struct Thumb {
  ImVec2 size;
  ImVec2 uv0{0, 0}, uv1{1, 1};
};
Thumb card_thumb(float width, float height);

// The right group's width: 76, plus 34 for each of the result, former-content and
// files buttons the entry has.
float right_group_width(bool replaced, bool has_result, bool has_files);

}  // namespace vorrel
