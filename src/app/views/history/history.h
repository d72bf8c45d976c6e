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

#include "app/model/history_list.h"
#include "app/model/shared_state.h"
#include "app/state/entry_state.h"
#include "app/views/history/history_state.h"
#include "config/config.h"
#include "db/item.h"
#include "platform/clipboard.h"
#include "platform/input.h"
#include "platform/secret.h"
#include "platform/shell.h"
#include "ui/render/textures.h"
#include "ui/widgets/widgets.h"

namespace vorrel {

inline constexpr float CARD_HEIGHT = 66;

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
