#pragma once
// Key protection for the current user on Linux: AES-256-GCM under a random per-user
// master key kept outside the data directory, so a copied data directory cannot be
// unprotected by another user or on another machine.
#include <array>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>

#include "platform/secret.h"

namespace vorrel::platform {

// $XDG_CONFIG_HOME/vorrel/master.key when that variable holds an absolute path, else
// ~/.config/vorrel/master.key; none without either.
std::optional<std::filesystem::path> default_master_key_path();

class LinuxSecret : public Secret {
 public:
  // The master key file is located on first use (see default_master_key_path).
  LinuxSecret() = default;
  explicit LinuxSecret(std::filesystem::path key_file) : key_file_(std::move(key_file)) {}

  // Any thread; the master key is read (or created, 0600 in a 0700 folder) once.
  Result<std::string> protect(std::string_view plain) override;
  Result<std::string> unprotect(std::string_view sealed) override;

 private:
  using Key = std::array<uint8_t, 32>;
  Result<Key> master_key();

  std::mutex mutex_;
  std::optional<std::filesystem::path> key_file_;
  std::optional<Key> key_;
};

}  // namespace vorrel::platform
