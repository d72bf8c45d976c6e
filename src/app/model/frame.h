#pragma once
// The sizes and intervals of the one window's frames, and what a frame and the loop
// that drives it tell each other. UI thread only.
#include <chrono>
#include <cstdint>
#include <optional>

namespace vorrel {

inline constexpr int64_t PERMISSION_TIMEOUT_SECS = 600;
inline constexpr float TITLE_BAR_HEIGHT = 44;
inline constexpr float TOAST_BOTTOM_OFFSET = 64;
inline constexpr std::chrono::milliseconds RUN_REPAINT_INTERVAL{100};
inline constexpr std::chrono::milliseconds TOAST_REPAINT_INTERVAL{500};
// While the window is dragged its frames follow the pointer at the display's pace. The
// toolkit reports the pointer relative to the window, which moves with it: a motion
// that meets the window where the one before left the pointer in it is dropped as no
// motion at all, and the window would stay a step behind until the next.
inline constexpr std::chrono::milliseconds WINDOW_DRAG_REPAINT_INTERVAL{16};
// The main window's title: also how a second start finds the first one's window.
inline constexpr const char* MAIN_WINDOW_TITLE = "Vorrel";
inline constexpr float WINDOW_WIDTH_PT = 612, WINDOW_HEIGHT_PT = 780;
inline constexpr float WINDOW_MIN_WIDTH_PT = 540, WINDOW_MIN_HEIGHT_PT = 560;

// The frame's requests to the loop that drives it.
struct FrameRequests {
  bool cancel_close = false;
  // The earliest delayed repaint asked for in this frame.
  std::optional<std::chrono::milliseconds> repaint_after;
  bool repaint_now = false;
  // The frame drew the window (it is shown): the loop renders and swaps.
  bool visible_frame = false;
  void repaint_in(std::chrono::milliseconds d) {
    if (!repaint_after || d < *repaint_after) repaint_after = d;
  }
};

// What the loop tells the frame.
struct FrameInput {
  bool close_requested = false;
  // The window's size in points, and pixels per point.
  float screen_width = 0, screen_height = 0;
  float pixels_per_point = 1;
};

}  // namespace vorrel
