/*
 * Turns system clock readings into local-time text and into Unix counts that never go below zero.
 * The formatter splits the time into whole seconds and milliseconds, then walks the pattern,
 * writing "%.3f" itself and leaving the stretches between to strftime.
 */
#include "base/time.h"

#include <fmt/format.h>
#include <ctime>

namespace vorrel {

std::string format_local_time(std::string_view fmt, std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto since = t.time_since_epoch();
  auto secs = duration_cast<seconds>(since);
  auto ms = duration_cast<milliseconds>(since - secs).count();
  // The casts round toward zero, so a time before 1970 can leave a negative rest: 250 ms before it
  // gives 0 s and -250, turned into -1 s and 750.
  if (ms < 0) {
    ms += 1000;
    secs -= seconds(1);
  }
  std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  localtime_r(&tt, &tm);

  std::string out;
  size_t i = 0;
  while (i < fmt.size()) {
    if (fmt.substr(i, 4) == "%.3f") {
      out += fmt::format(".{:03}", ms);
      i += 4;
      continue;
    }
    size_t next = fmt.find("%.3f", i);
    // Copied because strftime needs a terminated string, which a slice of the view is not.
    std::string piece(fmt.substr(i, next == std::string_view::npos ? std::string_view::npos : next - i));
    char buf[256];
    size_t n = piece.empty() ? 0 : std::strftime(buf, sizeof buf, piece.c_str(), &tm);
    out.append(buf, n);
    i = next == std::string_view::npos ? fmt.size() : next;
  }
  return out;
}

std::string format_local_time(std::string_view fmt) { return format_local_time(fmt, std::chrono::system_clock::now()); }

int64_t unix_now_secs() {
  auto s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : s;
}

int64_t unix_now_ms() {
  auto s = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
               .count();
  return s < 0 ? 0 : s;
}

}  // namespace vorrel
