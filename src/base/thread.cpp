#include "base/thread.h"

#include <system_error>
#include <thread>

namespace vorrel {

Result<void> spawn_detached(std::string name, std::function<void()> fn) {
  try {
    std::thread t([f = std::move(fn)]() mutable { f(); });
    t.detach();
    return {};
  } catch (const std::system_error& e) {
    return fail(Error::with_cause("无法启动线程 " + name, e.what()));
  }
}

}  // namespace vorrel
