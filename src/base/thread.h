#pragma once
#include <functional>
#include <string>

#include "base/error.h"

namespace vorrel {

// Starts `fn` on a detached thread. The name is for diagnostics only. A thread that
// cannot be started is an error; callers at start-up treat it as fatal.
Result<void> spawn_detached(std::string name, std::function<void()> fn);

}  // namespace vorrel
