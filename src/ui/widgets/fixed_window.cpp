/*
 * Places and opens the windows drawn over the main window, and measures their content as they end.
 * The caller turns a measured height into the next frame's size with one of the fitting functions,
 * then passes a layout to begin_fixed_window. Beginning also registers the window's id for the key
 * handling, and ending drops a focus request that no field took, so the two calls must be paired.
 */
#include "ui/widgets/fixed_window.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>

#include "ui/widgets/dialog_keys.h"

namespace vorrel {

float fitted_height(float content_height, float chrome_height, float min_height, float max_height) {
  if (content_height <= 0) return min_height;
  // The inner max keeps the bounds in order when the main window is lower than `min_height`;
  // std::clamp is undefined otherwise.
  return std::clamp(content_height + chrome_height, min_height, std::max(min_height, max_height));
}

float fitted_window_height(float viewport_height, float content_height) {
  // For a viewport of 900, `a` is 774 and the window may be 568.5 to 684.6 high; a content of 600
  // fits as it is.
  const float a = std::max(viewport_height - 44 - 50 - 32, 240.0f);
  const float h = std::clamp(content_height + 12, 0.75f * a, 0.9f * a) - 12;
  return std::max(h, 200.0f);
}

// Half a point of tolerance keeps rounding from asking for frames without end.
bool measure_changed(float before, float after) { return std::abs(after - before) > 0.5f; }

bool begin_fixed_window(const FixedWindowLayout& layout) {
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  const ImVec2 area = vp->WorkSize;
  // Cut to the main window first, so the clamps below have room to place it.
  ImVec2 size{std::min(layout.size.x, area.x), std::min(layout.size.y, area.y)};
  ImVec2 center{vp->WorkPos.x + area.x / 2 + layout.offset.x, vp->WorkPos.y + area.y / 2 + layout.offset.y};
  ImVec2 pos{center.x - size.x / 2, center.y - size.y / 2};
  // Kept inside the main window, as a desktop keeps a dialog on the screen.
  pos.x = std::clamp(pos.x, vp->WorkPos.x, std::max(vp->WorkPos.x, vp->WorkPos.x + area.x - size.x));
  pos.y = std::clamp(pos.y, vp->WorkPos.y, std::max(vp->WorkPos.y, vp->WorkPos.y + area.y - size.y));
  ImGui::SetNextWindowPos(pos, ImGuiCond_Always);
  ImGui::SetNextWindowSize(size, ImGuiCond_Always);
  if (layout.focus) ImGui::SetNextWindowFocus();
  ImGui::SetNextWindowBgAlpha(1.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, layout.padding);
  const ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoResize |
                                 ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                                 ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse;
  const bool shown = ImGui::Begin(layout.title.c_str(), nullptr, flags);
  // Begin has read the padding by now; popping it here keeps it from windows opened inside.
  ImGui::PopStyleVar();
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  note_fixed_window(window->ID);
  if (layout.stay_in_front) ImGui::BringWindowToDisplayFront(window);
  return shown;
}

FixedWindowFrame end_fixed_window() {
  FixedWindowFrame f;
  f.shown = !ImGui::GetCurrentContext()->CurrentWindow->SkipItems;
  const ImVec2 start = ImGui::GetCursorStartPos();
  f.content_height = std::max(0.0f, ImGui::GetCursorPosY() - start.y);
  // Must run before End, while this window is still the current one.
  end_field_focus_frame();
  ImGui::End();
  return f;
}

}  // namespace vorrel
