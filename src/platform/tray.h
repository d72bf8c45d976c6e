#pragma once
// The tray icon with its popup menu.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace vorrel::platform {

struct TrayMenuItem {
  std::string id;  // empty: a separator
  std::string text;
};

struct TrayIcon {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;
};

struct Tray {
  virtual ~Tray() = default;
  // Creates the icon and menu and runs the tray's loop on the calling thread;
  // `on_menu` gets the id of each chosen item.
  virtual Result<void> run(const TrayIcon& icon, const std::string& tooltip, const std::vector<TrayMenuItem>& menu,
                           const std::function<void(const std::string& id)>& on_menu) = 0;
  // Any thread.
  virtual void set_icon(const TrayIcon& icon) = 0;
  virtual void set_menu_text(const std::string& id, const std::string& text) = 0;
  virtual void set_tooltip(const std::string& tooltip) = 0;
};

}  // namespace vorrel::platform
