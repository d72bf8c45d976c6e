/*
 * Works out where the window goes and how large it is, and carries out showing and hiding. The
 * geometry functions are pure: they compute in 64 bits or in double and narrow at the end, so that
 * extreme coordinates do not overflow on the way. Showing and hiding changes the shared flags and
 * the native window together under one lock, and places the window through the cursor rule first.
 */
#include "app/model/window.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/trace.h"
#include "config/debug_log.h"

namespace vorrel {

using platform::Point;
using platform::Rect;
using platform::ResizeDirection;

Point place_at_cursor(Point cursor, int32_t width, int32_t height, const Rect& work) {
  int64_t x = cursor.x, y = cursor.y;
  // The far edge is applied before the near one, so the near edge wins for an oversized window. A
  // window 400 wide at x 1800 in a work area from 0 to 1920 moves to 1520.
  if (x > int64_t{work.right} - width) x = int64_t{work.right} - width;
  if (x < work.left) x = work.left;
  if (y > int64_t{work.bottom} - height) y = int64_t{work.bottom} - height;
  if (y < work.top) y = work.top;
  return Point{static_cast<int32_t>(x), static_cast<int32_t>(y)};
}

Rect initial_window_rect(const Rect& work, int32_t width, int32_t height) {
  const int64_t work_w = int64_t{work.right} - work.left, work_h = int64_t{work.bottom} - work.top;
  // A work area with no width or height sets no limit, so the window keeps its requested size; the
  // offset below is then negative, and max pins the window to the area's edge.
  const int64_t w = work_w > 0 ? std::min<int64_t>(width, work_w) : width;
  const int64_t h = work_h > 0 ? std::min<int64_t>(height, work_h) : height;
  const int64_t x = std::max<int64_t>(work.left, int64_t{work.left} + (work_w - w) / 2);
  const int64_t y = std::max<int64_t>(work.top, int64_t{work.top} + (work_h - h) / 2);
  return Rect{static_cast<int32_t>(x), static_cast<int32_t>(y), static_cast<int32_t>(x + w),
              static_cast<int32_t>(y + h)};
}

void set_window_visible(platform::Window& window, platform::Input& input, SharedState& shared, bool show) {
  trace_stamp(show ? "show_begin" : "hide_begin");
  // Held to the end, so that the flag and the native window change as one step for other holders
  // of the lock.
  std::lock_guard lk(shared.visibility_mu);
  shared.visible.store(show);
  // Cleared before the handle is looked up, so a hide ends quick mode, navigation and the pending
  // rule task even when no window is found.
  if (!show) {
    shared.quick_mode.store(false);
    shared.pending_rule_task.with([](std::optional<std::string>& p) { p.reset(); });
    shared.nav_active.store(false);
  }
  bool no_activate = shared.no_activate.load();
  auto rect = window.rect();
  if (!rect) {
    debug_log("set_window_visible: 未找到窗口句柄");
    return;
  }
  if (show) {
    Rect shown = *rect;
    if (auto cursor = input.cursor_position()) {
      Rect work = window.work_area_at(*cursor).value_or(FALLBACK_WORK_AREA);
      const int32_t w = rect->right - rect->left, h = rect->bottom - rect->top;
      const Point at = place_at_cursor(*cursor, w, h, work);
      window.move_to(at);
      shown = Rect{at.x, at.y, at.x + w, at.y + h};
    }
    // Without a cursor position the window is shown where it already is, and that place is
    // recorded.
    shared.shown_rect = shown;
    window.set_visible(true, no_activate);
    window.request_repaint();
    return;
  }
  window.set_visible(false, no_activate);
  window.request_repaint();
  // Two late wakes, so the hidden frame drains what background threads sent meanwhile.
  for (auto delay : POST_HIDE_REPAINTS) window.request_repaint_after(delay);
}

int32_t points_to_pixels(float points, float pixels_per_point) {
  double v = std::round(static_cast<double>(points) * pixels_per_point);
  // NaN passes through clamp unchanged and has no integer value, so it is caught first; the clamp
  // then keeps the cast within range.
  if (std::isnan(v)) return 0;
  return static_cast<int32_t>(
      std::clamp<double>(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

int32_t widened_width(int32_t base, int32_t margin, int32_t work_width) {
  // A base of 500 with a margin of 12 gives 988, unless the work area is narrower.
  int64_t w = 2 * int64_t{base} - margin;
  return static_cast<int32_t>(std::min<int64_t>(w, work_width));
}

int32_t clamp_left(int32_t left, int32_t width, int32_t work_left, int32_t work_right) {
  // With left 1500, width 988 and a work area from 0 to 1920 the result is 932; a window wider
  // than the area starts at its left edge.
  int64_t x = std::min<int64_t>(left, int64_t{work_right} - width);
  return static_cast<int32_t>(std::max<int64_t>(x, work_left));
}

float detail_panel_width(std::optional<int32_t> unwidened_width, bool maximized, std::optional<int32_t> restore_width,
                         float screen_width_pt, float pixels_per_point) {
  std::optional<int32_t> base = unwidened_width;
  if (!base && maximized) base = restore_width;
  if (!base) return DETAIL_PANEL_WIDTH;
  // The panel gets what the base width leaves over: 1000 points of screen less 750 pixels at 1.5
  // (500 points) gives 500. If only 300 were left, the minimum of 340 would apply.
  return std::max(DETAIL_PANEL_MIN_WIDTH, screen_width_pt - static_cast<float>(*base) / pixels_per_point);
}

std::array<GripZone, 8> resize_grips(float x0, float y0, float x1, float y1) {
  // The edge strips stop one corner length short of each end, so they do not overlap the corner
  // squares.
  const float e = RESIZE_GRIP_EDGE, c = RESIZE_GRIP_CORNER;
  return {{
      {x0 + c, y0, x1 - c, y0 + e, ResizeDirection::North},
      {x0 + c, y1 - e, x1 - c, y1, ResizeDirection::South},
      {x0, y0 + c, x0 + e, y1 - c, ResizeDirection::West},
      {x1 - e, y0 + c, x1, y1 - c, ResizeDirection::East},
      {x0, y0, x0 + c, y0 + c, ResizeDirection::NorthWest},
      {x1 - c, y0, x1, y0 + c, ResizeDirection::NorthEast},
      {x0, y1 - c, x0 + c, y1, ResizeDirection::SouthWest},
      {x1 - c, y1 - c, x1, y1, ResizeDirection::SouthEast},
  }};
}

}  // namespace vorrel
