#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

#include "base/error.h"

namespace vorrel::platform::fake {

// A notification loop a test drives: each fire() is delivered once, in order, on the
// thread that runs run(). Thread-safe.
class ScriptedLoop {
 public:
  // Fails at once with the set error; otherwise delivers events until stop() was
  // called and every earlier event was delivered.
  Result<void> run(const std::function<void()>& on_event) {
    std::unique_lock lk(mu_);
    if (error_) return fail(*error_);
    for (;;) {
      cv_.wait(lk, [&] { return pending_ > 0 || stopped_; });
      if (pending_ == 0) return {};
      in_callback_ = true;
      lk.unlock();
      on_event();
      lk.lock();
      --pending_;
      in_callback_ = false;
      cv_.notify_all();
    }
  }
  void fire() {
    std::lock_guard lk(mu_);
    ++pending_;
    cv_.notify_all();
  }
  void stop() {
    std::lock_guard lk(mu_);
    stopped_ = true;
    cv_.notify_all();
  }
  void set_error(Error e) {
    std::lock_guard lk(mu_);
    error_ = std::move(e);
  }
  // True once every fired event was delivered and its callback returned.
  bool wait_idle(std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return pending_ == 0 && !in_callback_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Error> error_;
  int pending_ = 0;
  bool in_callback_ = false;
  bool stopped_ = false;
};

}  // namespace vorrel::platform::fake
