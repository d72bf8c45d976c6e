/*
 * Seals strings with AES-256-GCM under a 32-byte key file that is created on first use. protect
 * and unprotect get the key from master_key, which caches it in key_ after the first successful
 * read. check inspects the file without creating or caching anything, and renew moves a damaged
 * one aside before making another. mutex_ covers the key path and the cached key; the free helpers
 * take no lock, and encryption works on a copy of the key after the lock is released.
 */
#include "platform/linux/secret_linux.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <vector>

namespace vorrel::platform {

namespace {

constexpr uint8_t kVersion = 1;
constexpr size_t kNonceLen = 12;
constexpr size_t kTagLen = 16;
// Authenticated with each sealed text but not stored in it, so changing this string makes
// everything sealed before fail its tag check.
constexpr std::string_view kAad = "vorrel-secret-v1";

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

Error key_file_error(std::string what, const std::filesystem::path& path, int err) {
  return errno_error(fmt::format("{} {}", what, path.string()), err);
}

// Creates the missing folders of `dir`, each readable by the user only.
void make_private_dirs(const std::filesystem::path& dir) {
  // Grows by one component per turn: /, /home, /home/u and so on. Results are ignored, since an
  // existing folder fails with EEXIST and keeps its mode, and a real failure shows when create_key
  // opens its temporary file.
  std::filesystem::path p;
  for (const auto& part : dir) {
    p /= part;
    ::mkdir(p.c_str(), 0700);
  }
}

// Failed: the file could not be read (permissions, I/O); Broken: it is there but
// cannot be a key (a link, not a regular file, a wrong length).
enum class ReadOutcome { Ok, Missing, Failed, Broken };

Error broken_key(const std::filesystem::path& path, std::string why) {
  return Error::with_cause(fmt::format("密钥文件已损坏: {}", path.string()), std::move(why));
}

ReadOutcome read_key(const std::filesystem::path& path, std::array<uint8_t, 32>& key, Error& err) {
  // O_NOFOLLOW turns a link at the final name into ELOOP, reported as Broken below. O_NONBLOCK
  // keeps the open from hanging on a FIFO without a writer; the S_ISREG test then rejects it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return ReadOutcome::Missing;
    if (errno == ELOOP) {
      err = broken_key(path, "是符号链接");
      return ReadOutcome::Broken;
    }
    err = key_file_error("无法读取密钥文件", path, errno);
    return ReadOutcome::Failed;
  }
  struct stat st {};
  ssize_t n = -1;
  std::string why;
  if (::fstat(fd, &st) != 0) {
    why = "无法读取文件信息";
  } else if (!S_ISREG(st.st_mode)) {
    why = "不是普通文件";
  } else if (st.st_size != static_cast<off_t>(key.size())) {
    why = fmt::format("长度 {} 字节，应为 {} 字节", st.st_size, key.size());
  } else {
    n = ::read(fd, key.data(), key.size());
    if (n != static_cast<ssize_t>(key.size())) why = "读取不完整";
  }
  ::close(fd);
  if (!why.empty()) {
    err = broken_key(path, std::move(why));
    return ReadOutcome::Broken;
  }
  return ReadOutcome::Ok;
}

// Writes a fresh key under a temporary name and links it into place, so two
// processes starting at once end up sharing whichever key was linked first.
std::optional<Error> create_key(const std::filesystem::path& path) {
  std::array<uint8_t, 32> key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) return Error("无法生成密钥");
  std::array<uint8_t, 8> suffix{};
  RAND_bytes(suffix.data(), static_cast<int>(suffix.size()));
  auto tmp = path;
  tmp += fmt::format(".tmp-{}-{:02x}", ::getpid(), fmt::join(suffix, ""));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return key_file_error("无法创建密钥文件", tmp, errno);
  // The bytes are flushed before the link below gives them their final name, so a reader of that
  // name never finds a partly written key.
  bool ok = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(fd) == 0;
  int write_err = errno;
  ::close(fd);
  // EEXIST counts as success: another process linked its key first and this one is discarded, so
  // the caller must read the file to learn the key in force.
  std::optional<Error> result;
  if (!ok) {
    result = key_file_error("无法写入密钥文件", tmp, write_err);
  } else if (::link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST) {
    result = key_file_error("无法创建密钥文件", path, errno);
  }
  ::unlink(tmp.c_str());
  return result;
}

}  // namespace

std::optional<std::filesystem::path> default_master_key_path() {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x && std::filesystem::path(x).is_absolute())
    return std::filesystem::path(x) / "vorrel" / "master.key";
  if (const char* h = std::getenv("HOME"); h && *h)
    return std::filesystem::path(h) / ".config" / "vorrel" / "master.key";
  return std::nullopt;
}

Result<LinuxSecret::Key> LinuxSecret::master_key() {
  std::lock_guard lock(mutex_);
  if (key_) return *key_;
  if (!key_file_) key_file_ = default_master_key_path();
  if (!key_file_) return fail("无法确定密钥文件的位置（未设置 HOME）");
  Key key{};
  Error err;
  // The first round may find the file missing and create it; the second reads back whichever key
  // ended up at the path, which need not be the one made here. If it is missing again, the call
  // fails.
  for (int attempt = 0; attempt < 2; ++attempt) {
    switch (read_key(*key_file_, key, err)) {
      case ReadOutcome::Ok:
        key_ = key;
        return key;
      case ReadOutcome::Failed:
      case ReadOutcome::Broken:
        return fail(err);
      case ReadOutcome::Missing:
        make_private_dirs(key_file_->parent_path());
        if (auto e = create_key(*key_file_)) return fail(*e);
        break;
    }
  }
  return fail(fmt::format("无法读取密钥文件 {}", key_file_->string()));
}

