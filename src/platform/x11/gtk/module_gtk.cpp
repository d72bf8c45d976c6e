// The GTK module's entry.
#include "platform/x11/gtk/gtk_module.h"

namespace vorrel::platform::x11 {

std::unique_ptr<Tray> make_gtk_tray(ToolkitRunner toolkit_start);
std::unique_ptr<Notify> make_gtk_notify(std::string app_name, std::function<void(const std::string&)> on_error);
std::unique_ptr<FileDialog> make_gtk_file_dialog(ToolkitRunner toolkit_start, std::function<uint64_t()> parent);

}  // namespace vorrel::platform::x11

// C linkage keeps the symbol name unmangled, so the loader's lookup of GTK_MODULE_ENTRY finds it;
// default visibility exports it even from a library built with hidden symbols.
extern "C" __attribute__((visibility("default"))) const vorrel::platform::x11::GtkModule* vorrel_gtk_module() {
  // Filled by position, so the order must follow GtkModule's fields.
  static const vorrel::platform::x11::GtkModule module{&vorrel::platform::x11::make_gtk_tray,
                                                       &vorrel::platform::x11::make_gtk_notify,
                                                       &vorrel::platform::x11::make_gtk_file_dialog};
  return &module;
}
