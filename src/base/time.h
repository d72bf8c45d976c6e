#pragma once
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace vorrel {

// Local wall-clock time in strftime form; "%.3f" stands for a point and three
// digits of milliseconds (so "%H:%M:%S%.3f" gives "13:04:05.123").
std::string format_local_time(std::string_view fmt, std::chrono::system_clock::time_point t);
std::string format_local_time(std::string_view fmt);

// Unix time of the system clock; a clock before 1970 counts as 0.
int64_t unix_now_secs();
int64_t unix_now_ms();

using MonoClock = std::chrono::steady_clock;

}  // namespace vorrel
