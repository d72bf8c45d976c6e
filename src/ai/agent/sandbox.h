#pragma once
// Where the agent's file tools may go, and which shell commands count as dangerous.
// Pure functions of their arguments and the file system; any thread.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "ai/session/events.h"
#include "base/error.h"

namespace vorrel {

// The workspace, then each granted folder in order (duplicates kept).
std::vector<std::filesystem::path> allowed_roots(const std::vector<std::filesystem::path>& dirs,
                                                 const std::filesystem::path& workspace);

// The path to use for `path` as the model wrote it, or the error for the model.
// Reading: the path's canonical form. Writing: the canonical parent folder joined
// with the file name (the last component is not resolved; the writer refuses a link
// there).
Result<std::filesystem::path> resolve_in_sandbox(const std::string& path,
                                                 const std::vector<std::filesystem::path>& roots, bool for_write);

// True when `path` is `root` or lies under it, by whole components.
bool path_within(const std::filesystem::path& path, const std::filesystem::path& root);

bool is_dangerous_command(std::string_view command);

}  // namespace vorrel
