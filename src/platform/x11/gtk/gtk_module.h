#pragma once
// The GTK module: the tray (an Ayatana indicator on GTK 3), notifications (libnotify)
// and the file dialogs, built as a library of their own that the backend loads when
// the tray is created, the first notification is sent or the first dialog opens, so that GTK and the hundred libraries
// it maps are not loaded before the window can start. The module and the program are built together, so these types are
// shared as they are.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/file_dialog.h"
#include "platform/notify.h"
#include "platform/tray.h"

namespace vorrel::platform::x11 {

inline constexpr const char* GTK_MODULE = "vorrel-gtk";
// The module's one entry: `const GtkModule* vorrel_gtk_module()`.
inline constexpr const char* GTK_MODULE_ENTRY = "vorrel_gtk_module";

// Runs its argument while the toolkit may replace the process's X error handlers
// (ToolkitStart held).
using ToolkitRunner = std::function<void(const std::function<void()>&)>;

struct GtkModule {
  std::unique_ptr<Tray> (*make_tray)(ToolkitRunner toolkit_start);
  // `app_name` names the sender; `on_error` gets the text of each failure.
  std::unique_ptr<Notify> (*make_notify)(std::string app_name, std::function<void(const std::string&)> on_error);
  // `parent` gives the X window the dialogs belong to (0: none).
  std::unique_ptr<FileDialog> (*make_file_dialog)(ToolkitRunner toolkit_start, std::function<uint64_t()> parent);
};

}  // namespace vorrel::platform::x11
