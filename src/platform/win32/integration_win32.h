#pragma once
// The program's registration with Windows: the Run value that starts it at sign-in,
// the vorrel:// URL scheme under the user's classes, and the Start Menu shortcut that
// carries its application user model id (the identity its toasts are sent under).
#include <filesystem>
#include <optional>
#include <string>

#include "platform/integration.h"

namespace vorrel::platform::win32 {

inline constexpr const wchar_t* RUN_KEY = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr const wchar_t* URL_SCHEME_KEY = L"Software\\Classes\\vorrel";
inline constexpr const wchar_t* APP_VALUE_NAME = L"Vorrel";
inline constexpr const wchar_t* APP_USER_MODEL_ID = L"Vorrel";

class Win32Integration : public Integration {
 public:
  // Every key is under HKEY_CURRENT_USER, below `key_root` when given (tests keep
  // theirs in a key of their own); the shortcut goes under `app_data` when given,
  // else under the roaming application-data folder.
  Win32Integration() = default;
  Win32Integration(std::wstring key_root, std::filesystem::path app_data)
      : key_root_(std::move(key_root)), app_data_(std::move(app_data)) {}

  Result<void> set_autostart(bool on) override;
  Result<void> set_url_scheme(bool on) override;
  // Gives the process its application user model id and makes the Start Menu
  // shortcut "Vorrel.lnk" when there is none (one that is there stays untouched).
  Result<void> ensure_app_identity() override;

  // Where the keys and the shortcut are (for tests).
  std::wstring key(const std::wstring& sub) const;
  std::optional<std::filesystem::path> shortcut_path() const;

 private:
  std::wstring key_root_;
  std::filesystem::path app_data_;
};

}  // namespace vorrel::platform::win32
