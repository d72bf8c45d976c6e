#include "base/trace.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace vorrel {

namespace {

std::FILE* open_trace() {
  const char* path = std::getenv("VORREL_TRACE_FILE");
  if (!path || !*path) return nullptr;
  std::FILE* f = std::fopen(path, "ae");
  // Unbuffered: each stamp is one append, written as it happens and never mixed with
  // another thread's.
  if (f) std::setvbuf(f, nullptr, _IONBF, 0);
  return f;
}

}  // namespace

void trace_stamp(const char* name, int64_t value) {
  static std::FILE* const out = open_trace();
  if (!out) return;
  const auto us =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch());
  char line[128];
  int n = std::snprintf(line, sizeof line, "%s %lld %lld\n", name, static_cast<long long>(us.count()),
                        static_cast<long long>(value));
  if (n > 0) std::fwrite(line, 1, static_cast<size_t>(n < static_cast<int>(sizeof line) ? n : sizeof line - 1), out);
}

}  // namespace vorrel
