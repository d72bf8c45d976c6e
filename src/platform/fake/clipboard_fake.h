#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/clipboard.h"
#include "platform/fake/event_loop_fake.h"

namespace vorrel::platform::fake {

// An in-memory clipboard a test scripts: what is offered, the sequence number,
// failures, and the change notifications that run_change_loop delivers.
// Every member function may be called from any thread.
struct FakeClipboard : Clipboard {
  using Clock = std::chrono::steady_clock;

  bool is_format_available(ClipFormat format) override;
  Result<std::string> get_data(ClipFormat format, uint64_t max_bytes) override;
  Result<void> set_data(std::vector<ClipData> formats) override;
  uint32_t sequence_number() override;
  // Delivers each notify() in order; returns the set loop_error at once, or Ok once
  // stop() was called and every earlier notification was delivered.
  Result<void> run_change_loop(const std::function<void()>& on_change) override;

  // --- scripting ---
  // Replaces the content (as another program's copy would) and advances the
  // sequence number; does not notify.
  void offer(std::vector<ClipData> formats);
  // What the clipboard holds now.
  std::map<ClipFormat, std::string> contents();
  void set_sequence(uint32_t n);
  // Every get_data of `format` fails with `e` (not a busy error) until cleared.
  void fail_format(ClipFormat format, Error e);
  void clear_failures();
  // The next `attempts` calls of get_data or set_data fail as busy, each after
  // `each` (as a backend waiting for an owner that does not answer).
  void busy_for(int attempts, std::chrono::milliseconds each = {});
  // Every set_data fails with `e` after emptying the clipboard.
  void fail_set(std::optional<Error> e);
  // Makes set_data notify a running change loop, as a real clipboard does.
  void set_notify_on_set(bool on);

  // Queues one change notification for the loop.
  void notify();
  // Ends the loop after the queued notifications.
  void stop() override;
  // Makes run_change_loop fail at once with `e`.
  void set_loop_error(Error e);
  // Blocks until the loop has delivered every queued notification (and the
  // callback returned), or the time-out passes; true when idle.
  bool wait_idle(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Calls so far (busy and failed attempts included).
  int get_calls(ClipFormat format);
  int set_calls();
  // The max_bytes of the last get_data of `format` (0 before any).
  uint64_t last_max_bytes(ClipFormat format);
  // Times of every get_data/set_data attempt, in order.
  std::vector<Clock::time_point> attempt_times();

 private:
  bool take_busy_locked();

  std::mutex mu_;
  std::map<ClipFormat, std::string> offered_;
  std::map<ClipFormat, Error> format_errors_;
  std::optional<Error> set_error_;
  uint32_t sequence_ = 1;
  int busy_ = 0;
  std::chrono::milliseconds busy_wait_{};
  bool notify_on_set_ = false;
  std::map<ClipFormat, int> get_calls_;
  std::map<ClipFormat, uint64_t> max_bytes_;
  int set_calls_ = 0;
  std::vector<Clock::time_point> attempts_;
  ScriptedLoop loop_;
};

}  // namespace vorrel::platform::fake
