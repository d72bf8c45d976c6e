#pragma once
// Whole-file stores (config.json, the session maps, transcripts) that must not destroy
// a file the program failed to read: a failed load is remembered per path, and the
// first save to that path moves the old file aside before writing.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vorrel {

// Reads the file. None when nothing is there; a file that exists but cannot be read
// is an error and is remembered as unusable.
Result<std::optional<std::string>> stored_file_read(const std::filesystem::path& path);

// Remembers that the file at `path` exists but could not be used (it did not parse).
void stored_file_mark_unusable(const std::filesystem::path& path);
// Forgets an earlier failure (the file has been read successfully).
void stored_file_mark_usable(const std::filesystem::path& path);

// Whether a file's bytes are what the program reads back as its content.
using StoredFileCheck = std::function<bool(std::string_view)>;

// Writes the whole file atomically; when its last load failed, first keeps the old
// file as "<name>.bad-<time>". With `usable`, a file found there that is not the one
// this program last read or wrote (changed since, or never read) is checked first
// and kept aside too when it cannot be read or `usable` refuses it: a file spoilt
// after its load is not destroyed either. Fails, writing nothing, if the old file
// cannot be kept.
Result<void> stored_file_write(const std::filesystem::path& path, std::string_view text,
                               const StoredFileCheck& usable = {});

}  // namespace vorrel
