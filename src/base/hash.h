#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorrel {

// SHA-256 of the bytes as 64 lowercase hexadecimal characters.
std::string sha256_hex(std::string_view bytes);
std::string sha256_hex(std::span<const uint8_t> bytes);

// SHA-256 of bytes that come in pieces: hex() gives what sha256_hex gives for the
// pieces put together.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void add(std::string_view piece);
  // Every byte added so far.
  uint64_t size() const { return size_; }
  // Ends the stream: nothing may be added after it. Empty when the hash could not be
  // made (no memory): hash the bytes whole then.
  std::string hex();

 private:
  struct Impl;
  Impl* impl_;
  uint64_t size_ = 0;
};

std::string base64_encode(std::string_view bytes);
std::string base64_encode(std::span<const uint8_t> bytes);
// Standard alphabet with padding; none on any malformed input.
std::optional<std::string> base64_decode(std::string_view text);

// Cryptographically strong random bytes; empty on failure.
std::vector<uint8_t> random_bytes(size_t n);

namespace detail {
// A SHA-256 digest as sha256_hex writes it.
std::string digest_hex(std::span<const uint8_t, 32> digest);
}  // namespace detail

}  // namespace vorrel
