/*
 * Reads and replaces whole files without losing one that could not be used. Two records kept for
 * the whole process, both keyed by path and guarded by one mutex, carry the knowledge from load to
 * save: the paths marked unusable, and the size and time of the file last read or written. A save
 * consults them to decide whether the old file is moved aside first, then writes and notes the new
 * stamp. Paths are compared as given, so callers must use one spelling per file. The removal of
 * leftover temporaries stands apart and touches neither record.
 */
#include "config/stored_file.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <system_error>

#include "base/fs.h"

namespace vorrel {

namespace {

// What tells the file this program last read or wrote from one put there since.
struct FileStamp {
  std::uintmax_t size = 0;
  std::filesystem::file_time_type written{};
  bool operator==(const FileStamp&) const = default;
};

// Guards both containers below and is not recursive: stored_file_mark_unusable and
// stored_file_mark_usable take it themselves and must be called without it.
std::mutex g_mutex;
std::set<std::filesystem::path>& unusable_paths() {
  static std::set<std::filesystem::path> paths;
  return paths;
}
std::map<std::filesystem::path, FileStamp>& known_stamps() {
  static std::map<std::filesystem::path, FileStamp> stamps;
  return stamps;
}

// Looks at the entry itself, not at what a link points to: links, folders and absent paths give
// false.
bool is_regular(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec));
}

std::optional<FileStamp> stamp_of(const std::filesystem::path& path) {
  std::error_code ec;
  FileStamp s{std::filesystem::file_size(path, ec), {}};
  if (ec) return std::nullopt;
  s.written = std::filesystem::last_write_time(path, ec);
  if (ec) return std::nullopt;
  return s;
}

// Without a new stamp the old one is erased, so that it cannot vouch for a file it does not
// describe; the next save then checks the content.
void remember_stamp(const std::filesystem::path& path) {
  auto s = stamp_of(path);
  std::lock_guard lock(g_mutex);
  if (s)
    known_stamps()[path] = *s;
  else
    known_stamps().erase(path);
}

// A regular file at `path` that is not the one last read or written here, and that
// cannot be read or that `usable` refuses.
bool spoilt_since(const std::filesystem::path& path, const StoredFileCheck& usable) {
  if (!is_regular(path)) return false;
  auto now = stamp_of(path);
  {
    std::lock_guard lock(g_mutex);
    auto known = known_stamps().find(path);
    // Size and time both unchanged spare the read. A file known with 120 bytes and now found with
    // 0 is read and checked.
    if (now && known != known_stamps().end() && known->second == *now) return false;
  }
  // Done after the lock is released: `usable` is the caller's code, and one that called back into
  // these functions would deadlock.
  auto bytes = read_file(path);
  return !bytes || !usable(*bytes);
}

}  // namespace

