#pragma once
// Text helpers. Strings are UTF-8 throughout; "characters" are Unicode scalar values.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorrel {

// UTF-16 units to UTF-8; unpaired surrogates become U+FFFD.
std::string utf16_to_utf8(std::u16string_view units);
// UTF-8 to UTF-16 units; invalid bytes become U+FFFD.
std::u16string utf8_to_utf16(std::string_view text);
// Any bytes to valid UTF-8, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// utf8_lossy in place: valid text (the common case) keeps its buffer.
void make_valid_utf8(std::string& bytes);
// UTF-16LE bytes up to the first 0 unit (an odd last byte is ignored) to UTF-8;
// unpaired surrogates become U+FFFD.
std::string utf16le_to_utf8(std::string_view bytes);
// The number of UTF-16 units of valid UTF-8 text.
size_t utf16_length(std::string_view text);
bool is_valid_utf8(std::string_view bytes);

// Number of characters in valid UTF-8 text.
size_t char_count(std::string_view text);
// Byte offset of the start of character `n` (or text.size()).
size_t char_offset(std::string_view text, size_t n);
// The first `n` characters, with "…" appended only when something was removed.
std::string truncate_chars(std::string_view text, size_t n);
// The first `n` characters, nothing appended.
std::string cut_chars(std::string_view text, size_t n);

// Unicode White_Space property.
bool is_unicode_space(char32_t c);
// Unicode white space (as in the White_Space property) at both ends removed.
std::string_view trim_unicode(std::string_view text);
// Space, tab, CR, LF at both ends removed.
std::string_view trim_ascii(std::string_view text);
std::string to_lower_ascii(std::string_view text);
std::string to_upper_ascii(std::string_view text);
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);
bool ends_with_ignore_ascii_case(std::string_view text, std::string_view suffix);

// Splits at "\n"; a "\r" right before the "\n" is removed. A final "\n" starts no line.
std::vector<std::string> split_lines(std::string_view text);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
// Every occurrence of `from` (not empty) replaced by `to`, left to right; replaced
// text is not searched again.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);
// The occurrences replace_all would replace.
size_t count_occurrences(std::string_view text, std::string_view from);
// The size of replace_all's result, counted without building it; none when it would
// exceed `limit`.
std::optional<size_t> replaced_size(std::string_view text, std::string_view from, size_t to_size, size_t limit);

// Every byte outside the RFC 3986 unreserved set (letters, digits, "-._~") and
// outside `keep` as "%" and two upper-case hexadecimal digits.
std::string percent_encode(std::string_view bytes, std::string_view keep = {});

// Decodes one character at `i`, advancing `i`; invalid bytes give U+FFFD and advance one byte.
char32_t decode_utf8(std::string_view text, size_t& i);
void append_utf8(std::string& out, char32_t cp);

}  // namespace vorrel
