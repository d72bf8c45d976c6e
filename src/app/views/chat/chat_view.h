#pragma once
// The conversation of one history entry on the detail panel's 对话 tab: the live
// conversation with its reply box, or the read-only rounds of the entry's model
// exchanges. UI thread only.
#include <functional>

#include "db/item.h"

namespace vorrel {

struct App;

// One frame of the view; `open_detail` makes the entry's conversation the open one
// (loading it when it is not in memory).
void draw_item_chat(App& app, const ClipItem& entry, const std::function<void(const ClipItem&)>& open_detail);

// Whether the entry shows the line view (else the rounds view).
bool shows_line_view(const App& app, const ClipItem& entry);

}  // namespace vorrel
