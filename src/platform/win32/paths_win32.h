#pragma once
// Helpers of the Windows services for folders, environment variables and programs.
#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vorrel::platform::win32 {

// A known folder (FOLDERID_*), none when the system has none for this user.
std::optional<std::filesystem::path> known_folder(const GUID& id);
// An environment variable of this process, none when unset.
std::optional<std::wstring> env_var(const wchar_t* name);
// The extensions of PATHEXT (".COM", ".EXE", ...), with the system's default list
// when it is unset.
std::vector<std::wstring> program_extensions();
bool is_program_file(const std::filesystem::path& p);

}  // namespace vorrel::platform::win32
