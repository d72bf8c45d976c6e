/*
 * Draws a long text piece by piece, skipping the pieces out of view. Cutting stores offsets into
 * the text and not the text itself, so the caller passes the same text again in every frame, and a
 * cheap comparison decides whether the stored pieces still fit it.
 */
#include "ui/widgets/long_text.h"

#include <imgui.h>

#include <algorithm>
#include <string>

#include "base/text.h"

namespace vorrel {

namespace {
constexpr size_t HEAD_BYTES = 256;
}  // namespace

void LongText::cut(std::string_view text) {
  size_ = text.size();
  chars_ = char_count(text);
  head_.assign(text.substr(0, HEAD_BYTES));
  pieces_.clear();
  rows_.truncate(0);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = std::min(start + LONG_TEXT_PIECE_BYTES, text.size());
    // Whole lines: the piece ends after the next line break.
    if (end < text.size()) {
      // The search starts at the size limit, so a piece may run past it: with a break at byte 4100
      // the first piece ends at 4101. Without a further break the rest is one piece.
      const size_t nl = text.find('\n', end);
      end = nl == std::string_view::npos ? text.size() : nl + 1;
    }
    // The closing line break is left out, as each drawn piece already ends its line: "a\n" gives a
    // length of 1.
    const size_t len = end - start - (end < text.size() || text.back() == '\n' ? 1 : 0);
    pieces_.emplace_back(start, len);
    start = end;
  }
  // The characters the atlas lacks are noted once per text.
  observe_text(text);
}

bool LongText::changed(std::string_view text) const {
  // Size and first bytes only, so the check costs the same for a text of any length. The initial
  // `size_` matches no text, so even an empty first one is cut.
  return text.size() != size_ || text.substr(0, HEAD_BYTES) != head_;
}

size_t LongText::chars(std::string_view text) {
  if (changed(text)) cut(text);
  return chars_;
}

void LongText::draw(std::string_view text, Color color) {
  if (changed(text)) cut(text);
  ImGui::PushStyleColor(ImGuiCol_Text, color);
  ImGui::PushTextWrapPos(0.0f);
  PaintRecord* rec = active_paint_record();
  for (size_t i = 0; i < pieces_.size(); ++i) {
    if (!rows_.begin_row(i, 0)) continue;
    const std::string_view piece = text.substr(pieces_[i].first, pieces_[i].second);
    ImGui::TextUnformatted(piece.data(), piece.data() + piece.size());
    if (rec)
      rec->ops.push_back({.kind = OpKind::Text,
                          .rect = {ImGui::GetItemRectMin(), ImGui::GetItemRectMax()},
                          .color = color,
                          .text = std::string(piece),
                          .font_size = ImGui::GetFontSize()});
    rows_.end_row(i);
  }
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
}

}  // namespace vorrel
