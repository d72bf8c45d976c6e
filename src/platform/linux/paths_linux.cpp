/*
 * Answers where things are from the environment and the file system: the data and home folders,
 * the running executable, programs on PATH, and the places npm may have installed one. An empty
 * variable counts the same as an unset one. The PATH search returns files that exist and are
 * marked executable, while npm_program_paths returns candidates in order of preference without
 * checking that they exist.
 */
#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "base/fs.h"
#include "base/text.h"
#include "platform/paths.h"

namespace vorrel::platform {

std::optional<std::filesystem::path> roaming_app_data_dir() {
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x && std::filesystem::path(x).is_absolute())
    return std::filesystem::path(x);
  if (auto h = home_dir()) return *h / ".local" / "share";
  return std::nullopt;
}

std::optional<std::filesystem::path> executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}

std::optional<std::filesystem::path> home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return std::filesystem::path(h);
  return std::nullopt;
}

std::optional<std::string> env_text(const std::string& name) {
  if (const char* v = std::getenv(name.c_str()); v && *v) return std::string(v);
  return std::nullopt;
}

std::optional<std::filesystem::path> env_path(const std::string& name) {
  auto v = env_text(name);
  if (!v) return std::nullopt;
  return std::filesystem::path(*v);
}

namespace {

bool is_executable_file(const std::filesystem::path& p) {
  std::error_code ec;
  auto st = std::filesystem::status(p, ec);
  if (ec || !std::filesystem::is_regular_file(st)) return false;
  using std::filesystem::perms;
  // One execute bit for owner, group or others is enough, so a hit may still be refused to this
  // user. status follows links, so a link to a program passes.
  return (st.permissions() & (perms::owner_exec | perms::group_exec | perms::others_exec)) != perms::none;
}

// The value of `prefix=` in an npmrc file, with "~/" expanded.
std::optional<std::filesystem::path> npmrc_prefix(const std::filesystem::path& file) {
  auto text = read_file(file, 1 << 20);
  if (!text) return std::nullopt;
  for (const auto& raw : split_lines(*text)) {
    std::string_view line = trim_ascii(raw);
    if (!line.starts_with("prefix")) continue;
    line.remove_prefix(6);
    line = trim_ascii(line);
    // Only = may follow the name, blanks aside: prefix = /opt/npm gives /opt/npm, while
    // prefix-x=/opt is skipped. The first usable line wins.
    if (!line.starts_with('=')) continue;
    std::string value(trim_ascii(line.substr(1)));
    // Quotes come off only as a pair, and before the ~/ test, so a quoted "~/npm" is expanded too.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    if (value.empty()) continue;
    if (value.starts_with("~/")) {
      auto home = home_dir();
      if (!home) continue;
      // The slash has to go with the ~: joining an absolute path would replace the home folder.
      return *home / value.substr(2);
    }
    return std::filesystem::path(value);
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::filesystem::path> search_path_programs(const std::string& name) {
  const char* path = std::getenv("PATH");
  return search_programs_on(name, path ? path : "");
}

std::vector<std::filesystem::path> search_programs_on(const std::string& name, std::string_view path_value) {
  std::vector<std::filesystem::path> found;
  // A name with a slash is a path already, not something to search for.
  if (name.empty() || name.find('/') != std::string::npos || path_value.empty()) return found;
  std::string_view rest(path_value);
  while (true) {
    size_t colon = rest.find(':');
    // Without a colon left, substr runs to the end and this is the last entry. For
    // /usr/bin::lib:/bin only /usr/bin and /bin are searched.
    std::string_view dir = rest.substr(0, colon);
    // Relative entries (an empty one means the current folder) would make the
    // answer depend on wherever the program happens to be started.
    if (!dir.empty() && dir.front() == '/') {
      auto candidate = std::filesystem::path(dir) / name;
      if (is_executable_file(candidate)) found.push_back(std::move(candidate));
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return found;
}

std::vector<std::filesystem::path> npm_program_paths(const std::string& name) {
  std::vector<std::filesystem::path> prefixes;
  for (const char* var : {"npm_config_prefix", "NPM_CONFIG_PREFIX"}) {
    if (const char* v = std::getenv(var); v && *v) prefixes.emplace_back(v);
  }
  auto home = home_dir();
  if (home) {
    if (auto p = npmrc_prefix(*home / ".npmrc")) prefixes.push_back(*p);
    prefixes.push_back(*home / ".npm-global");
    prefixes.push_back(*home / ".local");
  }
  if (auto p = npmrc_prefix("/etc/npmrc")) prefixes.push_back(*p);
  prefixes.emplace_back("/usr/local");
  prefixes.emplace_back("/usr");
  std::vector<std::filesystem::path> paths;
  for (const auto& prefix : prefixes) {
    auto p = prefix / "bin" / name;
    // A prefix that comes up twice, say /usr/local from an npmrc and from the fixed list, keeps
    // its earlier place.
    if (std::find(paths.begin(), paths.end(), p) == paths.end()) paths.push_back(std::move(p));
  }
  return paths;
}

}  // namespace vorrel::platform
