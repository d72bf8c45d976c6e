#pragma once
// Global hotkeys through RegisterHotKey. The registrations belong to a hotkey thread
// of this object with its message loop and a message-only window; registering from
// any thread is a call into that thread. The system reports presses only: a release
// is seen when the combination's key is up again (asked every 10 ms while one is
// down). MOD_NOREPEAT: a held combination is one press.
//
// Keys typed right after a press: the key hook (keyhook_win32.h) sees the press
// complete a registered combination and holds each navigation key that follows until
// on_event has returned for the press (at most 100 ms), so those keys meet what the
// press started.
#include <chrono>
#include <cstdint>
#include <memory>

#include "platform/hotkeys.h"

namespace vorrel::platform::win32 {

class Win32Hotkeys : public Hotkeys {
 public:
  struct Impl;
  explicit Win32Hotkeys(std::unique_ptr<Impl> impl);
  ~Win32Hotkeys() override;

  // Any thread. Fails with "热键已被其他程序占用" when another client holds the
  // combination.
  Result<void> register_hotkey(uint32_t id, uint32_t modifiers, char key) override;
  void unregister_hotkey(uint32_t id) override;
  Result<void> run_event_loop(const std::function<void(HotkeyEvent)>& on_event) override;
  void stop() override;

 private:
  std::unique_ptr<Impl> impl_;
};

// Starts the hotkey thread; fails when it or its window cannot be made.
Result<std::unique_ptr<Win32Hotkeys>> make_win32_hotkeys();

// Internal to the backend, for the key hook's thread: every key event (virtual key,
// down or up) is noted, and a key-down that completes a combination registered in
// this process (not a repeat) counts as a press on its way to on_event.
void note_hotkey_key(uint32_t vk, bool down);
// Waits until on_event has returned for every press counted, at most `bound` (then
// they are forgotten).
void wait_for_hotkey_presses(std::chrono::milliseconds bound);

}  // namespace vorrel::platform::win32
