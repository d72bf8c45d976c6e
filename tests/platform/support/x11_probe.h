#pragma once
// Direct looks at the X server for the desktop tests, on a connection of their own.
#include <cstdint>

namespace vorrel::test {

// The window that owns the CLIPBOARD selection now, 0 when none.
uint64_t clipboard_owner();

}  // namespace vorrel::test
