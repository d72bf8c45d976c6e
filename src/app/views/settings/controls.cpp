/*
 * Wraps the ImGui controls of the settings pages so that they share ids, hover texts and
 * placement. A control typically builds a hidden id from a salt and a number, draws itself, then
 * reads back its rectangle to record the text and the hit area. That readback relies on the last
 * submitted item, so it must come before anything else is drawn. The helpers at the end measure
 * widths and decide whether the next control stays on the line or wraps.
 */
#include "app/views/settings/controls.h"

#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cmath>

#include "ui/widgets/dialog_keys.h"
#include "ui/widgets/popup_place.h"
#include "ui/widgets/widgets.h"
#include "ui/widgets/wrap.h"

namespace vorrel {

namespace {

Rect last_item() { return {ImGui::GetItemRectMin(), ImGui::GetItemRectMax()}; }

// Disabled items count as hovered too, so a greyed button can still show its hover text.
void hover_tip(std::string_view hover) {
  if (!hover.empty()) tooltip(ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled), hover);
}

// ImGui hides everything from ## on but hashes it into the id: cli-path with 1 gives ##cli-path#1.
std::string hidden_id(std::string_view salt, int64_t id) { return "##" + std::string(salt) + "#" + std::to_string(id); }

}  // namespace

bool push_button(std::string_view label, std::string_view salt, int64_t id, bool enabled, std::string_view hover) {
  observe_text(label);
  // The visible label is part of the hash as well, so a button whose label changes becomes a
  // different item to ImGui.
  const std::string l = std::string(label) + hidden_id(salt, id);
  if (!enabled) ImGui::BeginDisabled();
  const bool clicked = ImGui::Button(l.c_str());
  if (!enabled) ImGui::EndDisabled();
  // Read after EndDisabled, which submits no item, so this is still the button.
  const Rect r = last_item();
  record_text(r, enabled ? theme().text : theme().weak_text, label);
  Painter::note_hit(r, salt, id);
  hover_tip(hover);
  return clicked && enabled;
}

bool link_text(std::string_view label, std::string_view salt, std::string_view hover) {
  const ImVec2 size = text_size(BODY_TEXT, label);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float h = control_height();
  Rect r{{at.x, at.y}, {at.x + size.x, at.y + h}};
  Response resp = sense_rect(r, widget_id(salt), salt);
  // The text is painted directly, so the layout has to be told separately how much room it took.
  ImGui::ItemSize(r.max.x - r.min.x > 0 ? ImVec2(size.x, h) : ImVec2(0, h));
  Painter p = Painter::current();
  const float ty = r.center().y - size.y / 2;
  p.text({r.min.x, ty}, BODY_TEXT, theme().hyperlink, label);
  if (resp.hovered) {
    p.line({r.min.x, ty + size.y}, {r.max.x, ty + size.y}, theme().hyperlink, 1);
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  }
  tooltip(resp.hovered, hover);
  return resp.clicked;
}

bool text_field(std::string_view salt, int64_t id, std::string& value, float width, std::string_view hint) {
  observe_text(value);
  observe_text(hint);
  ImGui::SetNextItemWidth(fit_width(width));
  const std::string l = hidden_id(salt, id);
  const std::string h(hint);
  // Applies to the next widget, so it has to precede the input.
  if (take_field_focus(salt, id)) ImGui::SetKeyboardFocusHere();
  const bool changed = ImGui::InputTextWithHint(l.c_str(), h.c_str(), &value);
  Painter::note_hit(last_item(), salt, id);
  return changed;
}

bool check_box(std::string_view label, bool& value, std::string_view salt, std::string_view hover) {
  observe_text(label);
  // A label longer than the line has room for wraps beside the box and the row grows;
  // the id does not change with the lines.
  const float room = ImGui::GetContentRegionAvail().x - ImGui::GetFrameHeight() - ImGui::GetStyle().ItemInnerSpacing.x;
  const std::vector<std::string_view> lines = wrap_lines(ImGui::GetFont(), ImGui::GetFontSize(), label, room);
  // From ### on ImGui hashes afresh, so only the salt and the surrounding id stack make the id.
  const std::string l = join_lines(lines) + "###" + std::string(salt);
  const bool changed = ImGui::Checkbox(l.c_str(), &value);
  const Rect r = last_item();
  record_text(r, theme().text, label);
  // ops.back() is the entry record_text has just added; nothing may be recorded in between.
  if (PaintRecord* rec = active_paint_record()) rec->ops.back().lines.assign(lines.begin(), lines.end());
  Painter::note_hit(r, salt, 0);
  hover_tip(hover);
  return changed;
}

