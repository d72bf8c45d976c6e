#pragma once
// Latency stamps for the desktop benchmarks: with VORREL_TRACE_FILE naming a file,
// each stamp appends one line "<name> <steady clock in microseconds> <value>", so a
// benchmark can tell its own clock's moments (the same steady clock) from the hops a
// key takes through the program. Without it a stamp costs a load and a branch.
#include <cstdint>

namespace vorrel {

// Any thread. `name` is a short word without spaces; `value` what the hop knows
// (an X server time, say), 0 when nothing.
void trace_stamp(const char* name, int64_t value = 0);

}  // namespace vorrel
