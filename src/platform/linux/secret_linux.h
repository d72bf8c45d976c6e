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
  // A missing key file passes (the first use makes one); one that is not a regular
  // file of 32 bytes (a link, a folder, a wrong length) fails with
  // "密钥文件已损坏: <path>" and what is wrong.
  Result<void> check() override;
  // Only for a damaged key file: renames it (a link itself, not what it points to) to
  // "master.key.broken-<unix seconds>" beside it and makes a new key. A key file that
  // reads fine, or is missing, is left alone and this fails.
  Result<std::string> renew() override;

 private:
  using Key = std::array<uint8_t, 32>;
  Result<Key> master_key();

  std::mutex mutex_;
  std::optional<std::filesystem::path> key_file_;
  std::optional<Key> key_;
};

}  // namespace vorrel::platform
