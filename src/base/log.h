#pragma once
// The one place for failures that nobody is waiting for: what escapes a thread's
// body, and errors the code drops on purpose where the user is told nothing. The
// program points it at debug.log at start; until then (and in tests that set nothing)
// the lines go to standard error.
#include <functional>
#include <string_view>

#include "base/error.h"

namespace vorrel {

// Any thread; set it before the first thread starts.
void set_error_log(std::function<void(std::string_view)> log);

// Any thread.
void log_error(std::string_view text);

// For a result that is deliberately not acted on: when it failed, logs
// "<what>: <the error's full text>".
template <class T>
void log_if_failed(std::string_view what, const Result<T>& result) {
  if (!result) log_error(std::string(what) + ": " + result.error().full_text());
}

}  // namespace vorrel
