#pragma once
// Folders a process keeps only while it runs (the tray's icon files), named after the
// process: one left by a process that ended without removing it (killed, or ended at
// once) is removed by the next start that makes one of the same kind.
#include <cstddef>
#include <filesystem>
#include <string>

#include "base/error.h"

namespace vorrel::platform {

// $XDG_RUNTIME_DIR when it is an absolute path to a folder, else the temporary folder.
std::filesystem::path process_folder_base();

// Removes the folders `<prefix>-*` of this user in `base` whose process has ended (or
// whose name carries no process number); those of running processes, links, files
// and other names stay. How many were removed.
size_t remove_stale_process_folders(const std::filesystem::path& base, const std::string& prefix);

// Removes the stale folders of `prefix`, then makes `<base>/<prefix>-<pid>-XXXXXX`,
// open to this user only. The caller removes it when it is done with it.
Result<std::filesystem::path> make_process_folder(const std::filesystem::path& base, const std::string& prefix);

}  // namespace vorrel::platform
