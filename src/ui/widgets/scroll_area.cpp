#include "ui/widgets/scroll_area.h"

#include <imgui.h>

#include <string>

namespace vorrel {

namespace {
// Scrolled to within this of the end counts as at the end.
constexpr float AT_END_SLACK = 2;
}  // namespace

void begin_stick_bottom_area(std::string_view id, float reserve_bottom) {
  const std::string name(id);
  const ImGuiID sid = ImGui::GetID(name.c_str());
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  ImGui::PushStyleColor(ImGuiCol_ChildBg, 0);
  ImGui::BeginChild(sid, {avail.x, std::max(avail.y - reserve_bottom, 20.0f)}, false);
  ImGui::PopStyleColor();
}

void end_stick_bottom_area() {
  // The scroll range is still the one of the last frame's content: a view that stands
  // at its end follows this frame's content to the new end.
  if (ImGui::GetScrollY() >= ImGui::GetScrollMaxY() - AT_END_SLACK) ImGui::SetScrollHereY(1.0f);
  ImGui::EndChild();
}

bool RowHeights::begin_row(size_t row, size_t version) {
  const float width = ImGui::GetContentRegionAvail().x;
  if (width != width_) {
    heights_.clear();
    width_ = width;
  }
  if (row >= heights_.size()) heights_.resize(row + 1);
  const Row& known = heights_[row];
  row_top_ = ImGui::GetCursorPosY();
  version_ = version;
  if (known.height >= 0 && known.version == version && !ImGui::IsRectVisible({width, known.height})) {
    ImGui::Dummy({width, known.height});
    return false;
  }
  return true;
}

void RowHeights::end_row(size_t row) {
  if (row >= heights_.size()) return;
  heights_[row] = {ImGui::GetCursorPosY() - row_top_, version_};
}

void RowHeights::truncate(size_t count) {
  if (heights_.size() > count) heights_.resize(count);
}

}  // namespace vorrel
