#pragma once
// File access that follows no link: every component of an absolute path is opened
// in turn, each without following a symbolic link, so a path that was checked once
// cannot be turned elsewhere by a link put in its place before it is opened. Used
// where the path was checked against allowed folders (the agent's file tools).
// Any thread.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vorrel::platform {

// Opens the file for appending (creating it when missing), never inherited by child
// processes; null on failure.
std::FILE* open_for_append(const std::filesystem::path& path);

enum class NodeKind : uint8_t { File, Directory, Link, Other };

// What the last component is, without following it; the folders above it must hold
// no link.
Result<NodeKind> node_kind_no_follow(const std::filesystem::path& path);

struct FileBytes {
  std::string bytes;
  bool truncated = false;  // the file holds more than was read
};

// At most `max_bytes` of a regular file.
Result<FileBytes> read_file_no_follow(const std::filesystem::path& path, uint64_t max_bytes);

// The raw names of a folder's entries in the order the file system gives them,
// without "." and "..".
Result<std::vector<std::string>> list_dir_no_follow(const std::filesystem::path& path);

// Creates the file or replaces its content whole. Refuses a link as the last
// component (also a dangling one), anything but a regular file, and a file with
// further hard links (writing it would change the file under its other names).
Result<void> write_file_no_follow(const std::filesystem::path& path, std::string_view bytes);

}  // namespace vorrel::platform
