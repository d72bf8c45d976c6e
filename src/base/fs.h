#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vorrel {

namespace fs = std::filesystem;

// Whole file as bytes. Fails with the system's text, or when the file holds more
// than `max_bytes` (nothing larger is allocated).
Result<std::string> read_file(const fs::path& path, uint64_t max_bytes = UINT64_MAX);

// Replaces the file's whole content: writes a temporary file beside it, flushes it
// and renames it over the old one, so a crash never leaves a half-written file. With
// `perms` the new file gets them before any byte is written (else it keeps those of
// the file it replaces).
Result<void> write_file_atomic(const fs::path& path, std::string_view bytes,
                               std::optional<fs::perms> perms = std::nullopt);

// Writes (creating or truncating) the file in place.
Result<void> write_file(const fs::path& path, std::string_view bytes);

// Moves an unreadable file aside as "<name>.bad-<unix seconds>" (or with a counter
// when that exists) so that a later save does not destroy it. Gives the new path.
Result<fs::path> keep_aside(const fs::path& path);

// A path as UTF-8 text (on Windows too, where string() would give the ANSI code page).
inline std::string path_text(const fs::path& p) {
  auto u8 = p.u8string();
  return std::string(u8.begin(), u8.end());
}
// A path from UTF-8 text.
inline fs::path utf8_path(std::string_view text) { return fs::path(std::u8string(text.begin(), text.end())); }

// True when the text after the path's last "." (the whole text without one), trimmed
// and lower-cased, is png, jpg, jpeg, gif, bmp or webp. Only the text is examined.
bool is_image_path(std::string_view path);

}  // namespace vorrel
