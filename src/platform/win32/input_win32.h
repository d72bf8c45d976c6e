#pragma once
// Global input on Windows: left presses through a low-level mouse hook (WH_MOUSE_LL)
// on the thread that runs it, nothing swallowed; GetCursorPos; the main window's
// rectangle; the synthetic Ctrl+V as one SendInput of four key events, each carrying
// the caller's marker in dwExtraInfo.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "platform/input.h"

namespace vorrel::platform::win32 {

class Win32Input : public Input {
 public:
  Win32Input();
  ~Win32Input() override;

  // The hook's thread runs its message loop for the call; fails with "安装鼠标钩子失败"
  // when the hook cannot be installed.
  Result<void> run_mouse_hook(const std::function<void()>& on_left_press) override;
  // Any thread.
  void stop() override;
  std::optional<Point> cursor_position() override;
  // Any thread; none until set_main_window gave a window that still exists.
  std::optional<Rect> main_window_rect() override;
  // Any thread. Ctrl down, V down, V up, Ctrl up in one SendInput; the marker is noted
  // as the program's own (is_own_marker) first.
  void send_ctrl_v(uint32_t marker) override;
  // Sent by a worker thread of this object, which ends with it.
  void send_ctrl_v_after(std::chrono::milliseconds delay, uint32_t marker) override;

  // The main window's handle; 0 forgets it. Any thread.
  void set_main_window(uint64_t hwnd);
  // Where the main window's handle is read while none was set (0: none yet): the
  // program's window service, which knows it from its attach on. Before other calls.
  void set_main_window_source(std::function<uint64_t()> source);

  // Types the keys (virtual-key codes, pressed or released in this order) into the
  // focused window in one SendInput, each marked with `marker`. Any thread.
  void send_keys(const std::vector<std::pair<uint16_t, bool>>& keys, uint32_t marker);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Whether the extra information of an injected key event is a marker this process's
// synthetic input carried. Any thread.
bool is_own_marker(uint64_t extra_info);

}  // namespace vorrel::platform::win32
