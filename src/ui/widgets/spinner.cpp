/*
 * Draws an open arc whose start angle follows the toolkit's clock, so it keeps no state between
 * frames.
 */
#include "ui/widgets/spinner.h"

#include <cmath>
#include <numbers>
#include <vector>

#include "ui/widgets/widgets.h"

namespace vorrel {

void spinner(float size) { spinner(size, theme().hyperlink); }

void spinner(float size, Color color) {
  const Rect r = allocate_rect({size, size});
  // The square is already taken, so a spinner out of view still holds its place in the layout.
  if (!ImGui::IsRectVisible(r.min, r.max)) return;
  const float radius = size * 0.5f - 1.5f;
  // At 6 radians a second a turn takes about 1.05 seconds.
  const float start = static_cast<float>(std::fmod(ImGui::GetTime() * 6.0, 2 * std::numbers::pi));
  constexpr int STEPS = 16;
  std::vector<ImVec2> pts;
  pts.reserve(STEPS + 1);
  const ImVec2 c = r.center();
  // Three quarters of a circle: the gap shows which way it turns.
  for (int i = 0; i <= STEPS; ++i) {
    const float a = start + 1.5f * std::numbers::pi_v<float> * static_cast<float>(i) / STEPS;
    pts.push_back({c.x + radius * std::cos(a), c.y + radius * std::sin(a)});
  }
  Painter::current().polyline(pts, color, false, std::max(1.5f, size * 0.12f));
}

}  // namespace vorrel
