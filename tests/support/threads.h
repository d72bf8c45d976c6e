#pragma once
// The test process's threads, for tests that check that work leaves none behind.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <thread>

namespace vorrel::test {

inline size_t thread_count() {
  std::error_code ec;
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// Whether the process is back to `n` threads within a second: a thread leaves the
// task list a moment after its join returned.
inline bool threads_back_to(size_t n) {
  for (int i = 0; i < 1000 && thread_count() != n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return thread_count() == n;
}

}  // namespace vorrel::test