Result<std::optional<std::string>> stored_file_read(const std::filesystem::path& path) {
  std::error_code ec;
  auto st = std::filesystem::symlink_status(path, ec);
  if (ec || !std::filesystem::exists(st)) return std::optional<std::string>{};
  // Taken before the bytes: if the file is replaced in between, the older stamp no longer matches
  // and the next save checks the file. The other order could pair the new stamp with the old
  // bytes.
  auto stamp = stamp_of(path);
  auto bytes = read_file(path);
  if (!bytes) {
    stored_file_mark_unusable(path);
    return fail(bytes.error());
  }
  std::lock_guard lock(g_mutex);
  if (stamp) known_stamps()[path] = *stamp;
  // An unusable mark stays, since only the caller learns by parsing whether the bytes are good.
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

// For "config.json.tmp-12-34" and the target "config.json" the rest is "12-34", split at its first
// dash into two runs of digits. A rest of "1-2-3" fails, because "2-3" is not all digits.
bool is_save_temporary_of(std::string_view name, std::string_view target) {
  constexpr std::string_view mark = ".tmp-";
  if (target.empty() || !name.starts_with(target) || name.substr(target.size(), mark.size()) != mark) return false;
  std::string_view rest = name.substr(target.size() + mark.size());
  size_t dash = rest.find('-');
  auto digits = [](std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  return dash != std::string_view::npos && digits(rest.substr(0, dash)) && digits(rest.substr(dash + 1));
}

namespace {

// The file a leftover in `folder` was written for, by that folder's naming.
using TargetOf = bool (*)(std::string_view name);

// A new file saved directly in the data directory must be added here, or its leftovers stay.
bool data_file_temporary(std::string_view name) {
  for (std::string_view target :
       {"config.json", "sessions.json", "api_sessions.json", "opencode-vorrel.json", "claude-vorrel.json"})
    if (is_save_temporary_of(name, target)) return true;
  return false;
}

// The target is "<stem><ext>" with `stem_ok` true for its stem.
bool temporary_with_ext(std::string_view name, std::string_view ext, bool (*stem_ok)(std::string_view)) {
  // Tries each place where the mark occurs, as a stem may contain it too: in
  // "a.png.tmp-x.png.tmp-1-2" the first hit fails on "x.png.tmp", the second gives the target
  // "a.png.tmp-x.png".
  size_t at = name.find(std::string(ext) + ".tmp-");
  while (at != std::string_view::npos) {
    std::string_view target = name.substr(0, at + ext.size());
    if (stem_ok(name.substr(0, at)) && is_save_temporary_of(name, target)) return true;
    at = name.find(std::string(ext) + ".tmp-", at + 1);
  }
  return false;
}

bool transcript_temporary(std::string_view name) {
  return temporary_with_ext(name, ".json", [](std::string_view stem) {
    return !stem.empty() && std::all_of(stem.begin(), stem.end(), [](char c) { return c >= '0' && c <= '9'; });
  });
}

bool picture_temporary(std::string_view name) {
  return temporary_with_ext(name, ".png", [](std::string_view stem) { return !stem.empty(); });
}

}  // namespace

std::vector<std::filesystem::path> remove_save_leftovers(const std::filesystem::path& dir) {
  // The walk does not enter subfolders, so "thumbs" needs its own row.
  const std::pair<std::filesystem::path, TargetOf> folders[] = {
      {dir, data_file_temporary},
      {dir / "transcripts", transcript_temporary},
      {dir / "images", picture_temporary},
      {dir / "images" / "thumbs", picture_temporary},
  };
  std::vector<std::filesystem::path> removed;
  for (const auto& [folder, is_leftover] : folders) {
    std::error_code ec;
    // A folder that is absent or cannot be listed sets `ec` and is skipped; the remaining folders
    // are still visited.
    for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
      const auto& path = it->path();
      if (!is_leftover(path.filename().string()) || !is_regular(path)) continue;
      // Separate from `ec`, so that a file that cannot be removed does not end the walk.
      std::error_code gone;
      if (std::filesystem::remove(path, gone)) removed.push_back(path);
    }
  }
  return removed;
}

Result<void> stored_file_write(const std::filesystem::path& path, std::string_view text,
                               const StoredFileCheck& usable) {
  bool keep = false;
  {
    std::lock_guard lock(g_mutex);
    keep = unusable_paths().contains(path);
  }
  if (!keep && usable) keep = spoilt_since(path, usable);
  if (keep) {
    std::error_code ec;
    // The unusable file may have gone since its load; then there is nothing to keep and only the
    // mark is cleared.
    if (std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
      auto kept = keep_aside(path);
      // The mark is still set here, so the next save tries again to keep the file.
      if (!kept) return fail(kept.error());
    }
    stored_file_mark_usable(path);
  }
  auto written = write_file_atomic(path, text);
  // Makes the next save recognise this file as the program's own and skip the check.
  if (written) remember_stamp(path);
  return written;
}

}  // namespace vorrel
