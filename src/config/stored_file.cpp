#include "config/stored_file.h"

#include <mutex>
#include <set>
#include <system_error>

#include "base/fs.h"

namespace vorrel {

namespace {

std::mutex g_mutex;
std::set<std::filesystem::path>& unusable_paths() {
  static std::set<std::filesystem::path> paths;
  return paths;
}

}  // namespace

Result<std::optional<std::string>> stored_file_read(const std::filesystem::path& path) {
  std::error_code ec;
  auto st = std::filesystem::symlink_status(path, ec);
  if (ec || !std::filesystem::exists(st)) return std::optional<std::string>{};
  auto bytes = read_file(path);
  if (!bytes) {
    stored_file_mark_unusable(path);
    return fail(bytes.error());
  }
  return std::optional<std::string>(std::move(*bytes));
}

void stored_file_mark_unusable(const std::filesystem::path& path) {
  std::lock_guard lock(g_mutex);
  unusable_paths().insert(path);
}

void stored_file_mark_usable(const std::filesystem::path& path) {
  std::lock_guard lock(g_mutex);
  unusable_paths().erase(path);
}

Result<void> stored_file_write(const std::filesystem::path& path, std::string_view text) {
  bool keep = false;
  {
    std::lock_guard lock(g_mutex);
    keep = unusable_paths().contains(path);
  }
  if (keep) {
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
      auto kept = keep_aside(path);
      if (!kept) return fail(kept.error());
    }
    stored_file_mark_usable(path);
  }
  return write_file_atomic(path, text);
}

}  // namespace vorrel
