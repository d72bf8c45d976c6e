/*
 * Shows text in three forms: centred hint lines, a compact button label, and an entry's text
 * either as wrapped labels or in ImGui's read-only multi-line field. Labels are observed and
 * recorded by text_label. The read-only field does both itself, because ImGui draws its characters
 * without the painter.
 */
#include "ui/widgets/text_view.h"

#include <imgui.h>

#include <algorithm>

#include "base/text.h"
#include "ui/render/fonts.h"
#include "ui/widgets/markdown_view.h"

namespace vorrel {

void centered_hint(std::string_view text) {
  const float avail = ImGui::GetContentRegionAvail().x;
  for (const std::string& line : split_lines(text)) {
    ImVec2 ts = text_size(BODY_TEXT, line);
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max((avail - ts.x) / 2, 0.0f));
    text_label(line, theme().weak_text);
  }
}

// The 12 and 6 added to the text's size are 6 on each side and 3 above and below, where the label
// is placed.
Response small_button(std::string_view salt, std::string_view label, std::string_view hover_text) {
  const ThemeColors& th = theme();
  const float size = SMALL_TEXT + 1.5f;
  ImVec2 ts = text_size(size, label);
  Rect r = allocate_rect({ts.x + 12, ts.y + 6});
  Response resp = sense_rect(r, widget_id(salt), salt);
  Painter p = Painter::current();
  p.rect_filled(r, resp.hovered ? th.hovered_fill : th.button_fill, 3);
  p.text({r.min.x + 6, r.min.y + 3}, size, resp.hovered ? th.hovered_fg : th.text, label);
  tooltip(resp.hovered, hover_text);
  return resp;
}

void plain_text_view(std::string_view salt, int64_t item_id, const std::string& text, bool selectable,
                     MarkdownCache* cache) {
  if (!selectable) {
    // Position 0 wraps at the content's right edge. text_label breaks lines only while a position
    // of 0 or more is set.
    ImGui::PushTextWrapPos(0.0f);
    text_label(text, theme().text, true);
    ImGui::PopTextWrapPos();
    return;
  }
  // Read-only text field: the user can select and copy part of it.
  ImGui::PushID(std::string(salt).c_str());
  ImGui::PushID(static_cast<int>(item_id));
  size_t line_count = 0;
  // The cache is handed observe_text, so that it can keep the character check together with the
  // line count; without a cache both run over the whole text in every frame.
  if (cache) {
    line_count = cache->raw_lines(text, observe_text);
  } else {
    line_count = split_lines(text).size();
    observe_text(text);
  }
  // One spare line is added and the height stops at 30: 4 lines show as 5, 100 lines as 30 with
  // scrolling.
  const float lines = static_cast<float>(std::min<size_t>(line_count + 1, 30));
  // Read-only: ImGui never writes into the buffer, so the text is shown where it is.
  ImGui::InputTextMultiline("##raw", const_cast<char*>(text.c_str()), text.size() + 1,
                            {-FLT_MIN, lines * ImGui::GetTextLineHeight() + 8}, ImGuiInputTextFlags_ReadOnly);
  ImGui::PopID();
  ImGui::PopID();
  // The record holds the whole text, also what is scrolled out of view.
  if (PaintRecord* rec = active_paint_record())
    rec->ops.push_back({.kind = OpKind::Text,
                        .rect = {ImGui::GetItemRectMin(), ImGui::GetItemRectMax()},
                        .color = theme().text,
                        .text = text,
                        .font_size = ImGui::GetFontSize()});
}

}  // namespace vorrel
