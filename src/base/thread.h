#pragma once
// Every thread of the program starts here: it carries its name (seen in debuggers and
// `top -H`, cut to the system's 15 bytes), and whatever escapes its body is logged
// (`log_error`, base/log.h) instead of ending the process.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"

namespace vorrel {

// Ends the program at once with `what` on standard error and in the error log: for
// what it cannot run without (a thread that does not start, a fault of its own).
[[noreturn]] void fatal(std::string_view what);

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
  // A thread that would join itself (its handle dropped on its own thread) could never
  // end: that is a fault of the program, which stops with it.
  void join();

 private:
  std::thread t_;
};

// What a thread runs; it may own move-only things (a connection, a channel end).
using ThreadBody = std::move_only_function<void()>;
// What a work thread runs: it is handed the stop token of the set that owns it.
using WorkBody = std::move_only_function<void(std::stop_token)>;

// Starts `fn` on a named thread that is joined through the handle. A thread that
// cannot be started is an error; callers at start-up treat it as fatal.
Result<Thread> spawn_thread(std::string name, ThreadBody fn);

// How long the quit waits for the work threads to end before it gives up on them.
inline constexpr std::chrono::milliseconds QUIT_JOIN_BOUND{5000};

// The threads started for one job or one session (a task run, a live session and its
// pipes, a check from the settings): nobody waits for them while the program runs,
// and the quit asks them all to stop and joins them. A body learns of the stop from
// its token (on its own thread also `this_thread_stop_token()`), on which it hangs
// what ends its waits: a session's cancel, a child's kill, a request's abort. A body
// owns its inputs (copies, `shared_ptr`), never a reference to a local.
class WorkThreads {
 public:
  WorkThreads();
  // Stops and joins what still runs, as stop_and_join(QUIT_JOIN_BOUND) does.
  ~WorkThreads();
  WorkThreads(const WorkThreads&) = delete;
  WorkThreads& operator=(const WorkThreads&) = delete;

  // Starts `fn` on a named thread of the set. Fails when the thread cannot be
  // started, and once the set was stopped. Any thread.
  Result<void> spawn(std::string name, WorkBody fn);
  Result<void> spawn(std::string name, ThreadBody fn);

  // Asks every thread to stop (their tokens' callbacks run on the calling thread),
  // then joins each one that ends within `bound`. Gives the names of those still
  // running, in the order they were started, and logs each: they are left to end on
  // their own. Later calls find nothing to stop. Any thread but one of the set's.
  std::vector<std::string> stop_and_join(std::chrono::milliseconds bound);

  // Threads started and not yet ended.
  size_t running() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The program's own set, which the orderly quit stops.
WorkThreads& work_threads();

// Starts `fn` on the program's set.
Result<void> spawn_worker(std::string name, WorkBody fn);
Result<void> spawn_worker(std::string name, ThreadBody fn);

// The stop token of the set that owns the calling thread; on any other thread a token
// that is never stopped. Blocking waits deep inside a job (a model request, a
// command-line run) end on it, so that every job of the program stops at the quit.
std::stop_token this_thread_stop_token();

// While alive, this_thread_stop_token() on the thread that made it is stopped by the
// thread's own stop or by `also`: a job's own stop (the user's "stop") ends every wait
// that the quit would end. Made and dropped on one thread, innermost first.
class ThreadStopAlso {
 public:
  explicit ThreadStopAlso(const std::stop_token& also);
  ~ThreadStopAlso();
  ThreadStopAlso(const ThreadStopAlso&) = delete;
  ThreadStopAlso& operator=(const ThreadStopAlso&) = delete;

 private:
  struct Forward {
    std::stop_source to;
    void operator()() { to.request_stop(); }
  };
  std::stop_source both_;
  std::stop_token before_;
  std::stop_callback<Forward> from_thread_;
  std::stop_callback<Forward> from_also_;
  std::stop_token mine_;          // what this_thread_stop_token() gives meanwhile
  const std::stop_token* outer_;  // what it gave before
};

// Sleeps for `d`, ending early when `stop` is requested; false when it was.
bool sleep_unless_stopped(std::chrono::nanoseconds d, const std::stop_token& stop);

// The stop of a session's turn: set from any thread, cleared when the next turn
// starts. What the turn waits for (a request, a command, a permission) takes the
// token and ends when the flag is set.
class CancelFlag {
 public:
  void set();
  // A fresh token from now on; tokens taken before stay as they were.
  void clear();
  bool is_set() const;
  std::stop_token token() const;

 private:
  mutable std::mutex mu_;
  std::stop_source source_;
};

// Names the calling thread (used by both of the above) through the installed namer;
// without one the thread keeps the name it was born with.
void set_current_thread_name(std::string_view name);

// How the system names the calling thread. Base holds no system code: each platform
// installs its namer when its services are built (platform/thread_names.h). Any
// thread; a thread started before takes the namer in force when it starts.
using ThreadNamer = void (*)(std::string_view name);
void set_thread_namer(ThreadNamer namer);

}  // namespace vorrel
