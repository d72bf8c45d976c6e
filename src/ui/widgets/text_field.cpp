/*
 * Wraps ImGui's input fields, check box and buttons and passes on what ImGui draws by itself:
 * characters go to observe_text, labels to the active paint record, and the boxes of enabled
 * controls to Painter::note_hit. The controls share one order: observe the text, push the ids,
 * draw, pop, then read the item's state, because ImGui's item queries answer for the item
 * submitted last. The multi-line field has one more step before drawing, in which ImGui's private
 * edit copy is brought in line with the caller's string.
 */
#include "ui/widgets/text_field.h"

#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cstring>

#include "ui/widgets/dialog_keys.h"

namespace vorrel {

namespace {

// A full row still gives 1, because ImGui reads a width of zero or less as a special size and not
// as a width.
float field_width(float width) { return width > 0 ? width : std::max(ImGui::GetContentRegionAvail().x, 1.0f); }

// A trailing line break counts as a line begun: the empty text gives 1, "a\n" gives 2.
int line_count(std::string_view text) { return 1 + static_cast<int>(std::count(text.begin(), text.end(), '\n')); }

}  // namespace

void paint_field_hint(Rect field, std::string_view hint, std::optional<ImGuiID> multiline) {
  if (hint.empty()) return;
  const ImVec2 pad = ImGui::GetStyle().FramePadding;
  const float size = ImGui::GetFontSize();
  // A field narrower than its two paddings gives a width of 0, not a negative one.
  const std::string shown = fit_text(size, hint, std::max(field.width() - 2 * pad.x, 0.0f));
  const ImVec2 ts = text_size(size, shown);
  const float y = multiline ? field.min.y + pad.y : field.center().y - ts.y / 2;
  ImDrawList* list = ImGui::GetWindowDrawList();
  if (multiline) {
    // Child windows are appended as they are begun, so the search from the back meets the field
    // just drawn first. With no match the hint stays on the parent's list.
    const ImVector<ImGuiWindow*>& children = ImGui::GetCurrentWindow()->DC.ChildWindows;
    for (int i = children.Size - 1; i >= 0; --i) {
      if (children[i]->ChildId == *multiline) {
        list = children[i]->DrawList;
        break;
      }
    }
  }
  list->PushClipRect(field.min, field.max, true);
  Painter(list).text({field.min.x + pad.x, y}, size, theme().weak_text, shown);
  list->PopClipRect();
}

// The recorded rectangle is the one the caller passes, here a control's whole box and not the
// tight bounds of its glyphs.
void record_text(Rect rect, Color color, std::string_view text) {
  observe_text(text);
  if (PaintRecord* rec = active_paint_record()) {
    rec->ops.push_back({.kind = OpKind::Text,
                        .rect = rect,
                        .color = color,
                        .text = std::string(text),
                        .font_size = ImGui::GetFontSize()});
  }
}

TextFieldResponse text_field(std::string_view id, std::string& text, std::string_view hint, float width, int64_t item) {
  TextFieldResponse r;
  observe_text(text);
  ImGui::PushID(id.data(), id.data() + id.size());
  ImGui::PushID(static_cast<int>(item));
  ImGui::SetNextItemWidth(field_width(width));
  ImGui::PushStyleColor(ImGuiCol_FrameBg, theme().text_field_bg);
  // The focus call aims at the next item submitted, so it has to stand directly before the field.
  if (take_field_focus(id, item)) ImGui::SetKeyboardFocusHere();
  r.changed = ImGui::InputText("##field", &text);
  ImGui::PopStyleColor();
  ImGui::PopID();
  ImGui::PopID();
  r.active = ImGui::IsItemActive();
  r.rect = {ImGui::GetItemRectMin(), ImGui::GetItemRectMax()};
  // ImGui draws the hint of its own fields without telling the painter; this one is painted.
  if (text.empty()) paint_field_hint(r.rect, hint, std::nullopt);
  Painter::note_hit(r.rect, id, item);
  return r;
}

void adopt_caller_text(ImGuiID field, const std::string& text) {
  // A field that is not active reads the caller's text afresh when drawn; only the active one
  // holds a copy that can differ.
  if (ImGui::GetActiveID() != field) return;
  ImGuiInputTextState* st = ImGui::GetInputTextState(field);
  // Before the field's first frame as active its copy is still the caller's text.
  if (!st || !st->TextAIsValid) return;
  const int n = static_cast<int>(text.size());
  // Equal bytes are the normal case while typing. Leaving here keeps the cursor, the selection and
  // the undo history, which the code below resets.
  if (st->CurLenA == n && std::memcmp(st->TextA.Data, text.data(), text.size()) == 0) return;
  // A text of n UTF-8 bytes never needs more than n wide units, plus one for the ending 0: "é" is
  // 2 bytes but 1 unit.
  st->TextW.resize(n + 1);
  st->CurLenW = ImTextStrFromUtf8(st->TextW.Data, st->TextW.Size, text.data(), text.data() + n);
  st->TextA.resize(n + 1);
  std::memcpy(st->TextA.Data, text.data(), text.size());
  st->TextA[n] = 0;
  // Both lengths leave out the ending 0, though the buffers have room for it.
  st->CurLenA = n;
  // Escape goes back to this text, not to the one the field was opened with.
  st->InitialTextA = st->TextA;
  // Start and end of the selection equal to the cursor mean that nothing is selected. The position
  // counts wide units, hence CurLenW and not n.
  st->Stb.cursor = st->Stb.select_start = st->Stb.select_end = st->CurLenW;
  st->Stb.has_preferred_x = 0;
  // The undo records point into the text that is gone.
  st->Stb.undostate.undo_point = 0;
  st->Stb.undostate.undo_char_point = 0;
  // Undo records fill their arrays from the front and redo records from the back, so 0 above and
  // the full counts here mean that both are empty.
  st->Stb.undostate.redo_point = STB_TEXTEDIT_UNDOSTATECOUNT;
  st->Stb.undostate.redo_char_point = STB_TEXTEDIT_UNDOCHARCOUNT;
  // Makes the field scroll to the moved cursor when it is next drawn.
  st->CursorFollow = true;
  st->CursorAnimReset();
}

// With a line height of 16 and a vertical padding of 4, 3 rows take 3 * 16 + 2 * 4 = 56; 0 rows
// count as 1.
float multiline_field_height(int rows) {
  return static_cast<float>(std::max(rows, 1)) * ImGui::GetTextLineHeight() + 2 * ImGui::GetStyle().FramePadding.y;
}

TextFieldResponse multiline_field(std::string_view id, std::string& text, std::string_view hint, float width,
                                  int min_rows, int max_rows, int64_t item) {
  TextFieldResponse r;
  observe_text(text);
  // Between 2 and 6 rows, a text with 3 line breaks takes 4 rows and one with 9 takes 6.
  const int rows = std::clamp(line_count(text), std::max(min_rows, 1), std::max(max_rows, min_rows));
  ImGui::PushID(id.data(), id.data() + id.size());
  ImGui::PushID(static_cast<int>(item));
  ImGui::PushStyleColor(ImGuiCol_FrameBg, theme().text_field_bg);
  // Taken under the same two pushed ids as the field below, so it equals the field's own id. Both
  // adopt_caller_text and the search for the hint's draw list depend on that.
  const ImGuiID field = ImGui::GetID("##field");
  adopt_caller_text(field, text);
  if (take_field_focus(id, item)) ImGui::SetKeyboardFocusHere();
  r.changed = ImGui::InputTextMultiline("##field", &text, {field_width(width), multiline_field_height(rows)});
  ImGui::PopStyleColor();
  ImGui::PopID();
  ImGui::PopID();
  r.active = ImGui::IsItemActive();
  r.rect = {ImGui::GetItemRectMin(), ImGui::GetItemRectMax()};
  if (text.empty() && !r.active) paint_field_hint(r.rect, hint, field);
  Painter::note_hit(r.rect, id, item);
  return r;
}

// ImGui derives the id from the label, so boxes with equal labels in one id scope need different
// `item` values. The label is copied because ImGui wants an ending 0, which a string_view need not
// have.
bool check_box(std::string_view label, bool& value, std::string_view hover_text, int64_t item) {
  observe_text(label);
  const std::string text(label);
  ImGui::PushID(static_cast<int>(item));
  const bool changed = ImGui::Checkbox(text.c_str(), &value);
  ImGui::PopID();
  const Rect r{ImGui::GetItemRectMin(), ImGui::GetItemRectMax()};
  tooltip(ImGui::IsItemHovered(), hover_text);
  record_text(r, ImGui::GetColorU32(ImGuiCol_Text), label);
  Painter::note_hit(r, label, item);
  return changed;
}

float text_button_width(std::string_view label) {
  return text_size(ImGui::GetFontSize(), label).x + 2 * ImGui::GetStyle().FramePadding.x;
}

Response text_button(std::string_view label, std::optional<Color> color, std::string_view hover_text, bool enabled,
                     int64_t item) {
  observe_text(label);
  Response r;
  const std::string text(label);
  ImGui::PushID(static_cast<int>(item));
  ImGui::BeginDisabled(!enabled);
  // The push and the pop test the same condition; an unequal count would leave ImGui's colour
  // stack unbalanced.
  if (color) ImGui::PushStyleColor(ImGuiCol_Text, *color);
  r.clicked = ImGui::Button(text.c_str());
  if (color) ImGui::PopStyleColor();
  ImGui::EndDisabled();
  ImGui::PopID();
  // A disabled item normally reports no hover; the flag keeps its tooltip, which can then tell why
  // the button is off.
  r.hovered = ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled);
  r.rect = {ImGui::GetItemRectMin(), ImGui::GetItemRectMax()};
  tooltip(r.hovered, hover_text);
  record_text(r.rect, color.value_or(ImGui::GetColorU32(ImGuiCol_Text)), label);
  if (enabled) Painter::note_hit(r.rect, label, item);
  return r;
}

