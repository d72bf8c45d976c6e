#pragma once
// Moving the borderless window by hand, from the title bars of the history view and the
// quick popup. UI thread only.
#include <optional>

#include "platform/window.h"

namespace vorrel {

struct AppState;

// The window drag shared with the quick popup: starts from where the button went down
// (the window's rectangle then, `at_press`, when it has moved since; else now) and the
// window's corner now; each frame after moves the window with the pointer while the
// left button is down.
void begin_window_drag(AppState& app, std::optional<platform::Rect> at_press = std::nullopt);
void continue_window_drag(AppState& app);

}  // namespace vorrel
