#pragma once
// Small text widgets shared by the panels: a centred hint, a small text button, and a
// text shown as wrapped lines or as selectable read-only text. UI thread only.
#include <cstdint>
#include <string>
#include <string_view>

#include "ui/widgets/widgets.h"

namespace vorrel {

class MarkdownCache;

void centered_hint(std::string_view text);
// A small text button registered under `salt`.
Response small_button(std::string_view salt, std::string_view label, std::string_view hover_text);
// Text as wrapped lines, or (raw) as selectable read-only text. The raw view's whole-text
// work (line count, characters the fonts lack) is kept in `cache` (when given) per text.
void plain_text_view(std::string_view salt, int64_t item_id, const std::string& text, bool selectable,
                     MarkdownCache* cache = nullptr);

}  // namespace vorrel
