// SHA-256 and random bytes for base on Windows: the system's BCrypt primitives.
#include <windows.h>
// windows.h first: bcrypt.h uses its types.
#include <bcrypt.h>

#include <algorithm>
#include <array>

#include "base/hash.h"

namespace vorrel {

namespace {

bool succeeded(NTSTATUS s) { return s >= 0; }

// The SHA-256 provider, opened once and kept for the process (opening it is the
// expensive part; a handle is safe to share between threads).
BCRYPT_ALG_HANDLE sha256_provider() {
  static BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (!succeeded(BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) h = nullptr;
    return h;
  }();
  return provider;
}

}  // namespace

std::string sha256_hex(std::span<const uint8_t> bytes) {
  Sha256Stream s;
  s.add(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  return s.hex();
}

struct Sha256Stream::Impl {
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool ok = false;
  Impl() {
    BCRYPT_ALG_HANDLE provider = sha256_provider();
    ok = provider && succeeded(BCryptCreateHash(provider, &hash, nullptr, 0, nullptr, 0, 0));
  }
};

Sha256Stream::Sha256Stream() : impl_(new Impl) {}

Sha256Stream::~Sha256Stream() {
  if (impl_->hash) BCryptDestroyHash(impl_->hash);
  delete impl_;
}

void Sha256Stream::add(std::string_view piece) {
  size_ += piece.size();
  // BCryptHashData takes at most 4 GiB at a time.
  while (impl_->ok && !piece.empty()) {
    auto n = static_cast<ULONG>(std::min<size_t>(piece.size(), 1u << 30));
    impl_->ok = succeeded(BCryptHashData(impl_->hash, reinterpret_cast<PUCHAR>(const_cast<char*>(piece.data())), n, 0));
    piece.remove_prefix(n);
  }
}

std::string Sha256Stream::hex() {
  std::array<uint8_t, 32> md{};
  if (!impl_->ok || !succeeded(BCryptFinishHash(impl_->hash, md.data(), static_cast<ULONG>(md.size()), 0))) return {};
  impl_->ok = false;
  return detail::digest_hex(md);
}

std::vector<uint8_t> random_bytes(size_t n) {
  std::vector<uint8_t> out(n);
  for (size_t done = 0; done < n;) {
    auto part = static_cast<ULONG>(std::min<size_t>(n - done, 1u << 30));
    if (!succeeded(BCryptGenRandom(nullptr, out.data() + done, part, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) return {};
    done += part;
  }
  return out;
}

}  // namespace vorrel
