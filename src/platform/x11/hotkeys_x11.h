#pragma once
// Global hotkeys on an X server: passive key grabs on the root window, one for each
// combination with and without CapsLock and NumLock.
#include <memory>

#include "platform/hotkeys.h"

namespace vorrel::platform::x11 {

class X11Hotkeys : public Hotkeys {
 public:
  struct Impl;
  explicit X11Hotkeys(std::unique_ptr<Impl> impl);
  ~X11Hotkeys() override;

  // Any thread. Fails with "热键已被其他程序占用" when another client holds any variant
  // of the combination; then nothing of it stays grabbed.
  Result<void> register_hotkey(uint32_t id, uint32_t modifiers, char key) override;
  void unregister_hotkey(uint32_t id) override;
  // Runs until stop() or until the server connection is lost. While it runs, a
  // hotkey press holds the keyboard until `on_event` has returned for it.
  Result<void> run_event_loop(const std::function<void(HotkeyEvent)>& on_event) override;
  // Any thread.
  void stop() override;

 private:
  Result<void> loop(const std::function<void(HotkeyEvent)>& on_event);
  std::unique_ptr<Impl> impl_;
};

// Connects to the display named by DISPLAY.
Result<std::unique_ptr<X11Hotkeys>> make_x11_hotkeys();

}  // namespace vorrel::platform::x11
