/*
 * Plays a system clipboard from memory. Scripting calls set the content and failures that the
 * Clipboard calls then meet, and one mutex guards that state. Notifications go through a separate
 * scripted loop: changing the content with offer wakes nobody until notify is called.
 */
#include "platform/fake/clipboard_fake.h"

#include <thread>

namespace vorrel::platform::fake {

// Looks only at the content, so a scripted busy spell or format error does not show here.
bool FakeClipboard::is_format_available(ClipFormat format) {
  std::lock_guard lk(mu_);
  return offered_.contains(format);
}

// The caller holds mu_, and keeps it through the sleep, so other locking calls wait too. After
// busy_for(2) two attempts return true and the third goes ahead.
bool FakeClipboard::take_busy_locked() {
  attempts_.push_back(Clock::now());
  if (busy_ <= 0) return false;
  --busy_;
  std::this_thread::sleep_for(busy_wait_);
  return true;
}

Result<std::string> FakeClipboard::get_data(ClipFormat format, uint64_t max_bytes) {
  std::lock_guard lk(mu_);
  ++get_calls_[format];
  max_bytes_[format] = max_bytes;
  // Busy comes before the format's own error, so a busy attempt uses up one count and hides that
  // error.
  if (take_busy_locked()) return fail(clipboard_open_error("剪贴板正被另一程序占用"));
  if (auto e = format_errors_.find(format); e != format_errors_.end()) return fail(e->second);
  auto it = offered_.find(format);
  if (it == offered_.end()) return fail("剪贴板中没有该格式");
  if (it->second.size() > max_bytes) return fail("剪贴板数据过大");
  return it->second;
}

Result<void> FakeClipboard::set_data(std::vector<ClipData> formats) {
  std::lock_guard lk(mu_);
  ++set_calls_;
  if (take_busy_locked()) return fail(clipboard_open_error("剪贴板正被另一程序占用"));
  // Emptied and renumbered before the scripted error is checked: a failed set leaves an empty
  // clipboard with a new number and no notification, while a busy one changes neither.
  offered_.clear();
  ++sequence_;
  if (set_error_) return fail(*set_error_);
  for (auto& f : formats) offered_[f.format] = std::move(f.bytes);
  if (notify_on_set_) loop_.fire();
  return {};
}

uint32_t FakeClipboard::sequence_number() {
  std::lock_guard lk(mu_);
  return sequence_;
}

// Runs without mu_, since the callback may call methods that lock it.
Result<void> FakeClipboard::run_change_loop(const std::function<void()>& on_change) { return loop_.run(on_change); }

void FakeClipboard::offer(std::vector<ClipData> formats) {
  std::lock_guard lk(mu_);
  offered_.clear();
  for (auto& f : formats) offered_[f.format] = std::move(f.bytes);
  ++sequence_;
}

std::map<ClipFormat, std::string> FakeClipboard::contents() {
  std::lock_guard lk(mu_);
  return offered_;
}

void FakeClipboard::set_sequence(uint32_t n) {
  std::lock_guard lk(mu_);
  sequence_ = n;
}

void FakeClipboard::fail_format(ClipFormat format, Error e) {
  std::lock_guard lk(mu_);
  format_errors_[format] = std::move(e);
}

// An error given to set_loop_error stays in force.
void FakeClipboard::clear_failures() {
  std::lock_guard lk(mu_);
  format_errors_.clear();
  set_error_.reset();
  busy_ = 0;
}

void FakeClipboard::busy_for(int attempts, std::chrono::milliseconds each) {
  std::lock_guard lk(mu_);
  busy_ = attempts;
  busy_wait_ = each;
}

void FakeClipboard::fail_set(std::optional<Error> e) {
  std::lock_guard lk(mu_);
  set_error_ = std::move(e);
}

void FakeClipboard::set_notify_on_set(bool on) {
  std::lock_guard lk(mu_);
  notify_on_set_ = on;
}

void FakeClipboard::notify() { loop_.fire(); }
void FakeClipboard::stop() { loop_.stop(); }
void FakeClipboard::set_loop_error(Error e) { loop_.set_error(std::move(e)); }
bool FakeClipboard::wait_idle(std::chrono::milliseconds timeout) { return loop_.wait_idle(timeout); }

int FakeClipboard::get_calls(ClipFormat format) {
  std::lock_guard lk(mu_);
  // A format not asked for yet is inserted with a count of 0.
  return get_calls_[format];
}

uint64_t FakeClipboard::last_max_bytes(ClipFormat format) {
  std::lock_guard lk(mu_);
  return max_bytes_[format];
}

int FakeClipboard::set_calls() {
  std::lock_guard lk(mu_);
  return set_calls_;
}

std::vector<FakeClipboard::Clock::time_point> FakeClipboard::attempt_times() {
  std::lock_guard lk(mu_);
  return attempts_;
}

}  // namespace vorrel::platform::fake