Response danger_button(std::string_view label, std::string_view hover_text, int64_t item) {
  observe_text(label);
  Response r;
  const DangerButtonColors c = danger_button_colors();
  const std::string text(label);
  ImGui::PushID(static_cast<int>(item));
  ImGui::PushStyleColor(ImGuiCol_Button, c.fill);
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, c.hovered);
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, c.active);
  ImGui::PushStyleColor(ImGuiCol_Text, c.text);
  r.clicked = ImGui::Button(text.c_str());
  // The count must match the four colours pushed above.
  ImGui::PopStyleColor(4);
  ImGui::PopID();
  r.hovered = ImGui::IsItemHovered();
  r.rect = {ImGui::GetItemRectMin(), ImGui::GetItemRectMax()};
  tooltip(r.hovered, hover_text);
  // The fill is recorded before the label, in the order in which they are painted. A held button
  // counts as active even though it is hovered too.
  if (PaintRecord* rec = active_paint_record()) {
    const Color fill = ImGui::IsItemActive() ? c.active : r.hovered ? c.hovered : c.fill;
    rec->ops.push_back({.kind = OpKind::RectFilled, .rect = r.rect, .color = fill});
  }
  record_text(r.rect, c.text, label);
  Painter::note_hit(r.rect, label, item);
  return r;
}

DangerButtonColors danger_button_colors() {
  // White on these reds reads at 5:1 or better, on either theme's window.
  return {rgb(210, 32, 44), rgb(222, 40, 52), rgb(186, 26, 36), WHITE};
}

}  // namespace vorrel
