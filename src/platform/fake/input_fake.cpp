/*
 * Answers cursor and window queries from values a test has set, and records paste requests instead
 * of sending keys. The getters return copies made under the same mutex, so a test can read them
 * while other threads go on calling.
 */
#include "platform/fake/input_fake.h"

namespace vorrel::platform::fake {

std::optional<Point> FakeInput::cursor_position() {
  std::lock_guard lk(mu_);
  return cursor_;
}

std::optional<Rect> FakeInput::main_window_rect() {
  std::lock_guard lk(mu_);
  return window_;
}

void FakeInput::send_ctrl_v(uint32_t marker) {
  std::lock_guard lk(mu_);
  pastes_.push_back(marker);
}

void FakeInput::send_ctrl_v_after(std::chrono::milliseconds delay, uint32_t marker) {
  std::lock_guard lk(mu_);
  // A plain send_ctrl_v adds no delay, so the two lists match index by index only while it is not
  // used.
  paste_delays_.push_back(delay);
  pastes_.push_back(marker);
}

std::vector<std::chrono::milliseconds> FakeInput::paste_delays() {
  std::lock_guard lk(mu_);
  return paste_delays_;
}

void FakeInput::set_cursor(std::optional<Point> p) {
  std::lock_guard lk(mu_);
  cursor_ = p;
}

void FakeInput::set_window(std::optional<Rect> r) {
  std::lock_guard lk(mu_);
  window_ = r;
}

std::vector<uint32_t> FakeInput::pastes() {
  std::lock_guard lk(mu_);
  return pastes_;
}

}  // namespace vorrel::platform::fake
