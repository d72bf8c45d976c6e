#pragma once
// The test process's resident memory, for tests that bound what work leaves behind.
#include <fstream>
#include <string>

namespace vorrel::test {

// VmRSS of this process in KiB (0 when it cannot be read).
inline long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

}  // namespace vorrel::test
