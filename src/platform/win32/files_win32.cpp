// File access that follows no link on Windows: each folder of the path is opened in
// turn without following a reparse point (symbolic links, junctions and mount points
// are refused) and held open without delete sharing, so that no folder of a checked
// path can be renamed or replaced while the last component is opened.
#include <windows.h>

#include <fmt/format.h>

#include "base/fs.h"
#include "platform/files.h"
#include "platform/win32/text_win32.h"

namespace vorrel::platform {

namespace fs = std::filesystem;
using win32::Handle;

namespace {

Error link_error(const fs::path& p) { return Error(fmt::format("不跟随符号链接: {}", path_text(p))); }
Error not_regular_error(const fs::path& p) { return Error(fmt::format("不是普通文件: {}", path_text(p))); }
Error error_at(DWORD code, const fs::path& p) { return win32::win32_error(path_text(p), code); }

constexpr DWORD NO_DELETE_SHARING = FILE_SHARE_READ | FILE_SHARE_WRITE;

Handle open_node(const fs::path& p, DWORD access, DWORD disposition = OPEN_EXISTING) {
  return Handle(CreateFileW(p.c_str(), access, NO_DELETE_SHARING, nullptr, disposition,
                            FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

Result<BY_HANDLE_FILE_INFORMATION> info_of(const Handle& h, const fs::path& p) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h.get(), &info)) return fail(error_at(GetLastError(), p));
  return info;
}

bool is_reparse(const BY_HANDLE_FILE_INFORMATION& i) {
  return (i.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}
bool is_dir(const BY_HANDLE_FILE_INFORMATION& i) { return (i.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }

// The folders of an absolute path, each opened from the root down and held.
struct HeldChain {
  std::vector<Handle> held;
};

Result<HeldChain> hold_folders(const fs::path& dir) {
  if (!dir.is_absolute()) return fail(fmt::format("不是绝对路径: {}", path_text(dir)));
  HeldChain chain;
  fs::path so_far = dir.root_path();
  auto root = open_node(so_far, FILE_READ_ATTRIBUTES);
  if (!root) return fail(error_at(GetLastError(), so_far));
  chain.held.push_back(std::move(root));
  for (const auto& part : dir.relative_path()) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return fail(fmt::format("路径含有 ..: {}", path_text(dir)));
    so_far /= part;
    auto h = open_node(so_far, FILE_READ_ATTRIBUTES);
    if (!h) return fail(error_at(GetLastError(), so_far));
    auto info = info_of(h, so_far);
    if (!info) return fail(info.error());
    if (is_reparse(*info)) return fail(link_error(so_far));
    if (!is_dir(*info)) return fail(error_at(ERROR_DIRECTORY, so_far));
    chain.held.push_back(std::move(h));
  }
  return chain;
}

bool split_last(const fs::path& path, fs::path& dir, fs::path& name) {
  fs::path p = path.lexically_normal();
  if (!p.has_filename()) p = p.parent_path();
  name = p.filename();
  dir = p.parent_path();
  return !name.empty() && name != "." && name != "..";
}

struct Opened {
  HeldChain chain;
  Handle handle;
  BY_HANDLE_FILE_INFORMATION info{};
};

// The last component opened (created with OPEN_ALWAYS), refused when it is a link.
Result<Opened> open_last(const fs::path& path, DWORD access, DWORD disposition = OPEN_EXISTING) {
  fs::path dir, name;
  Opened o;
  if (!split_last(path, dir, name)) {
    o.handle = open_node(path.root_path(), access);
    if (!o.handle) return fail(error_at(GetLastError(), path));
  } else {
    auto chain = hold_folders(dir);
    if (!chain) return fail(chain.error());
    o.chain = std::move(*chain);
    o.handle = open_node(dir / name, access, disposition);
    if (!o.handle) return fail(error_at(GetLastError(), path));
  }
  auto info = info_of(o.handle, path);
  if (!info) return fail(info.error());
  o.info = *info;
  if (is_reparse(o.info)) return fail(link_error(path));
  return o;
}

}  // namespace

std::FILE* open_for_append(const fs::path& path) {
  // 'N': the C runtime's flag for a handle child processes do not inherit.
  return _wfopen(path.c_str(), L"abN");
}

Result<NodeKind> node_kind_no_follow(const fs::path& path) {
  fs::path dir, name;
  if (!split_last(path, dir, name)) return NodeKind::Directory;
  auto chain = hold_folders(dir);
  if (!chain) return fail(chain.error());
  auto h = open_node(dir / name, FILE_READ_ATTRIBUTES);
  if (!h) return fail(error_at(GetLastError(), path));
  auto info = info_of(h, path);
  if (!info) return fail(info.error());
  if (is_reparse(*info)) return NodeKind::Link;
  if (is_dir(*info)) return NodeKind::Directory;
  if (GetFileType(h.get()) == FILE_TYPE_DISK) return NodeKind::File;
  return NodeKind::Other;
}

Result<FileBytes> read_file_no_follow(const fs::path& path, uint64_t max_bytes) {
  auto o = open_last(path, GENERIC_READ);
  if (!o) return fail(o.error());
  if (is_dir(o->info) || GetFileType(o->handle.get()) != FILE_TYPE_DISK) return fail(not_regular_error(path));
  FileBytes out;
  uint64_t size = (uint64_t{o->info.nFileSizeHigh} << 32) | o->info.nFileSizeLow;
  out.bytes.reserve(static_cast<size_t>(std::min(size, max_bytes)));
  char buf[65536];
  for (;;) {
    uint64_t room = max_bytes - out.bytes.size();
    // One byte past the cap tells whether the file holds more.
    auto ask = static_cast<DWORD>(std::min<uint64_t>(sizeof buf, room + 1));
    DWORD n = 0;
    if (!ReadFile(o->handle.get(), buf, ask, &n, nullptr)) return fail(error_at(GetLastError(), path));
    if (n == 0) break;
    if (n > room) {
      out.bytes.append(buf, static_cast<size_t>(room));
      out.truncated = true;
      break;
    }
    out.bytes.append(buf, n);
  }
  return out;
}

Result<std::vector<std::string>> list_dir_no_follow(const fs::path& path) {
  auto o = open_last(path, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES);
  if (!o) return fail(o.error());
  if (!is_dir(o->info)) return fail(error_at(ERROR_DIRECTORY, path));
  // The folder stays held (no delete sharing) while its entries are read by name.
  WIN32_FIND_DATAW data{};
  HANDLE find = FindFirstFileW((path / L"*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return fail(error_at(GetLastError(), path));
  std::vector<std::string> names;
  do {
    std::wstring_view n = data.cFileName;
    if (n == L"." || n == L"..") continue;
    names.push_back(win32::narrow(n));
  } while (FindNextFileW(find, &data));
  FindClose(find);
  return names;
}

Result<void> write_file_no_follow(const fs::path& path, std::string_view bytes) {
  // Not truncated on open: the file is checked first.
  auto o = open_last(path, GENERIC_WRITE | FILE_READ_ATTRIBUTES, OPEN_ALWAYS);
  if (!o) return fail(o.error());
  if (is_dir(o->info) || GetFileType(o->handle.get()) != FILE_TYPE_DISK) return fail(not_regular_error(path));
  if (o->info.nNumberOfLinks > 1) return fail(fmt::format("文件另有硬链接，拒绝写入: {}", path_text(path)));
  if (!SetEndOfFile(o->handle.get())) return fail(error_at(GetLastError(), path));
  size_t done = 0;
  while (done < bytes.size()) {
    auto part = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1 << 24));
    DWORD n = 0;
    if (!WriteFile(o->handle.get(), bytes.data() + done, part, &n, nullptr))
      return fail(error_at(GetLastError(), path));
    done += n;
  }
  return {};
}

}  // namespace vorrel::platform
