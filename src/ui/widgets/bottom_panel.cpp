#include "ui/widgets/bottom_panel.h"

#include <imgui.h>

#include <algorithm>
#include <string>

namespace vorrel {

BottomPanel::BottomPanel(std::string_view id, float first) {
  const std::string name(id);
  id_ = ImGui::GetID(name.c_str());
  height_ = std::max(ImGui::GetStateStorage()->GetFloat(id_, first), BOTTOM_PANEL_MIN_HEIGHT);
}

void BottomPanel::begin() {
  // Right below what came before, which left exactly the room measured last time.
  top_ = ImGui::GetCursorPosY();
  ImGui::BeginGroup();
}

void BottomPanel::end() {
  ImGui::EndGroup();
  const float measured = std::max(ImGui::GetCursorPosY() - top_, BOTTOM_PANEL_MIN_HEIGHT);
  if (measured != height_) ImGui::GetStateStorage()->SetFloat(id_, measured);
}

}  // namespace vorrel
