/*
 * Draws text labels at a given size and paints the symbols that may lead them as shapes.
 * symbol_label passes the text through split_leading_symbol, has symbol paint the match and stay
 * on the line, then hands the remaining text to styled_label. A further symbol needs both a prefix
 * in the table and a case in the switch.
 */
#include "ui/widgets/rich_label.h"

#include <imgui.h>

#include <array>
#include <utility>

#include "ui/paint/icons.h"
#include "ui/widgets/widgets.h"

namespace vorrel {

namespace {

// The first match wins, so the warning sign with its variation selector stands before the bare
// one: the other way round, the bare sign would match and leave the selector's bytes at the head
// of the rest.
constexpr std::array<std::pair<std::string_view, Symbol>, 5> SYMBOLS{{
    {"💭", Symbol::Thought},
    {"❓", Symbol::Question},
    {"⚠️", Symbol::Warning},
    {"⚠", Symbol::Warning},
    {"⛔", Symbol::Forbidden},
}};

}  // namespace

void styled_label(std::string_view text, float size, Color color, bool wrap) {
  ImGui::PushFont(ui_font(size));
  text_label(text, color, wrap);
  ImGui::PopFont();
}

// The rest is a view into `text`, valid only as long as the caller's characters are.
SymbolText split_leading_symbol(std::string_view text) {
  for (const auto& [prefix, s] : SYMBOLS) {
    if (text.starts_with(prefix)) {
      std::string_view rest = text.substr(prefix.size());
      // One blank at most goes; a second stays in the text.
      if (rest.starts_with(' ')) rest.remove_prefix(1);
      return {s, rest};
    }
  }
  return {std::nullopt, text};
}

void symbol(Symbol s, float size, Color color) {
  const float h = text_size(size, "A").y;
  Rect r = allocate_rect({h, h});
  Painter p = Painter::current();
  const Rect box = r.shrink(h * 0.06f);
  const ImVec2 c = box.center();
  const float w = box.width();
  // A tenth of the box, but at least one point: a box 14 wide gets 1.4, one 8 wide gets 1.
  const float stroke = std::max(w / 10, 1.0f);
  switch (s) {
    case Symbol::Thought:
      // A cloud with two small bubbles below it.
      p.circle_filled({c.x - w * 0.17f, c.y - w * 0.08f}, w * 0.2f, color);
      p.circle_filled({c.x + w * 0.13f, c.y - w * 0.14f}, w * 0.24f, color);
      p.circle_filled({c.x + w * 0.05f, c.y + w * 0.06f}, w * 0.2f, color);
      p.circle_filled({c.x - w * 0.3f, c.y + w * 0.26f}, w * 0.08f, color);
      p.circle_filled({c.x - w * 0.42f, c.y + w * 0.42f}, w * 0.05f, color);
      break;
    case Symbol::Question:
      paint_icon(p, box, Icon::Question, color, theme().panel_fill);
      break;
    case Symbol::Warning: {
      p.polyline({{c.x, box.min.y + w * 0.05f}, {box.max.x, box.max.y - w * 0.08f}, {box.min.x, box.max.y - w * 0.08f}},
                 color, true, stroke);
      p.line({c.x, c.y - w * 0.12f}, {c.x, c.y + w * 0.16f}, color, stroke);
      p.circle_filled({c.x, c.y + w * 0.3f}, stroke * 0.7f, color);
      break;
    }
    case Symbol::Forbidden:
      p.circle_filled(c, w * 0.48f, color);
      p.rect_filled({{c.x - w * 0.3f, c.y - w * 0.07f}, {c.x + w * 0.3f, c.y + w * 0.07f}}, WHITE);
      break;
  }
  // Keeps the cursor on this line, 4 points on, for the text that follows.
  ImGui::SameLine(0, 4);
}

void symbol_label(std::string_view text, float size, Color color, bool wrap) {
  const SymbolText st = split_leading_symbol(text);
  if (st.symbol) symbol(*st.symbol, size, color);
  styled_label(st.rest, size, color, wrap);
}

}  // namespace vorrel