void combo_box(std::string_view salt, int64_t id, std::string_view closed_text, float width, std::string_view hover,
               const std::function<void()>& entries) {
  observe_text(closed_text);
  ImGui::SetNextItemWidth(fit_width(width));
  const std::string l = hidden_id(salt, id);
  const std::string shown(closed_text);
  // An empty text leaves just the arrow button, with no preview box.
  ImGuiComboFlags flags = shown.empty() ? ImGuiComboFlags_NoPreview : 0;
  // A closed text wider than the box ends in "…" and shows whole under the pointer.
  const bool open = begin_combo(l.c_str(), shown.c_str(), flags | ImGuiComboFlags_HeightLarge);
  const Rect r = last_item();
  const std::string drawn = combo_preview(shown, r.width(), flags);
  if (!shown.empty()) {
    record_text(r, theme().text, closed_text);
    if (PaintRecord* rec = active_paint_record(); rec && drawn != shown) rec->ops.back().lines = {drawn};
  }
  Painter::note_hit(r, salt, id);
  // No hover text while the list is open, where it would cover the entries.
  if (!open) hover_tip(combo_hover(shown, drawn, hover));
  // entries and end_combo run only for an open list, as with ImGui's own BeginCombo and EndCombo.
  if (open) {
    entries();
    end_combo();
  }
}

// The label alone forms the id, so callers whose labels may repeat push an index first.
bool combo_entry(std::string_view label, bool selected) {
  observe_text(label);
  const std::string l(label);
  const bool clicked = ImGui::Selectable(l.c_str(), selected, 0, combo_entry_size());
  const Rect r = last_item();
  record_text(r, theme().text, label);
  Painter::note_hit(r, "combo:" + l, 0);
  // Makes the current choice the starting point for the keyboard when the list opens.
  if (selected) ImGui::SetItemDefaultFocus();
  return clicked;
}

bool drag_int(std::string_view salt, int& value, int lo, int hi, const char* format, std::string_view hover) {
  const std::string l = hidden_id(salt, 0);
  ImGui::SetNextItemWidth(std::max(80.0f, text_size(BODY_TEXT, "00000 次").x + 24));
  // The speed of 0.25 means four pixels of dragging per step; typed values are clamped to the
  // range as well.
  const bool changed = ImGui::DragInt(l.c_str(), &value, 0.25f, lo, hi, format, ImGuiSliderFlags_AlwaysClamp);
  const Rect r = last_item();
  char shown[64];
  // Formats the value again for the record, after the drag, so it matches the new number.
  std::snprintf(shown, sizeof shown, format, value);
  record_text(r, theme().text, shown);
  Painter::note_hit(r, salt, 0);
  hover_tip(hover);
  return changed;
}

void weak_text(std::string_view text, bool small, bool wrap) {
  // The body font scaled down: small texts here are hints, a few per page.
  if (small) ImGui::SetWindowFontScale(SMALL_TEXT / BODY_TEXT);
  if (wrap) ImGui::PushTextWrapPos(0.0f);
  text_label(text, theme().weak_text, wrap);
  if (wrap) ImGui::PopTextWrapPos();
  if (small) ImGui::SetWindowFontScale(1.0f);
}

// The item's edge and right are screen coordinates, wrap_x is relative to the window. With the
// last item ending at 300 and right at 400, a width of 60 ends at 368 and stays; a width of 100
// would end at 408 and wraps.
void beside(float width, float wrap_x, float right) {
  if (ImGui::GetItemRectMax().x + 8 + width <= right) {
    ImGui::SameLine(0, 8);
  } else {
    ImGui::SetCursorPosX(wrap_x);
  }
}

float button_width(std::string_view label) {
  return text_size(BODY_TEXT, label).x + 2 * ImGui::GetStyle().FramePadding.x;
}

float label_width(std::string_view text) { return text_size(BODY_TEXT, text).x; }

// At least 1, because ImGui reads a width of 0 as the default and a negative one as a distance
// from the right edge.
float fit_width(float width) { return std::max(std::min(width, ImGui::GetContentRegionAvail().x), 1.0f); }

float content_right() { return ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x; }

float control_height() {
  const ImGuiStyle& st = ImGui::GetStyle();
  return std::ceil(ImGui::GetTextLineHeight() + 2 * st.FramePadding.y + 2);
}

void GridRows::row(std::string_view label) const {
  const float h = ImGui::GetFrameHeight();
  const ImVec2 at = ImGui::GetCursorScreenPos();
  if (!label.empty()) {
    const ImVec2 sz = text_size(BODY_TEXT, label);
    Painter p = Painter::current();
    p.text({at.x, at.y + (h - sz.y) / 2}, BODY_TEXT, theme().text, label);
  }
  // Submitted even for an empty label, so that its control still starts in the second column.
  ImGui::Dummy({label_width, h});
  ImGui::SameLine(0, 12);
}

// The widest label sets the column for all rows; with no labels the width keeps its initial value.
GridRows grid_rows(std::initializer_list<std::string_view> labels) {
  GridRows g;
  for (std::string_view l : labels) g.label_width = std::max(g.label_width, text_size(BODY_TEXT, l).x);
  g.x0 = ImGui::GetCursorPosX();
  return g;
}

}  // namespace vorrel
