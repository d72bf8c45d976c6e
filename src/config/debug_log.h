#pragma once
#include <string_view>

namespace vorrel {

// Appends "[HH:MM:SS.mmm] message\n" to debug.log in the data directory. Any
// thread; takes no lock; a line that cannot be written is dropped silently.
void debug_log(std::string_view message);

}  // namespace vorrel
