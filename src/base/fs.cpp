/*
 * Reads, writes and renames whole files, and reports failures as Error values that name the path
 * and mostly carry the system's text as their cause. The io_error overloads build those errors,
 * the errno one by way of the error_code one. write_file_atomic runs write_file on a temporary
 * sibling first, so the target is touched only by the final rename.
 */
#include "base/fs.h"

#include <fmt/format.h>
#include <atomic>
#include <fstream>
#include <system_error>
#include <thread>

#include "base/text.h"
#include "base/time.h"

namespace vorrel {

namespace {
Error io_error(std::string what, const fs::path& path, const std::error_code& ec) {
  return Error::with_cause(fmt::format("{} {}", what, path_text(path)),
                           fmt::format("{} (os error {})", ec.message(), ec.value()));
}
Error io_error(std::string what, const fs::path& path, int err) {
  return io_error(std::move(what), path, std::error_code(err, std::generic_category()));
}
}  // namespace

Result<std::string> read_file(const fs::path& path, uint64_t max_bytes) {
  std::error_code ec;
  auto st = fs::status(path, ec);
  if (ec) return fail(io_error("无法读取", path, ec));
  if (fs::is_directory(st)) return fail(io_error("无法读取", path, EISDIR));
  std::ifstream in(path, std::ios::binary);
  // A stream carries no error code of its own, so errno is used, with EACCES standing in when it
  // is zero.
  if (!in) return fail(io_error("无法读取", path, errno ? errno : EACCES));
  std::string out;
  auto size = fs::file_size(path, ec);
  if (!ec) {
    if (size > max_bytes) return fail(fmt::format("文件过大: {}", path_text(path)));
    out.reserve(static_cast<size_t>(size));
  }
  char buf[65536];
  while (in) {
    in.read(buf, sizeof buf);
    auto n = static_cast<size_t>(in.gcount());
    // Checked again because the size may be unknown or the file may have grown; `out` never
    // exceeds the limit.
    if (out.size() + n > max_bytes) return fail(fmt::format("文件过大: {}", path_text(path)));
    out.append(buf, n);
  }
  // The short read at the end of the file sets only eof and fail, so bad() singles out real I/O
  // errors.
  if (in.bad()) return fail(io_error("无法读取", path, EIO));
  return out;
}

Result<void> write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return fail(io_error("无法写入", path, errno ? errno : EACCES));
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Brings buffered write errors out before the check; the destructor would swallow them.
  out.flush();
  if (!out) return fail(io_error("无法写入", path, errno ? errno : EIO));
  return {};
}

Result<void> write_file_atomic(const fs::path& path, std::string_view bytes, std::optional<fs::perms> perms) {
  static std::atomic<uint64_t> counter{0};
  fs::path tmp = path;
  tmp += fmt::format(".tmp-{}-{}", std::hash<std::thread::id>{}(std::this_thread::get_id()) % 100000,
                     counter.fetch_add(1));
  std::error_code ec;
  auto drop_tmp = [&] {
    std::error_code ignore;
    fs::remove(tmp, ignore);
  };
  if (perms) {
    // The file is created empty so that it has its permissions before any content; the second
    // write_file truncates it and keeps them.
    if (auto r = write_file(tmp, ""); !r) return r;
    fs::permissions(tmp, *perms, ec);
    if (ec) {
      drop_tmp();
      return fail(io_error("无法写入", path, ec));
    }
  }
  if (auto r = write_file(tmp, bytes); !r) {
    drop_tmp();
    return r;
  }
  if (!perms) {
    // Keep the permissions of the file being replaced.
    auto st = fs::status(path, ec);
    // Best effort: a missing target or a failed copy of the permissions does not stop the save.
    if (!ec && fs::exists(st)) fs::permissions(tmp, st.permissions(), ec);
    ec.clear();
  }
  fs::rename(tmp, path, ec);
  if (ec) {
    std::error_code ignore;
    fs::remove(tmp, ignore);
    return fail(io_error("无法写入", path, ec));
  }
  return {};
}

Result<fs::path> keep_aside(const fs::path& path) {
  fs::path target = path;
  target += fmt::format(".bad-{}", unix_now_secs());
  for (int i = 1; fs::exists(target) && i < 1000; ++i) {
    target = path;
    target += fmt::format(".bad-{}-{}", unix_now_secs(), i);
  }
  std::error_code ec;
  fs::rename(path, target, ec);
  if (ec) return fail(io_error("无法保留", path, ec));
  return target;
}

bool is_image_path(std::string_view path) {
  std::string_view t = trim_unicode(path);
  size_t dot = t.rfind('.');
  std::string ext = to_lower_ascii(dot == std::string_view::npos ? t : t.substr(dot + 1));
  return ext == "png" || ext == "jpg" || ext == "jpeg" || ext == "gif" || ext == "bmp" || ext == "webp";
}

}  // namespace vorrel
