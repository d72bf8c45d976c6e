#pragma once
// The navigation hook over a scriptable keyboard: presses typed by the test are
// decided on by the running hook one by one, as the desktop's would be, and what was
// not swallowed reaches the application in front. Thread-safe.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/hotkeys.h"

namespace vorrel::platform::fake {

struct FakeKeyHook : KeyHook {
  // With a `script` the run calls on_ready, then the script, and returns; with
  // `fail_with` it fails at once. Otherwise it runs until stop(), like the desktop's.
  Result<void> run(const std::vector<GrabKey>& k, const KeyHookHandlers& h) override;
  void wake() override;
  bool settle(std::chrono::milliseconds bound) override;
  void stop() override;

  // The user types `key` (Ctrl held when `ctrl`; `own`: the program's own synthetic
  // press); returns once it has been decided on.
  void type(uint32_t key, bool ctrl = false, bool own = false);
  // A button pressed anywhere; returns once the hook has been told.
  void click(int button, Point at);
  // Another application comes to the front; returns once the hook has been told.
  void activate_other();
  // The presses (key, ctrl) that reached the application in front, in order.
  std::vector<std::pair<uint32_t, bool>> arrived();
  // Whether the grabs are in place now.
  bool grabbing();

  std::vector<GrabKey> keys;
  std::string fail_with;
  std::function<void(const KeyHookHandlers&)> script;
  std::atomic<int> wakes{0};
  std::atomic<int> settles{0};
  std::atomic<int> stops{0};

 private:
  struct Event {
    enum class Kind { Key, Button, Front } kind = Kind::Key;
    GrabbedPress press;
    int button = 0;
    Point at;
  };
  // Queues the event and waits until the running hook has handled it; with no run, a
  // key goes straight to the application and the rest is lost.
  void deliver(Event e);
  bool grabbed(const GrabbedPress& p) const;

  std::mutex mu_;
  std::condition_variable cv_;
  bool running_ = false;
  bool stopped_ = false;
  bool grabbing_ = false;
  bool woken_ = false;
  uint64_t asked_ = 0, done_ = 0;      // settle()'s calls, and those a pass answered
  uint64_t queued_ = 0, handled_ = 0;  // events
  std::deque<Event> events_;
  std::vector<std::pair<uint32_t, bool>> arrived_;
};

}  // namespace vorrel::platform::fake
