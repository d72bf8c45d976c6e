#pragma once
// Direct looks at the X server for the desktop tests, on a connection of their own.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vorrel::test {

// The window that owns the CLIPBOARD selection now, 0 when none.
uint64_t clipboard_owner();

// Asks the clipboard owner for several targets in one MULTIPLE request: the bytes of
// each (none for one it refused); none at all when the whole request failed.
std::optional<std::vector<std::optional<std::string>>> clipboard_multiple(const std::vector<std::string>& targets);

// The keysym named `name` ("v", "Control_L", "Down"), and the keycode of its key; 0
// when there is none.
unsigned long keysym_of(const std::string& name);
unsigned keycode_of(const std::string& name);

// Presses or releases the key of the keysym `name` through XTest, as another program
// or the keyboard would, and waits until the server has taken it.
void xtest_key(const std::string& name, bool press);

}  // namespace vorrel::test
