#pragma once
// The desktop backend's whole set of services, built once by the program.
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "platform/platform.h"

namespace vorrel::platform {

// Connects every service of the desktop backend to the display named by DISPLAY.
// `log` gets the failures that services report nowhere else (notifications).
//
// The main window's X id reaches the backend one way: Window::attach() reads it from
// GLFW and hands it to the services that need it (the input backend's window
// rectangle); no service searches for the window by title.
Result<std::unique_ptr<OwnedPlatform>> make_platform(std::function<void(const std::string&)> log);

// Older names, for callers written before the factories were unified.
using DesktopPlatform = OwnedPlatform;
inline Result<std::unique_ptr<OwnedPlatform>> make_desktop_platform(std::function<void(const std::string&)> log) {
  return make_platform(std::move(log));
}

}  // namespace vorrel::platform
