#include "platform/x11/gtk/gtk_home_gtk.h"

#include <gtk/gtk.h>

#include <cstdlib>

namespace vorrel::platform::x11 {

GtkHome& gtk_home() {
  static GtkHome home;
  return home;
}

bool start_gtk(const ToolkitRunner& toolkit_start) {
  // GTK puts in X error handlers of its own; the backend's (errors recorded, never
  // fatal) are back in force when the start ends.
  bool ok = false;
  // GDK's start looks for GL to pick the visuals of GL windows, which loads the GL
  // driver (on machines without a GPU Mesa's software one with LLVM: over 50 MB and
  // about a tenth of a second) for a toolkit that never draws with GL. Unless the user
  // chose otherwise it is told not to, for its start only: programs started from here
  // later do not inherit that.
  const bool gl_probe_off = std::getenv("GDK_GL") == nullptr;
  if (gl_probe_off) setenv("GDK_GL", "disable", 0);
  toolkit_start([&] { ok = gtk_init_check(nullptr, nullptr); });
  if (gl_probe_off) unsetenv("GDK_GL");
  return ok;
}

}  // namespace vorrel::platform::x11
