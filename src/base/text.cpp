/*
 * Converts between UTF-8 and UTF-16, measures and cuts text by characters, and trims, splits,
 * replaces and percent-encodes it. One strict sequence check underlies the UTF-8 side: validation
 * fails where it refuses a sequence, while decoding yields U+FFFD there and moves one byte, so
 * loops over arbitrary bytes still advance. The trimming functions return views into their
 * argument, whose storage must outlive the result. Case changes and case-blind comparisons touch
 * ASCII letters only.
 */
#include "base/text.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace vorrel {

// The value's range picks one to four bytes: U+20AC gives E2 82 AC. Nothing is checked here, so
// callers must pass a scalar value, not a surrogate or anything above 0x10FFFF.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

namespace {
constexpr char32_t kReplacement = 0xFFFD;

// Length of a valid sequence starting at i, or 0.
size_t valid_seq_len(std::string_view s, size_t i, char32_t* out) {
  // Unsigned, because a plain char may be negative and would fail the range tests on lead bytes.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    *out = c;
    return 1;
  }
  size_t n;
  char32_t cp;
  // C0 and C1 could only start overlong forms of ASCII, so leaving them out here spares two-byte
  // sequences the check after the loop.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // Refuses a sequence cut off by the end of the text before its missing bytes are read.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    unsigned char cc = b(i + k);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // E0 80 80 gives 0, an overlong form; ED A0 80 gives 0xD800, a surrogate; F4 90 80 80 gives
  // 0x110000, past the last code point.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  *out = cp;
  return n;
}
}  // namespace

// `i` must lie below text.size(), since the lead byte is read without a check.
char32_t decode_utf8(std::string_view text, size_t& i) {
  char32_t cp;
  size_t n = valid_seq_len(text, i, &cp);
  if (n == 0) {
    // Only one byte is passed, so a good character after a broken lead survives: E2 41 gives
    // U+FFFD, then "A".
    ++i;
    return kReplacement;
  }
  i += n;
  return cp;
}

namespace {

// Bytes from `i` on that are ASCII, taken eight at a time: the bulk of most texts.
size_t skip_ascii(std::string_view s, size_t i) {
  for (uint64_t w; i + 8 <= s.size(); i += 8) {
    // memcpy reads a word from any alignment. The mask tests the top bit of all eight bytes alike,
    // so byte order does not matter.
    std::memcpy(&w, s.data() + i, 8);
    if (w & 0x8080808080808080ull) break;
  }
  // Up to seven ASCII bytes may remain, before a non-ASCII byte or in a short tail, so callers
  // must still handle ASCII themselves.
  return i;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  char32_t cp;
  for (size_t i = 0; i < bytes.size();) {
    i = skip_ascii(bytes, i);
    // The skip can land on the end, where valid_seq_len would read past the text.
    if (i == bytes.size()) break;
    size_t n = valid_seq_len(bytes, i, &cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  // Only a first guess: each bad byte grows to the three bytes of U+FFFD, and the string may still
  // reallocate.
  out.reserve(bytes.size() + 8);
  for (size_t i = 0; i < bytes.size();) append_utf8(out, decode_utf8(bytes, i));
  return out;
}

void make_valid_utf8(std::string& bytes) {
  if (!is_valid_utf8(bytes)) bytes = utf8_lossy(bytes);
}

namespace {

// The conversions write into a buffer sized for the worst case and cut it after:
// clipboard texts run to megabytes, and ASCII, the common case, then costs one
// store per character. `unit(i)` gives unit i of n.
template <class Unit>
std::string units_to_utf8(size_t n, Unit unit) {
  std::string out(n * 3, '\0');
  char* o = out.data();
  for (size_t i = 0; i < n; ++i) {
    char32_t c = unit(i);
    if (c < 0x80) {
      *o++ = static_cast<char>(c);
      continue;
    }
    if (c >= 0xD800 && c <= 0xDBFF) {
      // After the last unit 0 stands in, which is no low surrogate, so a high one at the end
      // counts as unpaired.
      char16_t next = i + 1 < n ? unit(i + 1) : 0;
      if (next >= 0xDC00 && next <= 0xDFFF) {
        // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra step over `i` keeps
        // the low half from being read again.
        c = 0x10000 + ((c - 0xD800) << 10) + (next - 0xDC00);
        ++i;
      } else {
        // The following unit is not consumed; the next turn converts it on its own.
        c = kReplacement;
      }
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      c = kReplacement;
    }
    // A pair of units gives four bytes, each other unit at most three.
    if (c < 0x800) {
      *o++ = static_cast<char>(0xC0 | (c >> 6));
    } else if (c < 0x10000) {
      *o++ = static_cast<char>(0xE0 | (c >> 12));
      *o++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    } else {
      *o++ = static_cast<char>(0xF0 | (c >> 18));
      *o++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      *o++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    }
    *o++ = static_cast<char>(0x80 | (c & 0x3F));
  }
  out.resize(static_cast<size_t>(o - out.data()));
  return out;
}

}  // namespace

std::string utf16_to_utf8(std::u16string_view u) {
  return units_to_utf8(u.size(), [u](size_t i) { return u[i]; });
}

std::string utf16le_to_utf8(std::string_view bytes) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  // Put together from single bytes, so neither the machine's byte order nor the buffer's alignment
  // matters: 41 00 gives 0x41.
  auto unit = [b](size_t i) { return static_cast<char16_t>(b[2 * i] | b[2 * i + 1] << 8); };
  size_t n = 0;
  while (n < bytes.size() / 2 && unit(n) != 0) ++n;
  return units_to_utf8(n, unit);
}

size_t utf16_length(std::string_view text) {
  size_t n = 0;
  for (size_t i = 0; i < text.size();) {
    size_t ascii_end = skip_ascii(text, i);
    n += ascii_end - i;
    i = ascii_end;
    // Up to the next word boundary one byte at a time.
    for (size_t end = std::min(text.size(), i + 8); i < end; ++i) {
      auto c = static_cast<unsigned char>(text[i]);
      // Each byte that is not a continuation counts one unit, and a four-byte lead one more for
      // its surrogate pair: "a", "é" and U+1F600 give 1 + 1 + 2 = 4. Continuations add nothing, so
      // the loop may stop inside a character.
      n += ((c & 0xC0) != 0x80) + (c >= 0xF0);
    }
  }
  return n;
}

std::u16string utf8_to_utf16(std::string_view text) {
  // Never more units than bytes: four bytes give two units, fewer give one.
  std::u16string out(text.size(), u'\0');
  char16_t* o = out.data();
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      *o++ = c;
      ++i;
      continue;
    }
    char32_t cp = decode_utf8(text, i);
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600: its upper ten bits, 0x3D, give D83D and its lower ten, 0x200, give
      // DE00.
      cp -= 0x10000;
      *o++ = static_cast<char16_t>(0xD800 + (cp >> 10));
      *o++ = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      *o++ = static_cast<char16_t>(cp);
    }
  }
  out.resize(static_cast<size_t>(o - out.data()));
  return out;
}

