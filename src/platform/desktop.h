#pragma once
// The desktop backend's whole set of services, built once by the program.
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "platform/platform.h"

namespace vorrel::platform {

// Owns the backends that `services` points at.
struct DesktopPlatform {
  Platform services;
  std::shared_ptr<void> owned;
};

// Connects every service of the desktop backend to the display named by DISPLAY.
// `log` gets the failures that services report nowhere else (notifications).
Result<std::unique_ptr<DesktopPlatform>> make_desktop_platform(std::function<void(const std::string&)> log);

}  // namespace vorrel::platform
