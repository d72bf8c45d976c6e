#include "ui/widgets/scroll_area.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <cmath>
#include <string>

#include "ui/widgets/popup_place.h"

namespace vorrel {

namespace {
// Scrolled to within this of the end counts as at the end.
constexpr float AT_END_SLACK = 2;
// The frames an area that appears may stay unseen while it finds its end: its first
// layout, and the one after the characters it met were added to the atlas.
constexpr int SETTLE_FRAMES = 3;

// Changes when the atlas is built again: new characters, another size.
size_t fonts_key() {
  const ImFontAtlas* atlas = ImGui::GetIO().Fonts;
  size_t key = static_cast<size_t>(atlas->Fonts.Size);
  for (const ImFont* f : atlas->Fonts) key = key * 31 + static_cast<size_t>(f->Glyphs.Size);
  return key * 31 + static_cast<size_t>(std::lround(ImGui::GetFontSize() * 16));
}
}  // namespace

void begin_stick_bottom_area(std::string_view id, float reserve_bottom) {
  const std::string name(id);
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  ImGui::PushStyleColor(ImGuiCol_ChildBg, 0);
  ImGui::BeginChild(name.c_str(), {avail.x, std::max(avail.y - reserve_bottom, 20.0f)}, false);
  ImGui::PopStyleColor();
  // The bar comes in the frame after the content first overflows: rows laid out at the
  // full width would all change height then.
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  if (!w->ScrollbarY) {
    const float bar = ImGui::GetStyle().ScrollbarSize;
    w->WorkRect.Max.x = std::max(w->WorkRect.Max.x - bar, w->WorkRect.Min.x + 1);
    w->ContentRegionRect.Max.x = std::max(w->ContentRegionRect.Max.x - bar, w->ContentRegionRect.Min.x + 1);
  }
}

void end_stick_bottom_area() {
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  // The scroll range is still the one of the last frame's content: a view that stands
  // at its end follows this frame's content to the new end in the next frame.
  if (ImGui::GetScrollY() >= ImGui::GetScrollMaxY() - AT_END_SLACK) ImGui::SetScrollHereY(1.0f);
  // From the frame it appears until it first stands at its end, the area is unseen: a
  // long conversation laid out for the first time (and again once the characters it met
  // are in the atlas) ends far from where the old range said, and would show above its
  // end. Once seen, lines added (a streamed reply) are followed a frame late instead,
  // never hidden.
  ImGuiStorage& st = w->StateStorage;
  const ImGuiID unseen_key = ImHashStr("##unseen_frames");
  int unseen = w->Appearing ? 0 : st.GetInt(unseen_key, SETTLE_FRAMES);
  const float content = std::floor(w->DC.CursorMaxPos.y - w->DC.CursorStartPos.y);
  const float end = std::max(content + 2 * w->WindowPadding.y - w->InnerRect.GetHeight(), 0.0f);
  if (unseen < SETTLE_FRAMES && w->Scroll.y >= w->ScrollMax.y - AT_END_SLACK &&
      std::abs(end - w->Scroll.y) > AT_END_SLACK) {
    w->Hidden = true;
    note_laid_out_unseen();
    ++unseen;
  } else {
    unseen = SETTLE_FRAMES;
  }
  st.SetInt(unseen_key, unseen);
  ImGui::EndChild();
}

bool RowHeights::begin_row(size_t row, size_t version) {
  const float width = ImGui::GetContentRegionAvail().x;
  if (width != width_) {
    heights_.clear();
    width_ = width;
  }
  // Other fonts: each row is measured again when it is drawn, and stands in with the
  // height it had until then.
  fonts_ = fonts_key();
  if (row >= heights_.size()) heights_.resize(row + 1);
  const Row& known = heights_[row];
  row_top_ = ImGui::GetCursorPosY();
  max_before_ = ImGui::GetCurrentWindow()->DC.CursorMaxPos.y;
  version_ = version;
  if (known.height >= 0 && known.version == version && !ImGui::IsRectVisible({width, known.height})) {
    // The height taken includes the spacing after the row, which the stand-in adds too.
    ImGui::Dummy({width, std::max(known.height - ImGui::GetStyle().ItemSpacing.y, 0.0f)});
    return false;
  }
  return true;
}

void RowHeights::end_row(size_t row) {
  if (row >= heights_.size()) return;
  Row& known = heights_[row];
  if (known.height >= 0 && known.version == version_ && known.fonts == fonts_) {
    // Drawn again, the row keeps the height it was measured at: the toolkit rounds
    // positions toward zero, so rows of fractional text sizes measure a point more or
    // less above the top of the view (at negative positions) than in it, and the rows
    // after them would move.
    ImGuiWindow* w = ImGui::GetCurrentWindow();
    w->DC.CursorPos.y += row_top_ + known.height - ImGui::GetCursorPosY();
    w->DC.CursorMaxPos.y = std::max(max_before_, w->DC.CursorPos.y - ImGui::GetStyle().ItemSpacing.y);
    return;
  }
  known = {ImGui::GetCursorPosY() - row_top_, version_, fonts_};
}

void RowHeights::truncate(size_t count) {
  if (heights_.size() > count) heights_.resize(count);
}

}  // namespace vorrel
