#pragma once
// Showing, hiding, placing and widening the one native window. Geometry is in screen
// pixels; sizes inside the GUI are points.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>

#include "app/model/shared_state.h"
#include "platform/input.h"
#include "platform/window.h"

namespace vorrel {

// Where the work area is taken to be when the system cannot say.
inline constexpr platform::Rect FALLBACK_WORK_AREA{0, 0, 1920, 1080};

// The top-left corner that puts a window of `width` x `height` at `cursor`, moved left
// and up only as far as it takes to stay inside `work`; when the window is larger than
// the work area its left or top edge wins.
platform::Point place_at_cursor(platform::Point cursor, int32_t width, int32_t height, const platform::Rect& work);

// The starting place of a window of `width` x `height` pixels (zoom included): no
// larger than the primary work area either way, so that a zoomed window keeps its
// bottom bar on the screen, and centred in it, never above or left of it.
platform::Rect initial_window_rect(const platform::Rect& work_area, int32_t width, int32_t height);

// After a hide the loop is woken this much later, twice.
inline constexpr std::array<std::chrono::milliseconds, 2> POST_HIDE_REPAINTS{std::chrono::milliseconds(700),
                                                                             std::chrono::milliseconds(2000)};

// Shows the window at the cursor or hides it, with what that does to the shared flags.
// Any thread.
void set_window_visible(platform::Window& window, platform::Input& input, SharedState& shared, bool show);

// `points` in pixels at `pixels_per_point`, rounded; not a number gives 0 and values
// beyond 32 bits are clamped.
int32_t points_to_pixels(float points, float pixels_per_point);

// The window's width with the detail panel open: twice the base width less a 12-point
// margin, at most the work area's width.
int32_t widened_width(int32_t base, int32_t margin, int32_t work_width);

// The left edge that keeps a window of `width` inside [work_left, work_right) while
// moving it from `left` as little as possible.
int32_t clamp_left(int32_t left, int32_t width, int32_t work_left, int32_t work_right);

// The detail panel's width in points.
float detail_panel_width(std::optional<int32_t> unwidened_width, bool maximized, std::optional<int32_t> restore_width,
                         float screen_width_pt, float pixels_per_point);

inline constexpr float DETAIL_PANEL_WIDTH = 460;
inline constexpr float DETAIL_PANEL_MIN_WIDTH = 340;
inline constexpr float RESIZE_GRIP_EDGE = 6;
inline constexpr float RESIZE_GRIP_CORNER = 14;

struct GripZone {
  float x0, y0, x1, y1;
  platform::ResizeDirection direction;
};

// The eight resize zones around the screen rectangle, in their fixed order (top,
// bottom, left, right edge, then the corners top-left, top-right, bottom-left,
// bottom-right).
std::array<GripZone, 8> resize_grips(float x0, float y0, float x1, float y1);

}  // namespace vorrel
