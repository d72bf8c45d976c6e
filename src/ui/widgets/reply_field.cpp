#include "ui/widgets/reply_field.h"

#include <imgui.h>

#include <algorithm>

#include "ui/paint/painter.h"
#include "ui/widgets/text_field.h"
#include "ui/widgets/widgets.h"

namespace vorrel {

int resize_string_callback(ImGuiInputTextCallbackData* data) {
  if (data->EventFlag == ImGuiInputTextFlags_CallbackResize) {
    auto* s = static_cast<std::string*>(data->UserData);
    s->resize(static_cast<size_t>(data->BufTextLen));
    data->Buf = s->data();
  }
  return 0;
}

ReplyFieldState reply_field(std::string_view id, std::string& text, std::string_view hint, float width, bool disabled) {
  ReplyFieldState out;
  const std::string label = "##" + std::string(id);
  const float line_h = ImGui::GetTextLineHeight();
  const size_t rows = std::max<size_t>(2, static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  const float height = static_cast<float>(rows) * line_h + 2 * ImGui::GetStyle().FramePadding.y;
  observe_text(text);
  // Enter is read before the field takes it: afterwards the field has already put the
  // line break in and the key is spent.
  const bool enter = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false) ||
                     ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter), false);
  // Disabled is greyed and read-only rather than the toolkit's disabled state, which
  // drops the keyboard as soon as the pointer passes over it: a reply sent with Enter
  // leaves the field ready for the next one once the turn is over.
  const ImGuiStyle& style = ImGui::GetStyle();
  if (disabled) ImGui::PushStyleVar(ImGuiStyleVar_Alpha, style.Alpha * style.DisabledAlpha);
  const ImGuiID field_id = ImGui::GetID(label.c_str());
  adopt_caller_text(field_id, text);
  ImGuiInputTextFlags flags = ImGuiInputTextFlags_CallbackResize;
  if (disabled) flags |= ImGuiInputTextFlags_ReadOnly;
  ImGui::InputTextMultiline(label.c_str(), text.data(), text.capacity() + 1, {width, height}, flags,
                            resize_string_callback, &text);
  if (disabled) ImGui::PopStyleVar();
  const Rect field{ImGui::GetItemRectMin(), ImGui::GetItemRectMax()};
  Painter::note_hit(field, id, 0);
  out.focused = ImGui::IsItemActive() || ImGui::IsItemFocused();
  out.enter_pressed = out.focused && enter && !ImGui::GetIO().KeyShift;
  if (text.empty()) paint_field_hint(field, hint, field_id);
  return out;
}

}  // namespace vorrel
