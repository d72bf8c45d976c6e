#pragma once
// The main window as the shell sees it from any thread: show at the cursor, hide,
// styles, and the work area of the monitors.
#include <cstdint>
#include <optional>

#include "platform/input.h"

namespace vorrel::platform {

struct Window {
  virtual ~Window() = default;
  // Asks the UI thread's event loop for a repaint; any thread.
  virtual void request_repaint() = 0;
  // Shows the window (not taking focus when `no_activate`) or hides it and gives the
  // focus back to the previous application; any thread.
  virtual void set_visible(bool visible, bool no_activate) = 0;
  virtual bool is_visible() = 0;
  // Moves the window's top-left corner, in screen pixels.
  virtual void move_to(Point top_left) = 0;
  // The work area (screen minus panels) of the monitor that holds the point.
  virtual std::optional<Rect> work_area_at(Point p) = 0;
  // The window that has the focus now (opaque id; 0 none).
  virtual uint64_t foreground_window() = 0;
};

}  // namespace vorrel::platform
