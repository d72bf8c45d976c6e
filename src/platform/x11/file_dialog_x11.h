#pragma once
// File dialogs on a Linux desktop: GTK's file chooser, from the GTK module, which the
// first dialog loads. The dialog runs on the tray's thread when the tray exists (the
// caller waits for its answer, which comes back through a future), else on the
// caller's thread; see gtk/gtk_home_gtk.h.
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/file_dialog.h"

namespace vorrel::platform::x11 {

// `parent` gives the X window the dialogs are kept above (0: none); asked at each call.
std::unique_ptr<FileDialog> make_x11_file_dialog(std::function<uint64_t()> parent);

}  // namespace vorrel::platform::x11
