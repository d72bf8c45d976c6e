#pragma once
// The program's place on a freedesktop desktop: an XDG autostart entry, a desktop
// entry that names the program (notifications refer to it), and a handler entry for
// vorrel:// links made the default in mimeapps.list.
#include <filesystem>
#include <string>

#include "platform/integration.h"

namespace vorrel::platform {

class LinuxIntegration : public Integration {
 public:
  // `executable`: the program's absolute path as the entries start it.
  explicit LinuxIntegration(std::filesystem::path executable) : exe_(std::move(executable)) {}
  Result<void> set_autostart(bool on) override;
  Result<void> set_url_scheme(bool on) override;
  Result<void> ensure_app_identity() override;

 private:
  std::filesystem::path exe_;
};

inline constexpr const char* URL_HANDLER_ENTRY = "vorrel-url-handler.desktop";
inline constexpr const char* URL_SCHEME_MIME = "x-scheme-handler/vorrel";

// $XDG_CONFIG_HOME (absolute), else ~/.config; $XDG_DATA_HOME, else ~/.local/share.
std::filesystem::path config_home();
std::filesystem::path data_home();

// A path as one quoted argument of a desktop entry's Exec key.
std::string exec_quote(const std::string& path);

// mimeapps.list with `mime` made to open `entry` (or, with `entry` empty, with every
// default of `mime` removed); the other lines stay as they are.
std::string with_default_handler(const std::string& mimeapps, const std::string& mime, const std::string& entry);

}  // namespace vorrel::platform
