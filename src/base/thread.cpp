#include "base/thread.h"

#include <exception>
#include <system_error>

#include "base/log.h"

namespace vorrel {

namespace {

// The body as every thread runs it: named, with nothing escaping.
auto guarded(std::string name, ThreadBody fn) {
  return [name = std::move(name), fn = std::move(fn)]() mutable {
    set_current_thread_name(name);
    try {
      fn();
    } catch (const std::exception& e) {
      log_error("线程 " + name + " 因异常结束: " + e.what());
    } catch (...) {
      log_error("线程 " + name + " 因未知异常结束");
    }
  };
}

Result<std::thread> start(std::string name, ThreadBody fn) {
  try {
    return std::thread(guarded(name, std::move(fn)));
  } catch (const std::system_error& e) {
    return fail(Error::with_cause("无法启动线程 " + name, e.what()));
  }
}

}  // namespace

Result<Thread> spawn_thread(std::string name, ThreadBody fn) {
  auto t = start(std::move(name), std::move(fn));
  if (!t) return fail(t.error());
  return Thread(std::move(*t));
}

Result<void> spawn_detached(std::string name, ThreadBody fn) {
  auto t = start(std::move(name), std::move(fn));
  if (!t) return fail(t.error());
  t->detach();
  return {};
}

}  // namespace vorrel
