// The text conversions every outside text goes through: UTF-8 checks and repair,
// UTF-16, cutting by characters.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::string fixed = vorrel::utf8_lossy(bytes);
  if (!vorrel::is_valid_utf8(fixed)) __builtin_trap();
  // Repair must leave text that is already valid untouched.
  if (vorrel::is_valid_utf8(bytes) && fixed != bytes) __builtin_trap();
  if (vorrel::utf16_to_utf8(vorrel::utf8_to_utf16(fixed)) != fixed) __builtin_trap();
  // The raw bytes also serve as UTF-16, low byte first, and an odd last byte is dropped: 5 bytes
  // give 2 units. Bytes 3D D8 alone give 0xD83D, a surrogate without its partner, which must still
  // convert to valid UTF-8.
  std::u16string units(size / 2, u'\0');
  for (size_t i = 0; i < units.size(); ++i) units[i] = static_cast<char16_t>(data[2 * i] | data[2 * i + 1] << 8);
  if (!vorrel::is_valid_utf8(vorrel::utf16_to_utf8(units))) __builtin_trap();
  size_t n = vorrel::char_count(fixed);
  (void)vorrel::char_offset(fixed, n / 2);
  // Halving by characters, 5 to 2 for instance, must not split a multi-byte sequence.
  std::string cut = vorrel::truncate_chars(fixed, n / 2);
  if (!vorrel::is_valid_utf8(cut)) __builtin_trap();
  (void)vorrel::trim_unicode(fixed);
  return 0;
}
