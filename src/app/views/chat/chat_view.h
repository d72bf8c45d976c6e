#pragma once
// The conversation of one history entry on the detail panel's 对话 tab: the live
// conversation with its reply box, or the read-only rounds of the entry's model
// exchanges. UI thread only.
#include <functional>

#include "app/views/chat/chat_state.h"
#include "db/item.h"

namespace vorrel {

struct AppState;

// One frame of the view of the entry.
void draw_item_chat(AppState& app, ChatViewState& view, const ClipItem& entry);

// Whether the entry shows the line view (else the rounds view).
bool shows_line_view(const AppState& app, const ClipItem& entry);

}  // namespace vorrel
