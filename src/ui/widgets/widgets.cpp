/*
 * Draws and senses the shared controls: labels, hover panels, icon buttons, form parts and dialog
 * title bars. Most controls go the same way: allocate_rect reserves space, sense_rect registers
 * the box with ImGui and as a hit area, the result picks the colours for painting, and a tooltip
 * comes last. Ids are built on ImGui's id stack from a salt and item id or from the hover text, so
 * they must be unique within their scope. All colours of the theme come from one shared g_theme,
 * which use_theme_colors replaces.
 */
#include "ui/widgets/widgets.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>

#include "base/text.h"
#include "ui/widgets/popup_place.h"
#include "ui/widgets/wrap.h"

namespace vorrel {

namespace {

// Dark until use_theme_colors is first called.
ThemeColors g_theme = theme_colors_for(true);

ImVec2 add(ImVec2 a, ImVec2 b) { return {a.x + b.x, a.y + b.y}; }

float screen_width() { return ImGui::GetMainViewport()->Size.x; }

}  // namespace

namespace {

// `text` drawn as `lines` (none: as it is), and written so to the paint record.
void draw_label_lines(std::string_view text, Color color, const std::vector<std::string_view>& lines) {
  // `drawn` may point into this string, so it has to live until the text is drawn.
  const std::string shown = join_lines(lines);
  const std::string_view drawn = lines.empty() ? text : std::string_view(shown);
  ImGui::PushStyleColor(ImGuiCol_Text, color);
  // A negative position switches ImGui's own wrapping off; otherwise it could break the finished
  // lines a second time.
  ImGui::PushTextWrapPos(-1.0f);
  ImGui::TextUnformatted(drawn.data(), drawn.data() + drawn.size());
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
  // Keeps the full text beside the lines as drawn, so a label cut short can still be found by its
  // whole content.
  if (PaintRecord* rec = active_paint_record()) {
    rec->ops.push_back({.kind = OpKind::Text,
                        .rect = {ImGui::GetItemRectMin(), ImGui::GetItemRectMax()},
                        .color = color,
                        .text = std::string(text),
                        .lines = {lines.begin(), lines.end()},
                        .font_size = ImGui::GetFontSize()});
  }
}

}  // namespace

void text_label(std::string_view text, Color color, bool wrap) {
  observe_text(text);
  // Wrapping follows the wrap width set around the label (hover panels set theirs);
  // the lines are broken here, the toolkit draws them as they are.
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  std::vector<std::string_view> lines;
  // A negative position means that no wrap width is set. `lines` then stays empty and the text is
  // drawn as it is.
  if (wrap && window->DC.TextWrapPos >= 0.0f) {
    const float width = ImGui::CalcWrapWidthForPos(window->DC.CursorPos, window->DC.TextWrapPos);
    lines = wrap_lines(ImGui::GetFont(), ImGui::GetFontSize(), text, width);
  }
  draw_label_lines(text, color, lines);
}

// Returns copies, since the last line may be changed. With 5 wrapped lines and a limit of 3, the
// first two stay whole and the third is cut to end in "…"; a limit of 0 gives no lines.
std::vector<std::string> capped_lines(ImFont* font, float size, std::string_view text, float width, size_t max_lines) {
  const std::vector<std::string_view> all = wrap_lines(font, size, text, width);
  std::vector<std::string> out(all.begin(), all.begin() + static_cast<ptrdiff_t>(std::min(all.size(), max_lines)));
  // The last line shown says that more follows: cut to leave room for "…".
  if (all.size() > max_lines && !out.empty()) out.back() = fit_text(size, out.back() + "\n", width);
  return out;
}

void text_label_lines(std::string_view text, Color color, float width, size_t max_lines) {
  // The whole text is observed, also the part that the limit hides.
  observe_text(text);
  const std::vector<std::string> capped = capped_lines(ImGui::GetFont(), ImGui::GetFontSize(), text, width, max_lines);
  // These views point into `capped`, which outlives the call.
  draw_label_lines(text, color, std::vector<std::string_view>(capped.begin(), capped.end()));
}

// After true the caller has to call end_hover_panel; after false nothing is open and nothing may
// be ended.
bool begin_hover_panel() {
  const float width = std::max(screen_width() - 24, 1.0f);
  if (!begin_hover_popup(width)) return false;
  // Text inside wraps before the panel's edge: at a panel width of 600 and a padding of 8 the
  // position is 584.
  ImGui::PushTextWrapPos(std::max(width - 2 * ImGui::GetStyle().WindowPadding.x, 1.0f));
  return true;
}

void end_hover_panel() {
  // The wrap position belongs to the panel's window, so it is popped while that window is still
  // the current one.
  ImGui::PopTextWrapPos();
  end_hover_popup();
}

namespace {

// The hover text doubles as id and as hit name, so two such buttons in one id scope need different
// texts, or a pushed id around each.
Response layout_button(std::string_view hover_text, float width, float height) {
  Rect r = allocate_rect({width, height});
  Response resp = sense_rect(r, ImGui::GetID(hover_text.data(), hover_text.data() + hover_text.size()), hover_text);
  return resp;
}

// The id comes from the salt and the item, not from the hover text. The same button can therefore
// repeat in each row of a list, and its text can change during a press without losing the click.
Response explicit_button(std::string_view salt, int64_t item_id, float width, float height) {
  Rect r = allocate_rect({width, height});
  return sense_rect(r, widget_id(salt, item_id), salt, item_id);
}

}  // namespace

// In both themes the weak text is the normal text's grey at an alpha of 153 of 255, that is 60
// percent, so it takes on some of what lies beneath it.
ThemeColors theme_colors_for(bool dark) {
  ThemeColors t;
  t.dark = dark;
  if (dark) {
    t.text = rgb(140, 140, 140);
    t.weak_text = rgb(140, 140, 140, 153);
    t.strong_text = rgb(255, 255, 255);
    t.hyperlink = rgb(90, 170, 255);
    t.panel_fill = rgb(27, 27, 27);
    t.extreme_bg = rgb(10, 10, 10);
    t.faint_bg = rgb(32, 32, 32);
    t.window_border = rgb(60, 60, 60);
    t.hovered_fill = rgb(70, 70, 70);
    t.hovered_fg = rgb(240, 240, 240);
    t.button_fill = rgb(60, 60, 60);
  } else {
    t.text = rgb(80, 80, 80);
    t.weak_text = rgb(80, 80, 80, 153);
    t.strong_text = rgb(0, 0, 0);
    t.hyperlink = rgb(0, 155, 255);
    t.panel_fill = rgb(248, 248, 248);
    t.extreme_bg = rgb(255, 255, 255);
    t.faint_bg = rgb(240, 240, 240);
    t.window_border = rgb(190, 190, 190);
    t.hovered_fill = rgb(220, 220, 220);
    t.hovered_fg = rgb(0, 0, 0);
    t.button_fill = rgb(230, 230, 230);
  }
  // Set after the branches, so text fields follow the extreme background of either theme.
  t.text_field_bg = t.extreme_bg;
  return t;
}

// A reference to the shared colours: one kept across use_theme_colors shows the new theme.
const ThemeColors& theme() { return g_theme; }
void use_theme_colors(bool dark) { g_theme = theme_colors_for(dark); }

// Seeded with the top of the window's id stack, so pushed ids keep equal salts apart. All 8 bytes
// of the item id are hashed, not a shortened int.
ImGuiID widget_id(std::string_view salt, int64_t item_id) {
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  ImGuiID seed = w->IDStack.back();
  ImGuiID h = ImHashStr(salt.data(), salt.size(), seed);
  return ImHashData(&item_id, sizeof item_id, h);
}

// Moves the layout cursor on but registers no item; that is left to sense_rect or hover_rect. The
// rectangle is in screen coordinates.
Rect allocate_rect(ImVec2 size) {
  ImVec2 p = ImGui::GetCursorScreenPos();
  ImGui::ItemSize(size);
  return {p, add(p, size)};
}

Response sense_rect(Rect rect, ImGuiID id, std::string_view salt, int64_t item_id) {
  Response resp;
  resp.rect = rect;
  resp.id = id;
  ImRect bb(rect.min, rect.max);
  // Our ids are not taken through the window's GetID, which is what keeps a held
  // press alive: without this a press held past one frame is forgotten.
  ImGui::KeepAliveID(id);
  // A box clipped away returns with its rectangle and id only: no hover, no click and no hit area.
  if (!ImGui::ItemAdd(bb, id)) return resp;
  bool held = false;
  resp.clicked = ImGui::ButtonBehavior(bb, id, &resp.hovered, &held, ImGuiButtonFlags_MouseButtonLeft);
  // Reported when the right button is let go over the box. The left click also comes on release,
  // as is ButtonBehavior's default.
  resp.secondary_clicked = resp.hovered && ImGui::IsMouseReleased(ImGuiMouseButton_Right);
  Painter::note_hit(rect, salt, item_id);
  return resp;
}

// For boxes that only show a tooltip: no press is sensed, and keyboard navigation does not stop at
// them.
bool hover_rect(Rect rect, ImGuiID id) {
  ImRect bb(rect.min, rect.max);
  if (!ImGui::ItemAdd(bb, id, nullptr, ImGuiItemFlags_NoNav)) return false;
  return ImGui::ItemHoverable(bb, id);
}

void tooltip(bool hovered, std::string_view text) {
  // The panel is opened by the last test, so a missing hover or an empty text never leaves one
  // open.
  if (!hovered || text.empty() || !begin_hover_panel()) return;
  text_label(text, ImGui::GetColorU32(ImGuiCol_Text), true);
  end_hover_panel();
}

// At rest no fill is painted: `background` only tells paint_icon which colour lies behind the
// icon. When hovered, the fill painted here takes that part.
void paint_icon_button(Rect rect, bool hovered, Icon icon, std::optional<Color> hover_fill,
                       std::optional<Color> hover_icon, std::optional<Color> normal_icon, Color background,
                       float rounding, ImDrawFlags corners) {
  if (!ImGui::IsRectVisible(rect.min, rect.max)) return;
  Painter p = Painter::current();
  Color fg, bg;
  if (hovered) {
    bg = hover_fill.value_or(theme().hovered_fill);
    p.rect_filled(rect, bg, rounding, corners);
    fg = hover_icon.value_or(theme().hovered_fg);
  } else {
    fg = normal_icon.value_or(theme().weak_text);
    bg = background;
  }
  // The margin follows the shorter side: for a box of 30 by 20 it is 0.24 * 20 = 4.8.
  paint_icon(p, rect.shrink(0.24f * std::min(rect.width(), rect.height())), icon, fg, bg);
}

Response icon_button(Icon icon, float width, float height, std::string_view hover_text) {
  Response r = layout_button(hover_text, width, height);
  paint_icon_button(r.rect, r.hovered, icon, std::nullopt, std::nullopt, std::nullopt, theme().extreme_bg);
  tooltip(r.hovered, hover_text);
  return r;
}

// Weak grey at rest and white on red when hovered; danger_icon_button is red at rest too.
Response close_icon_button(Icon icon, float width, float height, std::string_view hover_text) {
  Response r = layout_button(hover_text, width, height);
  paint_icon_button(r.rect, r.hovered, icon, DANGER_RED, WHITE, std::nullopt, theme().extreme_bg);
  tooltip(r.hovered, hover_text);
  return r;
}

Response danger_icon_button(Icon icon, float width, float height, std::string_view hover_text) {
  Response r = layout_button(hover_text, width, height);
  paint_icon_button(r.rect, r.hovered, icon, DANGER_RED, WHITE, DANGER_RED, theme().extreme_bg);
  tooltip(r.hovered, hover_text);
  return r;
}

// The rounding and corners shape the red hover fill, so it can follow the rounded corner of a
// window.
Response dialog_close_button(Icon icon, float width, float height, float rounding, ImDrawFlags corners,
                             std::string_view hover_text) {
  Response r = layout_button(hover_text, width, height);
  paint_icon_button(r.rect, r.hovered, icon, DANGER_RED, WHITE, std::nullopt, theme().extreme_bg, rounding, corners);
  tooltip(r.hovered, hover_text);
  return r;
}

Response tinted_icon_button(std::string_view salt, int64_t item_id, Icon icon, float width, float height,
                            std::string_view hover_text, Color color, Color background) {
  Response r = explicit_button(salt, item_id, width, height);
  // The icon keeps its own colour in both states; only the fill behind it shows the hover.
  paint_icon_button(r.rect, r.hovered, icon, std::nullopt, color, color, background);
  tooltip(r.hovered, hover_text);
  return r;
}

Response toggle_icon_button(std::string_view salt, int64_t item_id, Icon icon, float width, float height,
                            std::string_view hover_text, std::optional<Color> hover_fill, Color background) {
  Response r = explicit_button(salt, item_id, width, height);
  paint_icon_button(r.rect, r.hovered, icon, hover_fill, std::nullopt, std::nullopt, background);
  tooltip(r.hovered, hover_text);
  return r;
}

float icon_label_button_width(float width, float height, std::optional<int64_t> count) {
  if (!count) return width;
  return width - 0.24f * std::min(width, height) + 2 + text_size(12.0f, std::to_string(*count)).x;
}

Response icon_label_button(std::string_view salt, Icon icon, float width, float height, std::optional<int64_t> count,
                           std::string_view hover_text, Color background) {
  // The same function serves callers that lay out a row, so the reserved width and the computed
  // one agree.
  const float total = icon_label_button_width(width, height, count);
  Response r = explicit_button(salt, 0, total, height);
  if (ImGui::IsRectVisible(r.rect.min, r.rect.max)) {
    Painter p = Painter::current();
    Color fg = DANGER_RED, bg = background;
    if (r.hovered) {
      p.rect_filled(r.rect, DANGER_RED);
      fg = WHITE;
      bg = DANGER_RED;
    }
    const float inset = 0.24f * std::min(width, height);
    // The icon keeps its `width` by `height` box at the left, however many digits follow.
    Rect icon_rect{r.rect.min, {r.rect.min.x + width, r.rect.min.y + height}};
    paint_icon(p, icon_rect.shrink(inset), icon, fg, bg);
    if (count) {
      std::string digits = std::to_string(*count);
      ImVec2 sz = text_size(12.0f, digits);
      // In the 24 by 24 example the digits run from 16.24 to 23.24, which leaves 4 free before the
      // right edge at 27.24.
      p.text({r.rect.min.x + width - inset - 2, r.rect.center().y - sz.y / 2}, 12.0f, fg, digits);
    }
  }
  tooltip(r.hovered, hover_text);
  return r;
}

void paint_check_box(Painter& p, Rect rect, bool checked, bool hovered, Color fill, Color accent, Color border) {
  // The box is a square on the shorter side, centred in the rectangle.
  const float s = std::min(rect.width(), rect.height());
  const ImVec2 c = rect.center();
  Rect box{{c.x - s / 2, c.y - s / 2}, {c.x + s / 2, c.y + s / 2}};
  // Cut to a whole number and at least 1: a side of 16 gives 3.84 and so 3, a side of 3 gives 0.72
  // and so 1.
  const float radius = static_cast<float>(std::max(std::clamp(static_cast<int>(0.24f * s), 0, 255), 1));
  if (checked) {
    // The halo is larger than the box and goes first, so that the box covers its middle.
    if (hovered) p.rect_filled(box.expand(0.3f * s), scale_color(accent, 0.18f), radius);
    p.rect_filled(box, accent, radius);
    // Maps fractions of the side to screen points, so the tick scales with the box: at a side of
    // 16 its first point lies 3.52 right and 8.32 down from the corner.
    auto at = [&](float a, float b) { return ImVec2{box.min.x + a * s, box.min.y + b * s}; };
    p.polyline({at(0.22f, 0.52f), at(0.42f, 0.72f), at(0.78f, 0.28f)}, WHITE, false, std::max(0.14f * s, 1.2f));
  } else {
    p.rect_filled(box, fill, radius);
    // The line lies inside the box, so a box has the same outer size whether checked or not.
    p.rect_stroke_inside(box, hovered ? accent : border, std::max(0.09f * s, 1.0f));
  }
}

Response icon_text_button(std::string_view label, Icon icon, std::string_view hover_text) {
  const ImGuiStyle& st = ImGui::GetStyle();
  ImVec2 ts = text_size(BODY_TEXT, label);
  const float gap = 4;
  // Label, gap, an icon of 12 and the padding on both sides: a label 60 wide with a padding of 4
  // gives 60 + 4 + 12 + 8 = 84. The height never drops below the icon's.
  ImVec2 size{ts.x + gap + 12 + 2 * st.FramePadding.x, std::max(ts.y, 12.0f) + 2 * st.FramePadding.y};
  Rect rect = allocate_rect(size);
  ImGui::PushID(label.data(), label.data() + label.size());
  Response r = sense_rect(rect, ImGui::GetID("button"), label);
  ImGui::PopID();
  if (ImGui::IsRectVisible(rect.min, rect.max)) {
    Painter p = Painter::current();
    // The colours of the toolkit's own buttons, beside which it stands in a title bar:
    // in grey on grey it read as switched off.
    const bool pressed = r.hovered && ImGui::IsMouseDown(ImGuiMouseButton_Left);
    // A press that has left the button shows the plain colour, since `pressed` asks for hover as
    // well.
    const Color fill = ImGui::GetColorU32(pressed     ? ImGuiCol_ButtonActive
                                          : r.hovered ? ImGuiCol_ButtonHovered
                                                      : ImGuiCol_Button);
    const Color fg = ImGui::GetColorU32(ImGuiCol_Text);
    p.rect_filled(rect, fill, st.FrameRounding);
    p.text({rect.min.x + st.FramePadding.x, rect.center().y - ts.y / 2}, BODY_TEXT, fg, label);
    float ix = rect.min.x + st.FramePadding.x + ts.x + gap;
    // The button's fill may be translucent, so the colour behind the icon is worked out over the
    // panel's fill.
    paint_icon(p, {{ix, rect.center().y - 6}, {ix + 12, rect.center().y + 6}}, icon, fg,
               color_over(fill, theme().panel_fill));
  }
  tooltip(r.hovered, hover_text);
  return r;
}

Response form_label(std::string_view text) {
  const float h = theme().interact_height;
  Rect cell = allocate_rect({42, h});
  // The cell is 42 wide whatever the text, so the fields beside such labels line up. A longer text
  // is cut.
  std::string shown = fit_text(BODY_TEXT, text, 42);
  Response r;
  r.rect = cell;
  r.hovered = hover_rect(cell, ImGui::GetID(text.data(), text.data() + text.size()));
  ImVec2 sz = text_size(BODY_TEXT, shown);
  Painter p = Painter::current();
  p.text({cell.center().x - sz.x / 2, cell.center().y - sz.y / 2}, BODY_TEXT, theme().weak_text, shown);
  // The full text appears on hover only when the cell shows less than it.
  if (shown != text) tooltip(r.hovered, text);
  return r;
}

void section_heading(std::string_view text) {
  const float h = theme().interact_height;
  Rect row = allocate_rect({ImGui::GetContentRegionAvail().x, h});
  Painter p = Painter::current();
  ImVec2 sz = text_size(SMALL_TEXT, text);
  p.text({row.min.x, row.center().y - sz.y / 2}, SMALL_TEXT, theme().weak_text, text);
  // The rule fills what the heading leaves: in a row of 300 with a text of 80 and a spacing of 8
  // it runs from 88 to 300. A heading that fills the row gets none.
  const float x = row.min.x + sz.x + ImGui::GetStyle().ItemSpacing.x;
  if (x < row.max.x) p.line({x, row.center().y}, {row.max.x, row.center().y}, theme().window_border, 1);
}

// Lies over the field's right end and takes no layout space, so it is meant to be called once the
// field's rectangle is known. True only in the frame in which a click emptied the text.
bool search_clear_button(std::string_view id_salt, Rect field, std::string& text) {
  if (text.empty()) return false;
  // A square of 14 centred 11 from the field's right edge, which leaves 4 free beside it.
  const ImVec2 c{field.max.x - 11, field.center().y};
  Rect r{{c.x - 7, c.y - 7}, {c.x + 7, c.y + 7}};
  // The extra scope keeps this id apart from another widget that uses the same salt in the window.
  ImGui::PushID("search-clear");
  Response resp = sense_rect(r, widget_id(id_salt), "search-clear");
  ImGui::PopID();
  Painter p = Painter::current();
  paint_icon(p, r, Icon::Close, resp.hovered ? theme().strong_text : theme().weak_text, theme().text_field_bg);
  tooltip(resp.hovered, "清空搜索");
  if (resp.clicked) {
    text.clear();
    return true;
  }
  return false;
}

void dialog_title_close(bool& closed, float corner, float& used_width, Rect bar) {
  // The button is placed by hand in the bar's top right corner. Putting the cursor back afterwards
  // keeps the dialog's own layout where it was.
  ImVec2 saved = ImGui::GetCursorScreenPos();
  ImGui::SetCursorScreenPos({bar.max.x - 40, bar.min.y});
  Response r =
      dialog_close_button(Icon::Close, 40, DIALOG_TITLE_HEIGHT, corner, ImDrawFlags_RoundCornersTopRight, "关闭");
  // Only ever set to true, so the caller has to start with false.
  if (r.clicked) closed = true;
  used_width = 40 + 4;
  ImGui::SetCursorScreenPos(saved);
}

bool dialog_title_bar(std::string_view title) {
  const ImGuiStyle& st = ImGui::GetStyle();
  const ImVec2 wp = ImGui::GetWindowPos();
  const ImVec2 cmin = add(wp, ImGui::GetWindowContentRegionMin());
  const ImVec2 cmax = add(wp, ImGui::GetWindowContentRegionMax());
  const float pad_l = std::floor(st.WindowPadding.x), pad_t = std::floor(st.WindowPadding.y);
  // Grows the content area by the window's padding, out to the window's edges. With a padding of
  // 12 the bar starts 12 left of and 12 above the content.
  Rect bar{{cmin.x - pad_l, cmin.y - pad_t}, {cmax.x + pad_l, cmin.y - pad_t + DIALOG_TITLE_HEIGHT}};
  const ImVec2 cursor = ImGui::GetCursorScreenPos();
  // The bar lies in the window's margin, outside the content's clip rectangle, but
  // inside the window's border, which goes on round the bar as round the rest.
  const float border = ImGui::GetCurrentWindow()->WindowBorderSize;
  const ImVec2 wmax = add(wp, ImGui::GetWindowSize());
  // The last argument replaces the current clip rectangle; intersecting with it would cut off the
  // part of the bar that lies in the margin.
  ImGui::PushClipRect({wp.x + border, wp.y + border}, {wmax.x - border, wmax.y - border}, false);
  Painter p = Painter::current();
  const Rect fill{{std::max(bar.min.x, wp.x + border), std::max(bar.min.y, wp.y + border)},
                  {std::min(bar.max.x, wmax.x - border), bar.max.y}};
  // The fill starts inside the border, so its radius is smaller by the border's width: a rounding
  // of 8 and a border of 1 give 7.
  p.rect_filled(fill, theme().extreme_bg, std::max(st.WindowRounding - border, 0.0f), ImDrawFlags_RoundCornersTop);
  bool closed = false;
  float used = 0;
  // Comes before the title, whose room depends on the width the button used.
  dialog_title_close(closed, st.WindowRounding, used, bar);
  ImGui::SetCursorScreenPos(cursor);
  // Reserves only the part of the bar that reaches below the top padding. For a bar 36 high and a
  // padding of 12 that is 24, and the content follows under it.
  ImGui::Dummy({ImGui::GetContentRegionAvail().x, std::max(DIALOG_TITLE_HEIGHT - pad_t, 0.0f)});
  // Leaves 14 at the left, the button's width and a gap of 8: a bar of 400 gives the title 400 -
  // 14 - 44 - 8 = 334.
  std::string shown = fit_text(15.0f, title, std::max(bar.width() - 14 - used - 8, 0.0f));
  ImVec2 sz = text_size(15.0f, shown);
  p.text({bar.min.x + 14, bar.center().y - sz.y / 2}, 15.0f, theme().text, shown);
  p.line({bar.min.x, bar.max.y}, {bar.max.x, bar.max.y}, theme().window_border, 1);
  ImGui::PopClipRect();
  return closed;
}

Response preview_icon_button(std::string_view salt, int64_t item_id, Icon icon, float width, float height,
                             std::string_view hover_text, const std::optional<std::string>& preview, PreviewStyle style,
                             Color background) {
  Response r = explicit_button(salt, item_id, width, height);
  if (style == PreviewStyle::Accent)
    paint_icon_button(r.rect, r.hovered, icon, std::nullopt, theme().hyperlink, theme().hyperlink, background);
  else
    paint_icon_button(r.rect, r.hovered, icon, std::nullopt, std::nullopt, std::nullopt, background);
  // The panel is asked for only under the pointer and is ended only if it opened.
  if (r.hovered && begin_hover_panel()) {
    hover_preview_panel(hover_text, preview);
    end_hover_panel();
  }
  return r;
}

void hover_text_panel(std::string_view text) { text_label(text, ImGui::GetColorU32(ImGuiCol_Text), true); }

void hover_preview_panel(std::string_view title, const std::optional<std::string>& preview) {
  // A preview of nothing but spaces counts as none; the title then stands alone in the normal text
  // colour, without the separator.
  if (preview && !trim_unicode(*preview).empty()) {
    text_label(title, theme().strong_text, false);
    ImGui::Separator();
    text_label(*preview, theme().weak_text, true);
  } else {
    text_label(title, ImGui::GetColorU32(ImGuiCol_Text), false);
  }
}

void entry_summary_panel(const ClipItem& entry) {
  text_label(item_summary(entry, 500), ImGui::GetColorU32(ImGuiCol_Text), true);
}

std::string file_list_preview(const std::vector<std::string>& paths, size_t limit) {
  std::vector<std::string> lines;
  const size_t n = std::min(limit, paths.size());
  for (size_t i = 0; i < n; ++i) {
    std::string name = utf8_lossy(std::filesystem::path(paths[i]).filename().string());
    // A path ending in a separator has an empty file name, so the whole path is shown for it.
    lines.push_back(name.empty() ? utf8_lossy(paths[i]) : name);
  }
  // The number is the total, not the rest: 12 paths with a limit of 10 give ten names and a last
  // line with 12.
  if (paths.size() > limit) lines.push_back("…共 " + std::to_string(paths.size()) + " 个文件");
  return join(lines, "\n");
}

// `started` is true in a single frame of each press, so the caller can begin a window move on it.
DragRegion drag_region(Rect region, std::string_view salt) {
  DragRegion out;
  const ImGuiID id = widget_id(salt);
  // A region without width or clipped away returns with both flags false and registers no hit
  // area.
  if (region.width() <= 0 || !ImGui::ItemAdd(ImRect(region.min, region.max), id)) return out;
  bool hovered = false, held = false;
  // The region is no ImGui widget of its own: without this the press is forgotten in
  // the second frame the press wakes, before the pointer has moved at all.
  ImGui::KeepAliveID(id);
  ImGui::ButtonBehavior(ImRect(region.min, region.max), id, &hovered, &held, ImGuiButtonFlags_MouseButtonLeft);
  Painter::note_hit(region, salt, 0);
  // This storage lasts from frame to frame. The flag under the region's id says that the present
  // press has already reported its drag.
  ImGuiStorage* st = ImGui::GetStateStorage();
  // A drag starts once per press, when the pointer has moved past the threshold; a
  // double-click alone moves nothing.
  if (!held) st->SetBool(id, false);
  // Setting the flag keeps the later frames of the same drag quiet until the button is let go.
  if (held && ImGui::IsMouseDragging(ImGuiMouseButton_Left) && !st->GetBool(id)) {
    st->SetBool(id, true);
    out.started = true;
  }
  out.double_clicked = hovered && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left);
  return out;
}

}  // namespace vorrel
