#pragma once
#include <functional>
#include <string>
#include <string_view>

namespace vorrel {

// Appends "[HH:MM:SS.mmm] message\n" to debug.log in the data directory. Any
// thread; takes only a lock of its own, held for the write; a line that cannot be
// written is dropped silently. The file is kept open, so lines still go out once
// the process has no file descriptor left to open it.
void debug_log(std::string_view message);

// Where failures go that the user must learn of though nobody reads this log (the
// settings reset, a capture lost): the program shows them on the desktop and in its
// window. Gets a short title and the log line's text; must not block.
using FailureReporter = std::function<void(const std::string& title, const std::string& text)>;
// Any thread; empty: such failures are only logged.
void set_failure_reporter(FailureReporter reporter);
// Logs `text` as debug_log does, then hands it to the reporter. Any thread.
void report_failure(std::string_view title, std::string_view text);

}  // namespace vorrel
