#pragma once
// The tray icon with its popup menu. The thread that creates the tray owns it: it
// pumps the tray's events and makes every change, so the toolkit behind the tray
// never runs on two threads.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace vorrel::platform {

struct TrayMenuItem {
  std::string id;  // empty: a separator
  std::string text;
  bool operator==(const TrayMenuItem&) const = default;
};

// Straight RGBA, 4 bytes per pixel, rows top to bottom.
struct TrayIcon {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;
  bool operator==(const TrayIcon&) const = default;
};

struct Tray {
  virtual ~Tray() = default;
  // Shows the icon with its menu; `on_menu` is called from pump() or wait() with the id
  // of each chosen item.
  virtual Result<void> create(const TrayIcon& icon, const std::string& tooltip, const std::vector<TrayMenuItem>& menu,
                              std::function<void(const std::string& id)> on_menu) = 0;
  // Handles every event waiting for the tray without blocking.
  virtual void pump() = 0;
  // Handles the tray's events; when none is waiting, blocks until one arrives, wake()
  // is called or `timeout` has passed (none: no limit).
  virtual void wait(std::optional<std::chrono::milliseconds> timeout) = 0;
  // Ends the owner's wait() now, or the next one at once if none is under way. From
  // any thread.
  virtual void wake() = 0;
  virtual Result<void> set_icon(const TrayIcon& icon) = 0;
  virtual Result<void> set_menu_text(const std::string& id, const std::string& text) = 0;
};

}  // namespace vorrel::platform
