#include "config/debug_log.h"

#include <cstdio>
#include <string>

#include "base/time.h"
#include "config/paths.h"

namespace vorrel {

void debug_log(std::string_view message) {
  auto path = data_dir() / "debug.log";
  std::FILE* f = std::fopen(path.c_str(), "ab");
  if (!f) return;
  std::string line = "[" + format_local_time("%H:%M:%S%.3f") + "] ";
  line += message;
  line += '\n';
  // Unbuffered, so the whole line goes out in one append and concurrent callers'
  // lines do not interleave.
  std::setvbuf(f, nullptr, _IONBF, 0);
  std::fwrite(line.data(), 1, line.size(), f);
  std::fclose(f);
}

}  // namespace vorrel
