#include "base/thread.h"

#include <cstdio>
#include <exception>
#include <mutex>
#include <system_error>

namespace vorrel {

namespace {

std::mutex log_mu;
std::function<void(std::string_view)>& failure_log() {
  static std::function<void(std::string_view)> log;
  return log;
}

void report(const std::string& text) {
  std::function<void(std::string_view)> log;
  {
    std::lock_guard lk(log_mu);
    log = failure_log();
  }
  if (log) {
    log(text);
  } else {
    std::fprintf(stderr, "Vorrel: %s\n", text.c_str());
  }
}

// The body as every thread runs it: named, with nothing escaping.
std::function<void()> guarded(std::string name, std::function<void()> fn) {
  return [name = std::move(name), fn = std::move(fn)]() mutable {
    set_current_thread_name(name);
    try {
      fn();
    } catch (const std::exception& e) {
      report("线程 " + name + " 因异常结束: " + e.what());
    } catch (...) {
      report("线程 " + name + " 因未知异常结束");
    }
  };
}

Result<std::thread> start(std::string name, std::function<void()> fn) {
  try {
    return std::thread(guarded(name, std::move(fn)));
  } catch (const std::system_error& e) {
    return fail(Error::with_cause("无法启动线程 " + name, e.what()));
  }
}

}  // namespace

void set_thread_failure_log(std::function<void(std::string_view)> log) {
  std::lock_guard lk(log_mu);
  failure_log() = std::move(log);
}

Result<Thread> spawn_thread(std::string name, std::function<void()> fn) {
  auto t = start(std::move(name), std::move(fn));
  if (!t) return fail(t.error());
  return Thread(std::move(*t));
}

Result<void> spawn_detached(std::string name, std::function<void()> fn) {
  auto t = start(std::move(name), std::move(fn));
  if (!t) return fail(t.error());
  t->detach();
  return {};
}

}  // namespace vorrel
