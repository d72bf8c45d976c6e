/*
 * Reads, writes, lists and classifies files by walking down from "/" one folder handle at a time,
 * so no link on the way is followed. A path is first normalised and split into folder and last
 * name; open_dir_chain turns the folder into a handle, and the last name is then opened or
 * examined relative to that handle. Type checks before reading or writing are made on the opened
 * descriptor, not on the path, so they hold for the very file that is used. open_for_append goes
 * through plain fopen instead.
 */
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files.h"

namespace vorrel::platform {

namespace fs = std::filesystem;

namespace {

// Sole owner of a descriptor, with -1 for none. Moving leaves the source at -1, so each descriptor
// is closed once.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(-1); }
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

Error link_error(const fs::path& p) { return Error(fmt::format("不跟随符号链接: {}", p.string())); }
Error not_regular_error(const fs::path& p) { return Error(fmt::format("不是普通文件: {}", p.string())); }
Error errno_at(int err, const fs::path& p) { return errno_error(p.string(), err); }

// The folder `dir` (absolute) opened as a handle for the *at calls, each component
// opened from the one above without following a link.
Result<Fd> open_dir_chain(const fs::path& dir) {
  if (!dir.is_absolute()) return fail(fmt::format("不是绝对路径: {}", dir.string()));
  // O_PATH gives a handle that serves only as a starting point for the *at calls, so a folder the
  // user may search but not read can still be passed through.
  Fd cur(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (cur.get() < 0) return fail(errno_at(errno, "/"));
  fs::path so_far = "/";
  for (const auto& part : dir.relative_path()) {
    if (part.empty() || part == ".") continue;
    so_far /= part;
    if (part == "..") return fail(fmt::format("路径含有 ..: {}", dir.string()));
    // O_PATH with O_NOFOLLOW opens a link itself rather than failing, so the kind is
    // checked on the handle.
    Fd next(::openat(cur.get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) return fail(errno_at(errno, so_far));
    struct stat st {};
    if (::fstat(next.get(), &st) != 0) return fail(errno_at(errno, so_far));
    if (S_ISLNK(st.st_mode)) return fail(link_error(so_far));
    if (!S_ISDIR(st.st_mode)) return fail(errno_at(ENOTDIR, so_far));
    // Closes the handle of the folder above; `next` has already been opened from it and no longer
    // needs it.
    cur = std::move(next);
  }
  return cur;
}

// The path split into its folder and a last component; none for the root.
bool split_last(const fs::path& path, fs::path& dir, fs::path& name) {
  // Resolves ".." by text alone: "/a/x/../b/" becomes "/a/b/", then the trailing slash is dropped,
  // giving folder "/a" and name "b".
  fs::path p = path.lexically_normal();
  if (!p.has_filename()) p = p.parent_path();
  name = p.filename();
  dir = p.parent_path();
  return !name.empty() && name != "." && name != "..";
}

Result<Fd> open_last(const fs::path& path, int flags, mode_t mode = 0) {
  fs::path dir, name;
  if (!split_last(path, dir, name)) {
    if ((flags & O_DIRECTORY) == 0) return fail(errno_at(EISDIR, path));
    Fd root(::open("/", flags | O_CLOEXEC));
    if (root.get() < 0) return fail(errno_at(errno, path));
    return root;
  }
  auto parent = open_dir_chain(dir);
  if (!parent) return fail(parent.error());
  Fd fd(::openat(parent->get(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.get() < 0) {
    // Saved at once, because the fstatat below may overwrite errno.
    int err = errno;
    if (err == ELOOP) return fail(link_error(path));
    // With O_DIRECTORY a link is reported as ENOTDIR, just like an ordinary file, so a second look
    // tells the two apart for the error message.
    if (err == ENOTDIR && (flags & O_DIRECTORY)) {
      struct stat st {};
      if (::fstatat(parent->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return fail(link_error(path));
    }
    return fail(errno_at(err, path));
  }
  return fd;
}

}  // namespace

// "e" sets close-on-exec, which keeps the descriptor from child processes.
std::FILE* open_for_append(const fs::path& path) { return std::fopen(path.c_str(), "abe"); }

Result<NodeKind> node_kind_no_follow(const fs::path& path) {
  fs::path dir, name;
  if (!split_last(path, dir, name)) return NodeKind::Directory;
  auto parent = open_dir_chain(dir);
  if (!parent) return fail(parent.error());
  struct stat st {};
  // Examines the entry without opening it, so no read permission on it is needed and a FIFO or
  // device is left untouched.
  if (::fstatat(parent->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(errno_at(errno, path));
  if (S_ISLNK(st.st_mode)) return NodeKind::Link;
  if (S_ISDIR(st.st_mode)) return NodeKind::Directory;
  if (S_ISREG(st.st_mode)) return NodeKind::File;
  return NodeKind::Other;
}

Result<FileBytes> read_file_no_follow(const fs::path& path, uint64_t max_bytes) {
  // Non-blocking, so that opening a FIFO does not wait for a writer.
  auto fd = open_last(path, O_RDONLY | O_NONBLOCK);
  if (!fd) return fail(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return fail(errno_at(errno, path));
  if (!S_ISREG(st.st_mode)) return fail(not_regular_error(path));
  FileBytes out;
  // The reported size only guides the reservation. The loop reads to the end regardless, since a
  // file can grow meanwhile, and files under /proc report size 0.
  uint64_t want = max_bytes;
  if (st.st_size >= 0 && static_cast<uint64_t>(st.st_size) < want) want = static_cast<uint64_t>(st.st_size);
  out.bytes.reserve(want);
  char buf[65536];
  for (;;) {
    // Never underflows, as at most max_bytes are ever kept. With a cap of 10, a 12-byte file is
    // asked for 11 bytes, keeps 10 and is marked truncated; a 10-byte file leaves room 0, asks for
    // 1 more, gets 0 and is not.
    uint64_t room = max_bytes - out.bytes.size();
    // One byte past the cap tells whether the file holds more.
    size_t ask = static_cast<size_t>(std::min<uint64_t>(sizeof buf, room + 1));
    ssize_t n = ::read(fd->get(), buf, ask);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_at(errno, path));
    }
    if (n == 0) break;
    if (static_cast<uint64_t>(n) > room) {
      out.bytes.append(buf, static_cast<size_t>(room));
      out.truncated = true;
      break;
    }
    out.bytes.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<std::vector<std::string>> list_dir_no_follow(const fs::path& path) {
  auto fd = open_last(path, O_RDONLY | O_DIRECTORY);
  if (!fd) return fail(fd.error());
  DIR* d = ::fdopendir(fd->get());
  if (!d) return fail(errno_at(errno, path));
  fd->release();  // the DIR owns it now
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) break;
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(d);
  return names;
}

// The file is rewritten in place, so an existing one keeps its permissions; mode 0666, less the
// umask, applies only to a new one. O_NONBLOCK makes a FIFO without a reader fail instead of
// waiting.
Result<void> write_file_no_follow(const fs::path& path, std::string_view bytes) {
  // Not truncated on open: the file is checked first.
  auto fd = open_last(path, O_WRONLY | O_CREAT | O_NONBLOCK, 0666);
  if (!fd) return fail(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return fail(errno_at(errno, path));
  if (!S_ISREG(st.st_mode)) return fail(not_regular_error(path));
  if (st.st_nlink > 1) return fail(fmt::format("文件另有硬链接，拒绝写入: {}", path.string()));
  if (::ftruncate(fd->get(), 0) != 0) return fail(errno_at(errno, path));
  size_t done = 0;
  while (done < bytes.size()) {
    // A write may take less than it was given: if 4 of 10 bytes go out, the next round offers the
    // remaining 6.
    ssize_t n = ::write(fd->get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_at(errno, path));
    }
    done += static_cast<size_t>(n);
  }
  // Closed by hand because some file systems report a failed write only here. release() comes
  // first so that the destructor does not close the same number again.
  if (::close(fd->release()) != 0) return fail(errno_at(errno, path));
  return {};
}

}  // namespace vorrel::platform
