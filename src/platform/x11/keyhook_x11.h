#pragma once
// The keyboard-navigation hook on an X server: synchronous passive key grabs of the
// navigation keys on the window they are taken from (the root when it is unknown),
// held only while navigation is wanted; each
// grabbed press is swallowed or replayed to the focused window (measured: an XInput2
// grab's replay loses the press under Xvfb, the core grab's does not). XInput2 raw
// events tell the program's own XTest keys from others' and report button presses;
// the root's _NET_ACTIVE_WINDOW is followed.
#include <memory>

#include "platform/hotkeys.h"

namespace vorrel::platform::x11 {

class X11KeyHook : public KeyHook {
 public:
  X11KeyHook();
  ~X11KeyHook() override;
  // Opens a connection of its own for the run.
  Result<void> run(const std::vector<GrabKey>& keys, const KeyHookHandlers& handlers) override;
  void wake() override;
  bool settle(std::chrono::milliseconds bound) override;
  void stop() override;
  // Whether grabs are in place now; any thread.
  bool grabbing() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorrel::platform::x11
