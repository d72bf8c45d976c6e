#include "base/thread.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <list>
#include <system_error>

#include "base/log.h"

namespace vorrel {

void fatal(std::string_view what) {
  std::fprintf(stderr, "Vorrel: %.*s\n", static_cast<int>(what.size()), what.data());
  log_error(what);
  std::exit(1);
}

void Thread::join() {
  if (!t_.joinable()) return;
  if (t_.get_id() == std::this_thread::get_id()) fatal("线程不能等待自己结束");
  t_.join();
}

namespace {

std::atomic<ThreadNamer> installed_namer{nullptr};

// The token of the set that owns this thread, or of the innermost ThreadStopAlso on it;
// none on other threads. A plain pointer to a token that lives where it was made: a
// thread-local object with a destructor may be destroyed after its storage is already
// freed at the thread's end (mingw-w64's emulated thread-local storage frees it first),
// which reads and writes freed memory.
thread_local const std::stop_token* current_stop = nullptr;

// Runs a body with nothing escaping it.
template <class F>
void run_caught(const std::string& name, F&& body) {
  try {
    body();
  } catch (const std::exception& e) {
    log_error("线程 " + name + " 因异常结束: " + e.what());
  } catch (...) {
    log_error("线程 " + name + " 因未知异常结束");
  }
}

Result<std::thread> start(const std::string& name, ThreadBody fn) {
  try {
    return std::thread(std::move(fn));
  } catch (const std::system_error& e) {
    return fail(Error::with_cause("无法启动线程 " + name, e.what()));
  }
}

}  // namespace

void set_thread_namer(ThreadNamer namer) { installed_namer.store(namer); }

void set_current_thread_name(std::string_view name) {
  if (ThreadNamer namer = installed_namer.load()) namer(name);
}

Result<Thread> spawn_thread(std::string name, ThreadBody fn) {
  auto t = start(name, [name, fn = std::move(fn)]() mutable {
    set_current_thread_name(name);
    run_caught(name, fn);
  });
  if (!t) return fail(t.error());
  return Thread(std::move(*t));
}

// Shared with every thread of the set, so that a thread left running at the stop can
// still mark its end after the set has gone.
struct WorkThreads::State {
  struct Entry {
    uint64_t id = 0;
    std::string name;
    std::thread thread;
    bool done = false;
  };
  mutable std::mutex mu;
  std::condition_variable cv;
  std::stop_source stop;
  bool stopped = false;
  uint64_t last_id = 0;
  std::list<Entry> entries;

  // The entries whose body has ended, taken out to be joined outside the lock.
  std::list<Entry> take_done_locked() {
    std::list<Entry> done;
    for (auto it = entries.begin(); it != entries.end();) {
      auto next = std::next(it);
      if (it->done) done.splice(done.end(), entries, it);
      it = next;
    }
    return done;
  }
  static void join_all(std::list<Entry>& ended) {
    for (auto& e : ended) {
      if (e.thread.joinable()) e.thread.join();
    }
  }
  void mark_done(uint64_t id) {
    {
      std::lock_guard lk(mu);
      auto it = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.id == id; });
      if (it != entries.end()) it->done = true;
    }
    cv.notify_all();
  }
};

WorkThreads::WorkThreads() : state_(std::make_shared<State>()) {}

WorkThreads::~WorkThreads() { stop_and_join(QUIT_JOIN_BOUND); }

