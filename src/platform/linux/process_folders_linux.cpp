/*
 * Keeps working folders named after the process that made them, and clears away those whose
 * process has ended. make_process_folder sweeps the base first, then creates a folder with its own
 * process number in the name, which is what a sweep in a later process goes by.
 */
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "platform/process_folders.h"

namespace vorrel::platform {

namespace fs = std::filesystem;

namespace {

// The process number in `<prefix>-<pid>-<rest>`; 0 when the name has none.
pid_t owner_of(const std::string& name, const std::string& prefix) {
  // The name must already start with the prefix and a dash. With prefix app, app-1234-x7 gives
  // 1234, while app-12a-x7 gives 0 because from_chars stops before the dash.
  std::string_view rest(name);
  rest.remove_prefix(prefix.size() + 1);
  size_t dash = rest.find('-');
  if (dash == 0 || dash == std::string_view::npos) return 0;
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + dash, pid);
  if (ec != std::errc() || end != rest.data() + dash || pid <= 0) return 0;
  return pid;
}

// A process of another user that took a finished one's number also counts as running:
// its folder goes once that one has ended too.
bool running(pid_t pid) { return kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

fs::path process_folder_base() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  if (runtime && *runtime && fs::path(runtime).is_absolute() && fs::is_directory(runtime, ec)) return runtime;
  return fs::temp_directory_path(ec);
}

size_t remove_stale_process_folders(const fs::path& base, const std::string& prefix) {
  const std::string lead = prefix + "-";
  // Collected first and removed afterwards, so that the base does not change while it is being
  // iterated.
  std::vector<fs::path> stale;
  std::error_code ec;
  for (auto it = fs::directory_iterator(base, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.starts_with(lead)) continue;
    struct stat st {};
    // lstat does not follow links, so a link to a folder is passed over, as are other users'
    // folders.
    if (lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) continue;
    pid_t pid = owner_of(name, prefix);
    // A name without a readable process number counts as stale.
    if (pid == getpid() || (pid > 0 && running(pid))) continue;
    stale.push_back(it->path());
  }
  size_t removed = 0;
  for (const auto& p : stale) {
    std::error_code rm;
    if (fs::remove_all(p, rm) > 0 && !rm) ++removed;
  }
  return removed;
}

Result<fs::path> make_process_folder(const fs::path& base, const std::string& prefix) {
  remove_stale_process_folders(base, prefix);
  std::string templ = (base / (prefix + "-" + std::to_string(getpid()) + "-XXXXXX")).string();
  // mkdtemp replaces the Xs in templ itself, so templ then holds the real path.
  if (!mkdtemp(templ.data())) return fail(errno_error("无法创建目录 " + templ, errno));
  return fs::path(templ);
}

}  // namespace vorrel::platform
