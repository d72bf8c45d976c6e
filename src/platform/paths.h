#pragma once
#include <filesystem>
#include <optional>

namespace vorrel::platform {

// The per-user roaming application-data folder, none when it cannot be had.
std::optional<std::filesystem::path> roaming_app_data_dir();
// The running executable's own path, none when it cannot be had.
std::optional<std::filesystem::path> executable_path();

}  // namespace vorrel::platform