Result<void> WorkThreads::spawn(std::string name, WorkBody fn) {
  std::list<State::Entry> finished;
  uint64_t id;
  std::stop_token token;
  {
    std::lock_guard lk(state_->mu);
    if (state_->stopped) return fail(Error::with_cause("无法启动线程 " + name, "程序正在退出"));
    finished = state_->take_done_locked();
    id = ++state_->last_id;
    token = state_->stop.get_token();
    state_->entries.push_back(State::Entry{id, name, {}, false});
  }
  State::join_all(finished);
  auto t = start(name, [name, state = state_, id, token, fn = std::move(fn)]() mutable {
    set_current_thread_name(name);
    current_stop = &token;
    run_caught(name, [&] { fn(token); });
    // What the body owns (a child process, a channel end) goes before the set hears
    // of its end, so that a join after that waits for nothing.
    fn = nullptr;
    current_stop = nullptr;
    state->mark_done(id);
  });
  std::lock_guard lk(state_->mu);
  auto it = std::find_if(state_->entries.begin(), state_->entries.end(), [&](const auto& e) { return e.id == id; });
  if (!t) {
    state_->entries.erase(it);
    return fail(t.error());
  }
  // The entry is still there: only stop_and_join takes out an entry not yet done, and
  // it detaches that thread; a thread that ended quickly is joined by whoever sees it.
  if (it != state_->entries.end()) {
    it->thread = std::move(*t);
  } else {
    t->detach();
  }
  return {};
}

Result<void> WorkThreads::spawn(std::string name, ThreadBody fn) {
  return spawn(std::move(name), [fn = std::move(fn)](std::stop_token) mutable { fn(); });
}

std::vector<std::string> WorkThreads::stop_and_join(std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  {
    std::lock_guard lk(state_->mu);
    state_->stopped = true;
  }
  // Outside the lock: the callbacks end the bodies' waits, and an ending body locks it.
  state_->stop.request_stop();
  std::list<State::Entry> done, left;
  {
    std::unique_lock lk(state_->mu);
    state_->cv.wait_until(lk, deadline, [&] {
      return std::all_of(state_->entries.begin(), state_->entries.end(), [](const auto& e) { return e.done; });
    });
    done = state_->take_done_locked();
    left.swap(state_->entries);
  }
  State::join_all(done);
  std::vector<std::string> names;
  for (auto& e : left) {
    log_error("线程 " + e.name + " 在退出时未结束");
    names.push_back(e.name);
    // An entry whose thread is still being started has none yet; spawn detaches it.
    if (e.thread.joinable()) e.thread.detach();
  }
  return names;
}

size_t WorkThreads::running() const {
  std::lock_guard lk(state_->mu);
  return static_cast<size_t>(
      std::count_if(state_->entries.begin(), state_->entries.end(), [](const auto& e) { return !e.done; }));
}

WorkThreads& work_threads() {
  static WorkThreads program;
  return program;
}

Result<void> spawn_worker(std::string name, WorkBody fn) {
  return work_threads().spawn(std::move(name), std::move(fn));
}

Result<void> spawn_worker(std::string name, ThreadBody fn) {
  return work_threads().spawn(std::move(name), std::move(fn));
}

std::stop_token this_thread_stop_token() { return current_stop ? *current_stop : std::stop_token(); }

ThreadStopAlso::ThreadStopAlso(const std::stop_token& also)
    : before_(this_thread_stop_token()),
      from_thread_(before_, Forward{both_}),
      from_also_(also, Forward{both_}),
      mine_(both_.get_token()),
      outer_(current_stop) {
  current_stop = &mine_;
}

ThreadStopAlso::~ThreadStopAlso() { current_stop = outer_; }

bool sleep_unless_stopped(std::chrono::nanoseconds d, const std::stop_token& stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  cv.wait_for(lk, stop, d, [] { return false; });
  return !stop.stop_requested();
}

void CancelFlag::set() {
  std::stop_source s;
  {
    std::lock_guard lk(mu_);
    s = source_;
  }
  // Outside the lock: the token's callbacks may look at the flag.
  s.request_stop();
}

void CancelFlag::clear() {
  std::lock_guard lk(mu_);
  if (source_.stop_requested()) source_ = std::stop_source();
}

bool CancelFlag::is_set() const {
  std::lock_guard lk(mu_);
  return source_.stop_requested();
}

std::stop_token CancelFlag::token() const {
  std::lock_guard lk(mu_);
  return source_.get_token();
}

}  // namespace vorrel
