#pragma once
// Loads the GTK module (gtk/gtk_module.h) once, the first time the tray, a
// notification or a file dialog needs it.
#include "base/error.h"
#include "platform/x11/gtk/gtk_module.h"

namespace vorrel::platform::x11 {

// Any thread. A module that cannot be loaded (a library missing at run time) fails
// every call with the same error, which is also logged once.
Result<const GtkModule*> gtk_module();

// Runs `fn` with ToolkitStart held.
void run_toolkit_start(const std::function<void()>& fn);

}  // namespace vorrel::platform::x11
