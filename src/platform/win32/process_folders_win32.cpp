// Folders kept while a process runs, on Windows: in the user's temporary folder
// (which is the user's own), named after the process.
#include <windows.h>

#include <charconv>
#include <system_error>
#include <vector>

#include "base/fs.h"
#include "base/hash.h"
#include "platform/process_folders.h"
#include "platform/win32/text_win32.h"

namespace vorrel::platform {

namespace fs = std::filesystem;

namespace {

// Reads the process id between the prefix and the next dash: with prefix "run", "run-4812-a1b2c3"
// gives 4812. An empty, non-numeric or overflowing id, or no second dash, gives 0. The name must
// already be known to start with the prefix and a dash, as remove_prefix checks no length.
DWORD owner_of(const std::string& name, const std::string& prefix) {
  std::string_view rest(name);
  rest.remove_prefix(prefix.size() + 1);
  size_t dash = rest.find('-');
  if (dash == 0 || dash == std::string_view::npos) return 0;
  DWORD pid = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + dash, pid);
  if (ec != std::errc() || end != rest.data() + dash || pid == 0) return 0;
  return pid;
}

// A process that cannot be looked at (another user's) counts as running.
bool running(DWORD pid) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (!h) return GetLastError() == ERROR_ACCESS_DENIED;
  // An ended process can still be opened while someone holds a handle to it. Its handle is
  // signaled from its end on, so a zero wait times out only while it runs.
  bool alive = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  CloseHandle(h);
  return alive;
}

}  // namespace

fs::path process_folder_base() {
  std::error_code ec;
  return fs::temp_directory_path(ec);
}

// Gathers the matches first and deletes after the walk, so that removal does not disturb the
// iteration.
size_t remove_stale_process_folders(const fs::path& base, const std::string& prefix) {
  const std::string lead = prefix + "-";
  std::vector<fs::path> stale;
  std::error_code ec;
  for (auto it = fs::directory_iterator(base, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = path_text(it->path().filename());
    if (!name.starts_with(lead)) continue;
    DWORD attrs = GetFileAttributesW(it->path().c_str());
    // The attributes are those of a link itself, so junctions and directory links are passed over,
    // as are plain files.
    if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_DIRECTORY) ||
        (attrs & FILE_ATTRIBUTE_REPARSE_POINT))
      continue;
    DWORD pid = owner_of(name, prefix);
    if (pid == GetCurrentProcessId() || (pid > 0 && running(pid))) continue;
    stale.push_back(it->path());
  }
  size_t removed = 0;
  for (const auto& p : stale) {
    std::error_code rm;
    // On failure remove_all returns the largest uintmax_t, which is above 0, so the error code
    // decides too.
    if (fs::remove_all(p, rm) > 0 && !rm) ++removed;
  }
  return removed;
}

Result<fs::path> make_process_folder(const fs::path& base, const std::string& prefix) {
  remove_stale_process_folders(base, prefix);
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto suffix = random_bytes(3);
    if (suffix.empty()) return fail("无法创建目录: 随机数不可用");
    std::string name = prefix + "-" + std::to_string(GetCurrentProcessId()) + "-" + sha256_hex(suffix).substr(0, 6);
    fs::path dir = base / utf8_path(name);
    // Creation fails on an existing name, so success means this call made the folder. Only a name
    // clash gets another try, with fresh random bytes.
    if (CreateDirectoryW(dir.c_str(), nullptr)) return dir;
    DWORD e = GetLastError();
    if (e != ERROR_ALREADY_EXISTS) return fail(win32::win32_error("无法创建目录 " + path_text(dir), e));
  }
  return fail("无法创建目录: 名称已被占用");
}

}  // namespace vorrel::platform