Result<void> LinuxSecret::check() {
  std::lock_guard lock(mutex_);
  if (key_) return {};
  if (!key_file_) key_file_ = default_master_key_path();
  if (!key_file_) return fail("无法确定密钥文件的位置（未设置 HOME）");
  Key key{};
  Error err;
  switch (read_key(*key_file_, key, err)) {
    case ReadOutcome::Ok:
    case ReadOutcome::Missing:
      return {};
    case ReadOutcome::Failed:
    case ReadOutcome::Broken:
      break;
  }
  return fail(err);
}

Result<std::string> LinuxSecret::renew() {
  std::lock_guard lock(mutex_);
  if (!key_file_) key_file_ = default_master_key_path();
  if (!key_file_) return fail("无法确定密钥文件的位置（未设置 HOME）");
  const std::filesystem::path& path = *key_file_;
  Key key{};
  Error err;
  switch (read_key(path, key, err)) {
    case ReadOutcome::Ok:
      return fail(fmt::format("密钥文件完好，未重新生成: {}", path.string()));
    case ReadOutcome::Missing:
      return fail(fmt::format("密钥文件不存在，首次使用时会自动生成: {}", path.string()));
    case ReadOutcome::Failed:
      return fail(err);  // unreadable for another reason: nothing to renew here
    case ReadOutcome::Broken:
      break;
  }
  // The old file is renamed, never written over: exclusive hard links refuse an
  // existing name, and a rename of a link moves the link, not its target.
  std::filesystem::path kept;
  // Looks for a free name, since rename would replace an existing file: if .broken-1000 is taken,
  // the next try in that second is .broken-1000-1. An empty kept after the loop means no try found
  // one.
  for (int i = 0; i < 100; ++i) {
    kept = path;
    kept += i == 0 ? fmt::format(".broken-{}", ::time(nullptr)) : fmt::format(".broken-{}-{}", ::time(nullptr), i);
    struct stat st {};
    if (::lstat(kept.c_str(), &st) != 0 && errno == ENOENT) break;
    kept.clear();
  }
  if (kept.empty()) return fail(fmt::format("无法保留已损坏的密钥文件: {}", path.string()));
  if (::rename(path.c_str(), kept.c_str()) != 0) return fail(key_file_error("无法保留已损坏的密钥文件", path, errno));
  if (auto e = create_key(path)) return fail(*e);
  // Dropped before the new file is read, so a failed read leaves no cached key that differs from
  // the file.
  key_.reset();
  if (read_key(path, key, err) != ReadOutcome::Ok) return fail(err);
  key_ = key;
  return kept.string();
}

Result<std::string> LinuxSecret::protect(std::string_view plain) {
  auto key = master_key();
  if (!key) return fail(key.error());
  // The layout is version byte, 12-byte nonce, ciphertext, 16-byte tag. GCM does not pad, so a
  // text of 5 bytes seals into 1 + 12 + 5 + 16 = 34.
  std::string out(1 + kNonceLen + plain.size() + kTagLen, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  bytes[0] = kVersion;
  unsigned char* nonce = bytes + 1;
  unsigned char* body = nonce + kNonceLen;
  // GCM loses its protection when a nonce repeats under one key, so each call draws a new one and
  // fails if it cannot.
  if (RAND_bytes(nonce, kNonceLen) != 1) return fail("无法加密: 随机数不可用");
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  // The null output pointer feeds in kAad. The second update overwrites len, making body + len the
  // end of the ciphertext, and the tag exists only after the final step.
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key->data(), nonce) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(kAad.data()),
                              static_cast<int>(kAad.size())) == 1 &&
            EVP_EncryptUpdate(ctx.get(), body, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                              static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), body + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLen, body + plain.size()) == 1;
  if (!ok) return fail("无法加密");
  return out;
}

Result<std::string> LinuxSecret::unprotect(std::string_view sealed) {
  // The shortest valid input is 29 bytes, the seal of an empty text; anything shorter would make
  // the body_len subtraction below wrap around.
  if (sealed.size() < 1 + kNonceLen + kTagLen || static_cast<uint8_t>(sealed[0]) != kVersion)
    return fail("数据无法解密");
  auto key = master_key();
  if (!key) return fail(Error::wrap("数据无法解密", key.error()));
  const auto* bytes = reinterpret_cast<const unsigned char*>(sealed.data());
  const unsigned char* nonce = bytes + 1;
  const unsigned char* body = nonce + kNonceLen;
  size_t body_len = sealed.size() - 1 - kNonceLen - kTagLen;
  std::vector<unsigned char> tag(body + body_len, body + body_len + kTagLen);
  std::string out(body_len, '\0');
  auto* plain = reinterpret_cast<unsigned char*>(out.data());
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  // Decrypted bytes land in out before they are verified. The final step compares the tag, which
  // must be set before it, and out is returned only if the whole chain succeeds.
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key->data(), nonce) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(kAad.data()),
                              static_cast<int>(kAad.size())) == 1 &&
            EVP_DecryptUpdate(ctx.get(), plain, &len, body, static_cast<int>(body_len)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLen, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), plain + len, &len) == 1;
  if (!ok) return fail("数据无法解密");
  return out;
}

}  // namespace vorrel::platform
