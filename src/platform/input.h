#pragma once
// Global mouse and keyboard input: left-button presses anywhere on the desktop, the
// cursor, the main window's rectangle and synthetic key presses.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "base/error.h"

namespace vorrel::platform {

struct Point {
  int32_t x = 0;
  int32_t y = 0;
};

// Screen coordinates; right and bottom are exclusive.
struct Rect {
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;
};

struct Input {
  virtual ~Input() = default;

  // Runs the global mouse hook on the calling thread: `on_left_press` is called for
  // every left-button press anywhere; nothing is swallowed. Returns only when the
  // hook cannot be installed (with the reason) or is shut down.
  virtual Result<void> run_mouse_hook(const std::function<void()>& on_left_press) = 0;
  // Ends every running and later run_mouse_hook; any thread.
  virtual void stop() = 0;

  virtual std::optional<Point> cursor_position() = 0;

  // The rectangle of the program's main window, none when it does not exist yet.
  virtual std::optional<Rect> main_window_rect() = 0;

  // Types Ctrl+V into the window that has the keyboard focus (Ctrl down, V down,
  // V up, Ctrl up), each event marked with `marker` so that the program's own
  // keyboard hook recognises it.
  virtual void send_ctrl_v(uint32_t marker) = 0;

  // The same once `delay` has passed, without blocking the caller; any thread. What
  // is still waiting when the backend goes is dropped, so no caller's thread ever
  // holds the backend past its life.
  virtual void send_ctrl_v_after(std::chrono::milliseconds delay, uint32_t marker) = 0;
};

}  // namespace vorrel::platform
