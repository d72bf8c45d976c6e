#pragma once
// Whole-file stores (config.json, the session maps, transcripts) that must not destroy
// a file the program failed to read: a failed load is remembered per path, and the
// first save to that path moves the old file aside before writing.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Whether `name` is the temporary a whole-file write of this program makes for the
// file `target`: "<target>.tmp-<digits>-<digits>".
bool is_save_temporary_of(std::string_view name, std::string_view target);

// Removes what interrupted saves left in the data directory `dir`: the temporaries
// of config.json, the session maps and the command-line configurations, of the
// transcripts ("transcripts/<id>.json") and of the pictures and thumbnails. Only
// regular files of exactly that naming go; the files they were for are untouched
// (a temporary is never renamed into place once its writer died). Gives the paths
// removed. Call at start, once this instance holds the single-instance lock and
// before anything is saved.
std::vector<std::filesystem::path> remove_save_leftovers(const std::filesystem::path& dir);

}  // namespace vorrel
