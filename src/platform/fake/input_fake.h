#pragma once
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/fake/event_loop_fake.h"
#include "platform/input.h"

namespace vorrel::platform::fake {

// Scripted global input: left presses a test fires, a set cursor and window, and a
// record of every synthetic Ctrl+V. Every member function may be called from any thread.
struct FakeInput : Input {
  // Delivers each press_left() in order; returns the set hook_error at once, or Ok
  // once stop() was called and every earlier press was delivered.
  Result<void> run_mouse_hook(const std::function<void()>& on_left_press) override { return loop_.run(on_left_press); }
  std::optional<Point> cursor_position() override;
  std::optional<Rect> main_window_rect() override;
  void send_ctrl_v(uint32_t marker) override;
  // Recorded at once, with its delay: tests need no clock.
  void send_ctrl_v_after(std::chrono::milliseconds delay, uint32_t marker) override;

  // --- scripting ---
  void press_left() { loop_.fire(); }
  void stop() override { loop_.stop(); }
  void set_hook_error(Error e) { loop_.set_error(std::move(e)); }
  // Blocks until every queued press was delivered, or the time-out passes.
  bool wait_idle(std::chrono::milliseconds timeout = std::chrono::seconds(10)) { return loop_.wait_idle(timeout); }
  void set_cursor(std::optional<Point> p);
  void set_window(std::optional<Rect> r);
  // The markers of the Ctrl+V sent so far, in order.
  std::vector<uint32_t> pastes();
  // The delays of the send_ctrl_v_after calls so far, in order.
  std::vector<std::chrono::milliseconds> paste_delays();

 private:
  ScriptedLoop loop_;
  std::mutex mu_;
  std::optional<Point> cursor_;
  std::optional<Rect> window_;
  std::vector<uint32_t> pastes_;
  std::vector<std::chrono::milliseconds> paste_delays_;
};

}  // namespace vorrel::platform::fake
