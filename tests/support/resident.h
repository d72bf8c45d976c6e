#pragma once
// What a process holds (resident memory, descriptors), for tests that bound what work
// leaves behind.
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace vorrel::test {

// VmRSS in KiB of the process `pid` (0: this one); 0 when it cannot be read.
inline long rss_kib(int pid = 0) {
  std::ifstream in(pid ? "/proc/" + std::to_string(pid) + "/status" : std::string("/proc/self/status"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

// The descriptors the process `pid` (0: this one) has open.
inline size_t open_descriptors(int pid = 0) {
  size_t n = 0;
  std::error_code ec;
  std::filesystem::path dir = pid ? "/proc/" + std::to_string(pid) + "/fd" : std::string("/proc/self/fd");
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

// Lets this process open `n` descriptors (within the hard limit); false when the
// system does not allow that many.
inline bool allow_descriptors(rlim_t n) {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return false;
  if (r.rlim_cur >= n) return true;
  if (r.rlim_max < n) return false;
  r.rlim_cur = n;
  return ::setrlimit(RLIMIT_NOFILE, &r) == 0;
}

}  // namespace vorrel::test
