#pragma once
// The history view's own title bar (the window is borderless): selection box, name,
// update notice, balance, clear or delete, a task run on the clipboard, detail-panel
// toggle, maximize and close, with the free space as the window's drag handle. The
// bar draws and records; title_bar_actions then carries out what was asked.
// UI thread only.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/tasks.h"
#include "platform/clipboard.h"
#include "platform/input.h"
#include "ui/paint/painter.h"

namespace vorrel {

struct AppState;

inline constexpr float TITLE_BAR_ROW_HEIGHT = 44;
inline constexpr float TITLE_BAR_LEAD = 14;
inline constexpr float TITLE_BAR_GAP = 2;
// Buttons 7 to 10 (run, detail panel, maximize, close), 40 points each.
inline constexpr float TITLE_RIGHT_BUTTONS_WIDTH = 160;

struct TitleBarActions {
  bool download_update = false;
  bool clear_history = false;
  bool refresh_balances = false;
  std::optional<AiTask> run_on_clipboard;
};

// Widths of the bar's middle, from the row's x after the update notice (`left`), the
// bar's right edge and the clear button's width.
float title_right_group_start(float left, float right, float clear_width);
// Room for the balance label before the right group starts at `right_group`.
float balance_label_room(float right_group, float left);
// Where the balance group starts for a label of `label_width`.
float balance_group_start(float right_group, float left, float label_width);
// The drag region's width, from `left` to two points before the next group.
float drag_region_width(float left, float next_group);

// The ids of a set as a list, in the set's order.
std::vector<int64_t> collect_selected_ids(const std::set<int64_t>& ids);
// The entries a clear or delete keeps: running, busy, live, waiting on a card, or
// open in the conversation.
std::vector<int64_t> in_use_item_ids(const AppState& app);

// Draws the bar at the layout cursor (the "titlebar" panel's row) and fills `actions`;
// the window-level controls act at once.
void title_bar(AppState& app, TitleBarActions& actions);
// The "titlebar" panel's body: the bar, then its recorded requests in order.
void title_bar_actions(AppState& app);
// Carries out recorded requests (the second half of title_bar_actions).
void apply_title_bar_actions(AppState& app, const TitleBarActions& actions);

// What the run button's hover panel previews: the clipboard's text form, cut to 500
// characters with "…", or "剪贴板为空或内容不支持".
std::string clipboard_hover_text(platform::Clipboard& clipboard);

}  // namespace vorrel
