#pragma once
// The keyboard-navigation hook on Windows: a low-level keyboard hook (WH_KEYBOARD_LL)
// and mouse hook (WH_MOUSE_LL) on the thread that runs it, with its message loop.
// While wanted() gives true and the target window (when it still exists) is in
// front, each press of a navigation key is decided on; a swallowed press's release is
// swallowed too, so the window in front never sees half a key. The program's own
// presses are those injected with a marker of its synthetic input (input_win32.h).
// The application in front is followed through EVENT_SYSTEM_FOREGROUND.
#include <memory>

#include "platform/hotkeys.h"

namespace vorrel::platform::win32 {

class Win32KeyHook : public KeyHook {
 public:
  Win32KeyHook();
  ~Win32KeyHook() override;
  // Fails with "安装键盘钩子失败" or "安装鼠标钩子失败" when a hook cannot be installed.
  Result<void> run(const std::vector<GrabKey>& keys, const KeyHookHandlers& handlers) override;
  void wake() override;
  // The hooks ask wanted() at every key: settling is a round trip through the hook's
  // thread, after which every key is decided on the current answer.
  bool settle(std::chrono::milliseconds bound) override;
  void stop() override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorrel::platform::win32
