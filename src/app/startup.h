#pragma once
// Start-up steps of the program that the settings save repeats.
#include "base/error.h"
#include "platform/integration.h"

namespace vorrel {

// Makes the desktop's autostart entry agree with the `autostart` setting.
Result<void> sync_autostart(platform::Integration& integration, bool on);
// Makes the vorrel:// handler agree with the `web_install` setting.
Result<void> sync_url_scheme(platform::Integration& integration, bool on);

}  // namespace vorrel
