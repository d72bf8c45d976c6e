// The portable half of hashing: hex and Base64. SHA-256 and random bytes come from
// the system's cryptography (src/platform/<os>/base/crypto_<os>.cpp).
#include "base/hash.h"

#include <array>

namespace vorrel {

namespace detail {

std::string digest_hex(std::span<const uint8_t, 32> digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(64, '0');
  for (size_t i = 0; i < digest.size(); ++i) {
    // High half first: 0xAB becomes 'a', then 'b'.
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 15];
  }
  return out;
}

}  // namespace detail

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverse of kAlphabet: the 6-bit value for each of its characters, -1 for every other byte, '='
// included.
constexpr std::array<int8_t, 256> decode_table() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  return sha256_hex(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

std::string base64_encode(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(4 * ((bytes.size() + 2) / 3));
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = uint32_t{bytes[i]} << 16 | uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[(v >> shift) & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    // The one or two bytes left go to the top of the 24 bits, with zeros below. The single byte
    // 0x4D gives 0x4D0000, whose first two sextets are 19 and 16, so the text is "TQ==".
    uint32_t v = uint32_t{bytes[i]} << 16 | (rest == 2 ? uint32_t{bytes[i + 1]} << 8 : 0);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  return base64_encode(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<std::string> base64_decode(std::string_view text) {
  static constexpr auto kTable = decode_table();
  if (text.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  // A non-empty text has at least four characters here, so looking two back stays in range.
  if (!text.empty() && text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    uint32_t v = 0;
    // Collects four 6-bit values into 24 bits, with padding counted as zero. In "TQ==" pad is 2,
    // so '=' passes at k 2 and 3; in "T===" pad is also 2 and the '=' at k 1 is refused.
    for (size_t k = 0; k < 4; ++k) {
      char c = text[i + k];
      int8_t d = kTable[static_cast<uint8_t>(c)];
      // '=' only as the padding at the very end.
      if (d < 0 && !(c == '=' && last && k >= 4 - pad)) return std::nullopt;
      v = v << 6 | static_cast<uint32_t>(d < 0 ? 0 : d);
    }
    out += static_cast<char>(v >> 16);
    // One '=' drops the third byte of the last group, two drop the second as well.
    if (!last || pad < 2) out += static_cast<char>((v >> 8) & 0xff);
    if (!last || pad < 1) out += static_cast<char>(v & 0xff);
  }
  return out;
}

}  // namespace vorrel
