#pragma once
// Start-up steps of the program that the settings save repeats.
#include <string_view>

#include "base/error.h"
#include "clip/image.h"
#include "platform/integration.h"

namespace vorrel {

// Makes the desktop's autostart entry agree with the `autostart` setting.
Result<void> sync_autostart(platform::Integration& integration, bool on);
// Makes the vorrel:// handler agree with the `web_install` setting.
Result<void> sync_url_scheme(platform::Integration& integration, bool on);

// A built-in PNG icon as RGBA; "图标解码失败" when the bytes do not decode (start-up
// treats that as fatal).
Result<RgbaImage> load_icon(std::string_view png);
// The window icon's bytes.
std::string_view window_icon_png();

}  // namespace vorrel
