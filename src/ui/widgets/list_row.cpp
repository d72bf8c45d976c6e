/*
 * Paints the title bar of the tall windows and the background of list rows, and reports their
 * clicks. The title bar is laid out from right to left: close button, then the caller's buttons,
 * then the title in what is left. A row reserves its place and its hit area first and paints
 * afterwards, leaving its content to the caller.
 */
#include "ui/widgets/list_row.h"

#include <algorithm>

#include "ui/widgets/text_field.h"

namespace vorrel {

bool window_title_bar(std::string_view title, std::vector<TitleButton>& buttons) {
  const ImGuiStyle& st = ImGui::GetStyle();
  const ImVec2 wp = ImGui::GetWindowPos();
  const Rect bar{wp, {wp.x + ImGui::GetWindowWidth(), wp.y + WINDOW_TITLE_HEIGHT}};
  Painter p = Painter::current();
  p.rect_filled(bar, theme().extreme_bg, st.WindowRounding, ImDrawFlags_RoundCornersTop);
  ImGui::SetCursorScreenPos({bar.max.x - 40, bar.min.y});
  const bool closed = dialog_close_button(Icon::Close, 40, WINDOW_TITLE_HEIGHT, st.WindowRounding,
                                          ImDrawFlags_RoundCornersTopRight, "关闭")
                          .clicked;
  // `x` is the left edge of what has been placed so far, less the gap to the next button.
  float x = bar.max.x - 40 - 4;
  const float y = bar.center().y - ImGui::GetFrameHeight() / 2;
  for (TitleButton& b : buttons) {
    if (b.icon) {
      const ImVec2 ts = text_size(BODY_TEXT, b.label);
      // Text, a gap of 4, an icon of 12 and the frame padding on both sides: a text 30 wide with a
      // padding of 4 takes 54.
      x -= ts.x + 4 + 12 + 2 * st.FramePadding.x;
      ImGui::SetCursorScreenPos({x, bar.center().y - std::max(ts.y, 12.0f) / 2 - st.FramePadding.y});
      b.clicked = icon_text_button(b.label, *b.icon, b.hover_text).clicked;
    } else {
      x -= text_button_width(b.label);
      ImGui::SetCursorScreenPos({x, y});
      b.clicked = text_button(b.label, b.color, b.hover_text, b.enabled).clicked;
    }
    x -= 6;
  }
  // Takes back the last gap. One button 50 wide gives 40 + 4 + 50 = 94, so a bar of 400 leaves 400
  // - 14 - 94 - 8 = 284 for the title.
  const float used = bar.max.x - x - 6;
  const std::string shown = fit_text(15.0f, title, std::max(bar.width() - 14 - used - 8, 0.0f));
  const ImVec2 ts = text_size(15.0f, shown);
  p.text({bar.min.x + 14, bar.center().y - ts.y / 2}, 15.0f, theme().text, shown);
  p.line({bar.min.x, bar.max.y}, {bar.max.x, bar.max.y}, theme().window_border, 1);
  ImGui::SetCursorScreenPos({wp.x + st.WindowPadding.x, bar.max.y + 8});
  return closed;
}

Color selection_color() { return theme().hyperlink; }

Response list_row(std::string_view salt, int64_t item, float width, float height, const ListRowStyle& style) {
  const Rect rect = allocate_rect({width, height});
  Response r = sense_rect(rect, widget_id(salt, item), salt, item);
  // Tested after the row is allocated and sensed, so rows scrolled out of view keep their place in
  // the list's height.
  if (!ImGui::IsRectVisible(rect.min, rect.max)) return r;
  Painter p = Painter::current();
  const Color accent = selection_color();
  // Selection comes before hovering: a selected row does not change under the pointer.
  if (style.selected) {
    p.rect_filled(rect, color_over(scale_color(accent, 0.07f), style.pane_fill), 3);
    p.rect_filled({rect.min, {rect.min.x + 2, rect.max.y}}, accent);
  } else if (r.hovered) {
    p.rect_filled(rect, theme().hovered_fill, 3);
  }
  // Painted last, over the fill and the selection bar.
  if (style.outlined) p.rect_stroke_inside(rect, accent, 1);
  return r;
}

}  // namespace vorrel
