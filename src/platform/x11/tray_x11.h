#pragma once
// The tray on a Linux desktop: an Ayatana application indicator (a
// StatusNotifierItem on the session bus, with its menu exported over D-Bus) driven by
// GTK on the thread that creates it. GTK is loaded (the GTK module) by create().
#include <memory>

#include "platform/tray.h"

namespace vorrel::platform::x11 {

// Nothing is connected until create().
std::unique_ptr<Tray> make_x11_tray();

}  // namespace vorrel::platform::x11
