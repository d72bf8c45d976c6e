/*
 * Finds the per-user data directory from the environment and the running program's path from
 * /proc, with nullopt when neither source gives an answer.
 */
#include <cstdlib>
#include <system_error>

#include "platform/paths.h"

namespace vorrel::platform {

std::optional<std::filesystem::path> roaming_app_data_dir() {
  // An empty or relative value counts as unset, and HOME is tried next.
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x && std::filesystem::path(x).is_absolute())
    return std::filesystem::path(x);
  if (const char* h = std::getenv("HOME"); h && *h) return std::filesystem::path(h) / ".local" / "share";
  return std::nullopt;
}

std::optional<std::filesystem::path> executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}

}  // namespace vorrel::platform
