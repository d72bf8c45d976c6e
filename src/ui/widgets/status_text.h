#pragma once
// The short text beside a button that tells how its job went: weak while the job is
// in flight (ending in "…", after a spinner), green for success ("√ …"), orange for a
// failure ("× …") with the whole error as its hover text. UI thread only.
#include <imgui.h>

#include <string>
#include <string_view>

#include "ui/paint/painter.h"

namespace vorrel {

inline constexpr Color STATUS_OK_GREEN = IM_COL32(108, 199, 108, 255);
inline constexpr Color STATUS_WARN_ORANGE = IM_COL32(230, 160, 60, 255);

enum class StatusKind : uint8_t { Busy, Ok, Failed, Weak, Normal };

// The colour of a kind in the theme in use.
Color status_color(StatusKind kind);

// Draws the status at the layout cursor (on the current line); `hover` shows as its
// tooltip when not empty. Busy draws a spinner before the text.
void status_text(StatusKind kind, std::string_view text, std::string_view hover = {});

// A single-line field whose characters are masked; the text is neither copied nor
// cut out of it, and nothing of it is written to the paint record. True when edited.
bool masked_text_field(const char* id, std::string_view hint, std::string& text, float width);

}  // namespace vorrel
