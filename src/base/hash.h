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

std::string base64_encode(std::string_view bytes);
std::string base64_encode(std::span<const uint8_t> bytes);
// Standard alphabet with padding; none on any malformed input.
std::optional<std::string> base64_decode(std::string_view text);

// Cryptographically strong random bytes; empty on failure.
std::vector<uint8_t> random_bytes(size_t n);

}  // namespace vorrel
