#pragma once
// Where GTK runs inside the module. GTK is used from one thread at a time: the
// tray's owner once the tray exists (it iterates GTK's default context in wait());
// before that, or without a tray, a file dialog runs GTK on its caller's thread for
// as long as it is open, and a tray being created waits for it.
#include <condition_variable>
#include <mutex>

#include "platform/x11/gtk/gtk_module.h"

namespace vorrel::platform::x11 {

struct GtkHome {
  std::mutex mu;
  std::condition_variable cv;
  bool tray_loop = false;    // a tray exists and its owner runs the loop
  bool dialog_loop = false;  // a dialog runs the loop on its caller's thread
};

GtkHome& gtk_home();

// gtk_init_check once per process, with the backend's X error handlers back in force
// afterwards; false when GTK cannot start (no display). The thread that runs the loop
// calls it.
bool start_gtk(const ToolkitRunner& toolkit_start);

}  // namespace vorrel::platform::x11
