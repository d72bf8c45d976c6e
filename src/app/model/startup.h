#pragma once
// Start-up steps of the program that the settings save repeats.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "clip/image.h"
#include "config/config.h"
#include "platform/integration.h"
#include "platform/secret.h"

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

// The title of the notification that tells a damaged master key at start.
inline constexpr const char* KEY_BROKEN_TITLE = "Vorrel 密钥文件损坏";

// The stored files at start, once this instance holds the single-instance lock and
// before anything is saved: what interrupted saves left in the data directory `dir`
// goes (each logged), and a damaged protection key is reported (report_failure: the
// notification, and the window's toast once it runs) with the way out. Gives the
// key's problem, none when it is usable.
std::optional<std::string> check_stored_files(platform::Secret& secret, const std::filesystem::path& dir);

// On the user's choice only: the damaged key is put aside and a new one made; the API
// keys stored under the old one are dropped from both copies of the settings, which
// are then saved. Gives the toast: where the old key was kept and how many API keys
// must be typed again.
Result<std::string> renew_protection_key(platform::Secret& secret, Config& saved, Config& working);

}  // namespace vorrel
