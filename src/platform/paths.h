#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorrel::platform {

// The per-user roaming application-data folder, none when it cannot be had.
std::optional<std::filesystem::path> roaming_app_data_dir();
// The running executable's own path, none when it cannot be had.
std::optional<std::filesystem::path> executable_path();
// The user's home (profile) folder, none when it cannot be had.
std::optional<std::filesystem::path> home_dir();

// An environment variable's value as UTF-8; none when it is unset or empty.
std::optional<std::string> env_text(const std::string& name);
// The same as a path.
std::optional<std::filesystem::path> env_path(const std::string& name);

// Every executable file called `name` on the program search path, in search order.
std::vector<std::filesystem::path> search_path_programs(const std::string& name);
// The same search along `path_value`, a list in the form of PATH.
std::vector<std::filesystem::path> search_programs_on(const std::string& name, std::string_view path_value);
// Where npm puts the commands of globally installed packages: the user prefix
// first (configured or the usual per-user one), then the system-wide ones. The
// files need not exist.
std::vector<std::filesystem::path> npm_program_paths(const std::string& name);

}  // namespace vorrel::platform
