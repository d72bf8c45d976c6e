#pragma once
// Global input on an X server: left presses through XInput2 raw events on the root
// window (nothing is taken from other clients), the pointer, the main window's
// rectangle and a synthetic Ctrl+V through XTest.
#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "platform/input.h"

namespace vorrel::platform::x11 {

class X11Input : public Input {
 public:
  struct Impl;
  explicit X11Input(std::unique_ptr<Impl> impl);
  ~X11Input() override;

  // The hook's thread, on a connection of its own; runs until stop() or until
  // the server connection is lost. Presses count after the pointer button mapping.
  Result<void> run_mouse_hook(const std::function<void()>& on_left_press) override;
  // Any thread.
  std::optional<Point> cursor_position() override;
  // Any thread; none until set_main_window gave a window that still exists.
  std::optional<Rect> main_window_rect() override;
  // Any thread. Releases the Shift, Alt and Super keys the user holds first, so that
  // the focused window sees a plain Ctrl+V. X events carry no mark: each key event is
  // noted instead (injected_x11.h), and `marker` is not needed.
  void send_ctrl_v(uint32_t marker) override;
  // Sent by a worker thread of this object, which ends with it.
  void send_ctrl_v_after(std::chrono::milliseconds delay, uint32_t marker) override;

  // The X window id of the program's main window; 0 forgets it. Any thread.
  void set_main_window(uint64_t xid);

  // Types the keys (X keysyms, pressed or released in this order) into the focused
  // window; each event is noted as the program's own for the keyboard hook. Any thread.
  void send_keys(const std::vector<std::pair<unsigned long, bool>>& keys);

  // Ends every running and later run_mouse_hook; any thread.
  void stop() override;

 private:
  std::unique_ptr<Impl> impl_;
};

// Connects to the display named by DISPLAY; fails when XTest is missing.
Result<std::unique_ptr<X11Input>> make_x11_input();

}  // namespace vorrel::platform::x11
