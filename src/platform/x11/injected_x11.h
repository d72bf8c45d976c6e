#pragma once
// The program's own synthetic key events on their way back from the X server. X
// events carry no mark of their sender, so the injector notes each key event before
// sending it and the keyboard hook takes each note once, when an event from the XTest
// device with that key and direction comes back. Internal to the backend.
#include <chrono>

namespace vorrel::platform::x11 {

// Any thread.
void note_injected_key(unsigned keycode, bool press);
// True (and the note is used up) when the oldest note for this key and direction is
// still waiting. Any thread.
bool take_injected_key(unsigned keycode, bool press);
// Forgets every note; for tests.
void clear_injected_keys();

}  // namespace vorrel::platform::x11
