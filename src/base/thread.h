#pragma once
// Every thread of the program starts here: it carries its name (seen in debuggers and
// `top -H`, cut to the system's 15 bytes), and whatever escapes its body is logged
// (`log_error`, base/log.h) instead of ending the process.
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"

namespace vorrel {

// A thread joined when its handle goes (or by join()). Stop what it runs before that.
class Thread {
 public:
  Thread() = default;
  explicit Thread(std::thread t) : t_(std::move(t)) {}
  Thread(Thread&&) = default;
  Thread& operator=(Thread&& o) noexcept {
    join();
    t_ = std::move(o.t_);
    return *this;
  }
  ~Thread() { join(); }
  bool joinable() const { return t_.joinable(); }
  void join() {
    if (t_.joinable() && t_.get_id() != std::this_thread::get_id()) t_.join();
  }

 private:
  std::thread t_;
};

// What a thread runs; it may own move-only things (a connection, a channel end).
using ThreadBody = std::move_only_function<void()>;

// Starts `fn` on a named thread that is joined through the handle. A thread that
// cannot be started is an error; callers at start-up treat it as fatal.
Result<Thread> spawn_thread(std::string name, ThreadBody fn);

// The same, detached: for work whose inputs it owns (copies, shared_ptr), never a
// reference to anything that may die before it.
Result<void> spawn_detached(std::string name, ThreadBody fn);

// Names the calling thread (used by both of the above).
void set_current_thread_name(std::string_view name);

}  // namespace vorrel
