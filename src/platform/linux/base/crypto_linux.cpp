// SHA-256 and random bytes for base on Linux: OpenSSL's libcrypto.
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>

#include "base/hash.h"

namespace vorrel {

std::string sha256_hex(std::span<const uint8_t> bytes) {
  std::array<uint8_t, SHA256_DIGEST_LENGTH> md{};
  SHA256(bytes.data(), bytes.size(), md.data());
  return detail::digest_hex(md);
}

// `ok` latches the first failure: once false, add() skips the digest and hex() returns an empty
// string, so no caller gets a digest of partial input.
struct Sha256Stream::Impl {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
};

Sha256Stream::Sha256Stream() : impl_(new Impl) {}

Sha256Stream::~Sha256Stream() {
  EVP_MD_CTX_free(impl_->ctx);
  delete impl_;
}

void Sha256Stream::add(std::string_view piece) {
  size_ += piece.size();
  if (impl_->ok) impl_->ok = EVP_DigestUpdate(impl_->ctx, piece.data(), piece.size()) == 1;
}

std::string Sha256Stream::hex() {
  std::array<uint8_t, SHA256_DIGEST_LENGTH> md{};
  unsigned int n = 0;
  if (!impl_->ok || EVP_DigestFinal_ex(impl_->ctx, md.data(), &n) != 1 || n != SHA256_DIGEST_LENGTH) return {};
  // A finalised context takes no more input, so a second hex() gives an empty string and a later
  // add() changes only `size_`.
  impl_->ok = false;
  return detail::digest_hex(md);
}

std::vector<uint8_t> random_bytes(size_t n) {
  std::vector<uint8_t> out(n);
  // On failure the result is empty rather than n zero bytes, which a caller could mistake for
  // random ones.
  if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) return {};
  return out;
}

}  // namespace vorrel
