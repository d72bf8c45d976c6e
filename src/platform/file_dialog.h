#pragma once
// Native open and save file dialogs.
#include <filesystem>
#include <optional>
#include <string>

namespace vorrel::platform {

struct FileDialog {
  virtual ~FileDialog() = default;
  // None when cancelled.
  virtual std::optional<std::filesystem::path> open_file(const std::string& title, const std::string& filter_name,
                                                         const std::string& pattern) = 0;
  virtual std::optional<std::filesystem::path> save_file(const std::string& title, const std::string& default_name) = 0;
};

}  // namespace vorrel::platform
