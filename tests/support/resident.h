#pragma once
// What a process holds (resident memory, descriptors), for tests that bound what work
// leaves behind. On Windows: the working set and the handle count of this process.
#ifdef _WIN32
#include <windows.h>

#include <psapi.h>
#else
#include <sys/resource.h>
#endif

#include <filesystem>
#include <fstream>
#include <string>

namespace vorrel::test {

#ifdef _WIN32
// The working set in KiB of this process (`pid` 0; another one gives 0).
inline long rss_kib(int pid = 0) {
  PROCESS_MEMORY_COUNTERS c{};
  if (pid != 0 || !GetProcessMemoryInfo(GetCurrentProcess(), &c, sizeof c)) return 0;
  return static_cast<long>(c.WorkingSetSize / 1024);
}

// The handles this process (`pid` 0) has open; sockets are handles too.
inline size_t open_descriptors(int pid = 0) {
  DWORD n = 0;
  if (pid != 0 || !GetProcessHandleCount(GetCurrentProcess(), &n)) return 0;
  return n;
}

// Windows sets no per-process limit on handles that a test would need to raise.
inline bool allow_descriptors(size_t) { return true; }
#else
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
#endif

}  // namespace vorrel::test
