#pragma once
// The synthetic paste after an entry was written to the clipboard for pasting.
#include <cstdint>

#include "platform/input.h"

namespace vorrel {

// Lets the program's window disappear and the previous window take the focus again
// before the keys arrive.
inline constexpr uint32_t AUTO_PASTE_DELAY_MS = 180;

// Thread body, one thread per paste: waits AUTO_PASTE_DELAY_MS, then types Ctrl+V,
// marked with SYNTHETIC_INPUT_MARKER, into whatever window has the keyboard focus.
void auto_paste(platform::Input& input);

}  // namespace vorrel
