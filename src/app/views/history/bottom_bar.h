#pragma once
// The strip along the bottom of the history window: the search field with its
// counter and the settings, task manager, theme and capture buttons. UI thread only.
#include "app/views/history/history.h"

namespace vorrel {

inline constexpr float BOTTOM_BAR_HEIGHT = 50;
inline constexpr float BOTTOM_BUTTONS_WIDTH = 174;  // 4 × 42 + 3 × 2

// The panel body: its background and top rule, then the bar.
void bottom_panel(HistoryView& view, HistoryServices& svc);
void bottom_bar(HistoryView& view, HistoryServices& svc);
// The counter text: "{} / {} 条" while searching, else "{} 条"; empty for no entries.
std::string history_counter_text(const HistoryView& view);
// Where the button group starts and how wide the search field is, for a bar whose
// layout starts at `left` and ends at `right`.
struct BottomBarLayout {
  float buttons_left;
  float field_width;
};
BottomBarLayout bottom_bar_layout(float left, float right);

}  // namespace vorrel
