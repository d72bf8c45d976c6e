/*
 * Hands each error line to one replaceable callback, or to standard error while none is set; a
 * mutex guards the callback's storage.
 */
#include "base/log.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace vorrel {

namespace {

std::mutex log_mu;
std::function<void(std::string_view)>& error_log() {
  static std::function<void(std::string_view)> log;
  return log;
}

}  // namespace

void set_error_log(std::function<void(std::string_view)> log) {
  std::lock_guard lk(log_mu);
  error_log() = std::move(log);
}

void log_error(std::string_view text) {
  // Copied out so the call runs unlocked; a callback that logs again would otherwise lock log_mu
  // twice.
  std::function<void(std::string_view)> log;
  {
    std::lock_guard lk(log_mu);
    log = error_log();
  }
  if (log) {
    log(text);
  } else {
    std::fprintf(stderr, "Vorrel: %.*s\n", static_cast<int>(text.size()), text.data());
  }
}

}  // namespace vorrel
