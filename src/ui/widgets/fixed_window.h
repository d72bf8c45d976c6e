#pragma once
// A window drawn over the main window: anchored at the main window's centre, of a fixed
// size, opaque, without the toolkit's own title bar (it draws its own), never collapsed,
// moved or resized. The settings, tasks and rules windows and the dialogs all use it.
// UI thread only.
#include <imgui.h>

#include <string>

namespace vorrel {

struct FixedWindowLayout {
  // The toolkit's identity of the window (also what it is listed under).
  std::string title;
  // Size in points; a height of 0 lets the window take its content's height.
  ImVec2 size{0, 0};
  // Offset of the window's centre from the main window's centre, in points.
  ImVec2 offset{0, 0};
  // Padding inside the window's frame, in points.
  ImVec2 padding{0, 0};
  // Brings the window in front of the other fixed windows (and gives it the keys).
  bool focus = false;
  // Keeps it in front in every frame: a question waiting for its answer.
  bool stay_in_front = false;
};

// What the window measured in this frame.
struct FixedWindowFrame {
  // The window was drawn (call end_fixed_window in any case).
  bool shown = false;
  // The height its content took, in points, for a window that fits itself to it.
  float content_height = 0;
};

// The size of a window that fits a content of `content_height` under a title bar of
// `chrome_height`, between `min_height` and `max_height` (points). A first frame knows
// no content height yet (0): the window starts at `min_height`.
float fitted_height(float content_height, float chrome_height, float min_height, float max_height);

// The height of a tall window (tasks, rules) over a main window whose viewport is
// `viewport_height` high, for content measured at `content_height` in the last frame:
// between three quarters and nine tenths of what the main window's bars leave, never
// below 200.
float fitted_window_height(float viewport_height, float content_height);

// A window sized or laid out by what it measured in the last frame has not reached its
// layout while a measure still changes: the frame just drawn is then not the one to
// show, and the next must come without waiting for an event.
bool measure_changed(float before, float after);

// Begins the window for this frame, placed inside the main window's rectangle (points):
// a window larger than the main window is cut to it and kept at its top-left corner.
bool begin_fixed_window(const FixedWindowLayout& layout);
// Ends it and gives what it measured: its content's height (what the caller keeps for
// the next frame's fitted_height).
FixedWindowFrame end_fixed_window();

}  // namespace vorrel