size_t char_count(std::string_view text) {
  size_t n = 0;
  for (size_t i = 0; i < text.size();) {
    decode_utf8(text, i);
    ++n;
  }
  return n;
}

// For "éa", n = 1 gives 2 and any n from 2 on gives 3, the size.
size_t char_offset(std::string_view text, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < text.size(); ++k) decode_utf8(text, i);
  return i;
}

std::string cut_chars(std::string_view text, size_t n) { return std::string(text.substr(0, char_offset(text, n))); }

std::string truncate_chars(std::string_view text, size_t n) {
  size_t off = char_offset(text, n);
  // Reaching the end means there were at most `n` characters. Otherwise the result has n + 1,
  // counting the ellipsis.
  if (off >= text.size()) return std::string(text);
  std::string out(text.substr(0, off));
  out += "…";
  return out;
}

bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_unicode(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t i = start;
    // Decoding moves `i` even past a character that is kept, so `start` follows only once it
    // proved to be a space.
    if (!is_unicode_space(decode_utf8(text, i))) break;
    start = i;
  }
  // From the end backwards, one character at a time, so that a long text costs only
  // its trailing white space (the list trims each entry's whole content every frame).
  // A space is a valid sequence whose lead byte lies at most three bytes before the
  // end; decoding from there reaches the end exactly as the forward reading would.
  size_t end = text.size();
  while (end > start) {
    size_t lead = end - 1;
    while (lead > start && end - lead < 4 && (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80) --lead;
    size_t i = lead;
    const char32_t c = decode_utf8(text, i);
    // If decoding stops short of `end`, the last bytes are not one whole character and stay.
    if (i != end || !is_unicode_space(c)) break;
    end = lead;
  }
  return text.substr(start, end - start);
}

std::string_view trim_ascii(std::string_view text) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && sp(text.front())) text.remove_prefix(1);
  while (!text.empty() && sp(text.back())) text.remove_suffix(1);
  return text;
}

std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string to_upper_ascii(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  // Lowering ASCII keeps the length, so unequal sizes settle it without making two copies.
  return a.size() == b.size() && to_lower_ascii(a) == to_lower_ascii(b);
}

bool ends_with_ignore_ascii_case(std::string_view text, std::string_view suffix) {
  // The size test comes first because the subtraction would wrap for a suffix longer than the
  // text.
  return text.size() >= suffix.size() && equals_ignore_ascii_case(text.substr(text.size() - suffix.size()), suffix);
}

// "a\r\n\nb\n" gives "a", "" and "b"; an empty text gives no lines.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(start, end - start);
    // A "\r" ending a last line without "\n" is kept.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.emplace_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  // An empty `from` would match at `pos` forever without moving it.
  if (from.empty()) return std::string(text);
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text, pos, hit - pos);
    out += to;
    // Going on behind the match keeps matches from overlapping: "aaa" with "aa" replaced by "b"
    // gives "ba".
    pos = hit + from.size();
  }
  out.append(text, pos);
  return out;
}

size_t count_occurrences(std::string_view text, std::string_view from) {
  // Zero agrees with replace_all, which leaves the text unchanged for an empty `from`.
  if (from.empty()) return 0;
  size_t n = 0;
  for (size_t hit = text.find(from); hit != std::string_view::npos; hit = text.find(from, hit + from.size())) ++n;
  return n;
}

std::optional<size_t> replaced_size(std::string_view text, std::string_view from, size_t to_size, size_t limit) {
  const size_t n = count_occurrences(text, from);
  // What stays of the text; each occurrence adds to_size.
  const size_t kept = text.size() - n * from.size();
  if (kept > limit) return std::nullopt;
  // Division avoids overflow in n * to_size. With kept 4, limit 10 and to_size 3, two occurrences
  // fit and a third is refused.
  if (to_size > 0 && n > (limit - kept) / to_size) return std::nullopt;
  return kept + n * to_size;
}

// Works on bytes, so "é" becomes "%C3%A9". A "%" is encoded too unless `keep` holds it, so
// encoding twice changes the text again.
std::string percent_encode(std::string_view bytes, std::string_view keep) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~' ||
                            keep.find(static_cast<char>(c)) != std::string_view::npos;
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(HEX[c >> 4]);
      out.push_back(HEX[c & 15]);
    }
  }
  return out;
}

}  // namespace vorrel
