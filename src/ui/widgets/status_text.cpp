/*
 * Shows a job's state as coloured text, with a spinner and hover text where called for, and offers
 * a masked input field. status_color picks the one colour that the spinner and the text share.
 */
#include "ui/widgets/status_text.h"

#include <imgui_stdlib.h>

#include "ui/widgets/spinner.h"
#include "ui/widgets/widgets.h"

namespace vorrel {

Color status_color(StatusKind kind) {
  switch (kind) {
    case StatusKind::Ok:
      return STATUS_OK_GREEN;
    case StatusKind::Failed:
      return STATUS_WARN_ORANGE;
    case StatusKind::Normal:
      return theme().text;
    case StatusKind::Busy:
    case StatusKind::Weak:
      break;
  }
  return theme().weak_text;
}

void status_text(StatusKind kind, std::string_view text, std::string_view hover) {
  // The group makes the spinner and the text one item, so the rectangle read after EndGroup, where
  // the hover text answers, covers both.
  ImGui::BeginGroup();
  if (kind == StatusKind::Busy) {
    const float h = ImGui::GetTextLineHeight();
    spinner(h, status_color(kind));
    ImGui::SameLine(0, 4);
  }
  text_label(text, status_color(kind));
  ImGui::EndGroup();
  if (!hover.empty()) {
    const Rect r{ImGui::GetItemRectMin(), ImGui::GetItemRectMax()};
    tooltip(hover_rect(r, ImGui::GetID(text.data(), text.data() + text.size())), hover);
  }
}

bool masked_text_field(const char* id, std::string_view hint, std::string& text, float width) {
  ImGui::SetNextItemWidth(width);
  const std::string h(hint);
  // Only the hint is observed; the typed text must not be passed on here.
  observe_text(hint);
  // Password fields show '*' for each character and refuse copy and cut.
  return ImGui::InputTextWithHint(id, h.c_str(), &text, ImGuiInputTextFlags_Password);
}

}  // namespace vorrel
