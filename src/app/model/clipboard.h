#pragma once
// The synthetic paste after an entry was written to the clipboard for pasting.
#include <chrono>
#include <cstdint>
#include <functional>

#include "platform/input.h"

namespace vorrel {

// Lets the program's window disappear and the previous window take the focus again
// before the keys arrive.
inline constexpr uint32_t AUTO_PASTE_DELAY_MS = 180;

using SleepFn = std::function<void(std::chrono::milliseconds)>;

// Thread body, one thread per paste: waits AUTO_PASTE_DELAY_MS (through `sleep`, a
// real sleep unless a test gives its own), then types Ctrl+V, marked with
// SYNTHETIC_INPUT_MARKER, into whatever window has the keyboard focus.
void auto_paste(platform::Input& input, const SleepFn& sleep = {});

}  // namespace vorrel
