// Where things are on Windows: the known folders, the program's own path, and the
// search for programs along PATH with the extensions of PATHEXT (what `where` does).
#include <windows.h>
// windows.h first: shlobj.h uses its types.
#include <shlobj.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "base/fs.h"
#include "base/text.h"
#include "platform/paths.h"
#include "platform/win32/paths_win32.h"
#include "platform/win32/text_win32.h"

namespace vorrel::platform {

namespace fs = std::filesystem;

namespace win32 {

std::optional<fs::path> known_folder(const GUID& id) {
  wchar_t* raw = nullptr;
  HRESULT hr = SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &raw);
  std::optional<fs::path> out;
  if (SUCCEEDED(hr) && raw && *raw) out = fs::path(raw);
  CoTaskMemFree(raw);
  return out;
}

std::optional<std::wstring> env_var(const wchar_t* name) {
  DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return std::nullopt;
  std::wstring value(n, L'\0');
  n = GetEnvironmentVariableW(name, value.data(), n);
  value.resize(n);
  return value;
}

std::vector<std::wstring> program_extensions() {
  std::wstring pathext = env_var(L"PATHEXT").value_or(L".COM;.EXE;.BAT;.CMD");
  std::vector<std::wstring> exts;
  size_t start = 0;
  while (start <= pathext.size()) {
    size_t semi = pathext.find(L';', start);
    if (semi == std::wstring::npos) semi = pathext.size();
    std::wstring ext = pathext.substr(start, semi - start);
    if (ext.size() > 1 && ext.front() == L'.') exts.push_back(std::move(ext));
    start = semi + 1;
  }
  return exts;
}

bool is_program_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

}  // namespace win32

std::optional<fs::path> roaming_app_data_dir() { return win32::known_folder(FOLDERID_RoamingAppData); }

std::optional<fs::path> executable_path() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::nullopt;
    if (n < buf.size()) {
      buf.resize(n);
      return fs::path(buf);
    }
    // Cut to the buffer: ask again with more room (long paths).
    if (buf.size() >= 32768) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

std::optional<fs::path> home_dir() { return win32::known_folder(FOLDERID_Profile); }

std::optional<std::string> env_text(const std::string& name) {
  auto v = win32::env_var(win32::widen(name).c_str());
  if (!v || v->empty()) return std::nullopt;
  return win32::narrow(*v);
}

std::optional<fs::path> env_path(const std::string& name) {
  auto v = win32::env_var(win32::widen(name).c_str());
  if (!v || v->empty()) return std::nullopt;
  return fs::path(*v);
}

std::vector<fs::path> search_path_programs(const std::string& name) {
  auto path = win32::env_var(L"PATH");
  return search_programs_on(name, path ? win32::narrow(*path) : std::string());
}

std::vector<fs::path> search_programs_on(const std::string& name, std::string_view path_value) {
  std::vector<fs::path> found;
  if (name.empty() || name.find_first_of("/\\:") != std::string::npos || path_value.empty()) return found;
  const fs::path file = utf8_path(name);
  // A name with an extension is looked for as it is first, as the command
  // interpreter does; then with each extension of PATHEXT.
  const auto exts = win32::program_extensions();
  std::string_view rest(path_value);
  while (true) {
    size_t semi = rest.find(';');
    std::string_view entry = trim_ascii(rest.substr(0, semi));
    if (entry.size() >= 2 && entry.front() == '"' && entry.back() == '"') entry = entry.substr(1, entry.size() - 2);
    fs::path dir = utf8_path(entry);
    // Relative entries would make the answer depend on the working folder.
    if (!entry.empty() && dir.is_absolute()) {
      if (file.has_extension() && win32::is_program_file(dir / file)) found.push_back(dir / file);
      for (const auto& ext : exts) {
        fs::path candidate = dir / file;
        candidate += ext;
        if (win32::is_program_file(candidate)) found.push_back(std::move(candidate));
      }
    }
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  return found;
}

std::vector<fs::path> npm_program_paths(const std::string& name) {
  // npm puts a global package's commands straight into its prefix, as NAME.cmd (and
  // a shell script without extension); the user's prefix is %APPDATA%\npm.
  std::vector<fs::path> prefixes;
  for (const wchar_t* var : {L"npm_config_prefix", L"NPM_CONFIG_PREFIX"}) {
    if (auto v = win32::env_var(var); v && !v->empty()) prefixes.emplace_back(*v);
  }
  if (auto roaming = roaming_app_data_dir()) prefixes.push_back(*roaming / "npm");
  if (auto program_files = win32::known_folder(FOLDERID_ProgramFiles)) prefixes.push_back(*program_files / "nodejs");
  std::vector<fs::path> paths;
  for (const auto& prefix : prefixes) {
    auto p = prefix / utf8_path(name + ".cmd");
    if (std::find(paths.begin(), paths.end(), p) == paths.end()) paths.push_back(std::move(p));
  }
  return paths;
}

}  // namespace vorrel::platform
