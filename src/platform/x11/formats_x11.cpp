/*
 * Converts clipboard contents between the forms X programs exchange and those used elsewhere: file
 * lists as drop blocks, URI lists or GNOME's copied-files text, text as UTF-16LE or Latin-1, and
 * pictures as bare DIBs or BMP files. The functions share no state. Both URI readers go through
 * uri_lines_to_paths, which drops unusable lines, while both URI writers go through file_uri,
 * which fails on a relative path.
 */
#include "platform/x11/formats_x11.h"

#include <unistd.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "base/text.h"

namespace vorrel::platform::x11 {

namespace {

// Five 32-bit fields, as build_file_drop writes them: 5 * 4 = 20.
constexpr uint32_t DROP_HEADER_SIZE = 20;

// Little-endian whatever the machine: bytes 14 00 00 00 (hex) give 20. The caller makes sure that
// four bytes exist at `at`.
uint32_t get_u32(std::string_view b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

uint16_t get_u16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8));
}

void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void put_u16(std::string& out, char16_t u) {
  out.push_back(static_cast<char>(u & 0xFF));
  out.push_back(static_cast<char>(u >> 8));
}

// An odd last byte is dropped.
std::u16string units_of(std::string_view bytes) {
  std::u16string units;
  units.reserve(bytes.size() / 2);
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) units.push_back(static_cast<char16_t>(get_u16(bytes, i)));
  return units;
}

// Only an absolute path has a file URI: "file://" followed by a relative one names
// a host ("file://relative/x.txt").
Result<std::string> file_uri(std::string_view path) {
  if (!path.starts_with('/'))
    return fail(Error::with_cause("文件列表只能包含绝对路径", "\"" + std::string(path) + "\""));
  return "file://" + percent_encode(path, "/");
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    int hi = -1, lo = -1;
    // A broken escape stays as it is: "%41" becomes 'A' (4 * 16 + 1 = 65), but "%4" at the end or
    // "%zz" is copied unchanged.
    if (s[i] == '%' && i + 2 < s.size() && (hi = hex_value(s[i + 1])) >= 0 && (lo = hex_value(s[i + 2])) >= 0) {
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The buffer starts zeroed and its last byte is withheld from gethostname, so the name always ends
// in a NUL. If the call fails, only an empty host or "localhost" counts as local.
bool is_local_host(std::string_view host) {
  if (host.empty() || host == "localhost") return true;
  std::array<char, 256> name{};
  if (gethostname(name.data(), name.size() - 1) != 0) return false;
  return host == std::string_view(name.data());
}

// The local path of one "file:" URI, empty when it is not one.
std::string uri_to_path(std::string_view uri) {
  constexpr std::string_view scheme = "file:";
  if (uri.size() < scheme.size() || !equals_ignore_ascii_case(uri.substr(0, scheme.size()), scheme)) return {};
  std::string_view rest = uri.substr(scheme.size());
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos || !is_local_host(rest.substr(0, slash))) return {};
    rest.remove_prefix(slash);
  }
  if (!rest.starts_with('/')) return {};
  // Cut before decoding, so that an escaped "%3F" stays in the file name as '?'.
  if (size_t cut = rest.find_first_of("?#"); cut != std::string_view::npos) rest = rest.substr(0, cut);
  return utf8_lossy(percent_decode(rest));
}

std::vector<std::string> uri_lines_to_paths(const std::vector<std::string>& lines, size_t first) {
  std::vector<std::string> paths;
  for (size_t i = first; i < lines.size(); ++i) {
    std::string_view line = trim_ascii(lines[i]);
    if (line.empty() || line.starts_with('#')) continue;
    std::string path = uri_to_path(line);
    if (!path.empty()) paths.push_back(std::move(path));
  }
  return paths;
}

}  // namespace

// The first field says where the list starts and the fifth whether it is UTF-16. An empty entry or
// the end of the data closes the list: in "a\0b\0\0", start goes 0, 2, 4 and stops there. An
// offset equal to the block size gives no paths.
Result<std::vector<std::string>> parse_file_drop(std::string_view block) {
  if (block.size() < DROP_HEADER_SIZE) return fail("文件列表数据过短");
  uint32_t offset = get_u32(block, 0);
  bool wide = get_u32(block, 16) != 0;
  if (offset < DROP_HEADER_SIZE || offset > block.size()) return fail("文件列表偏移无效");
  std::vector<std::string> paths;
  std::string_view list = block.substr(offset);
  if (wide) {
    std::u16string units = units_of(list);
    size_t start = 0;
    while (start < units.size() && units[start] != 0) {
      size_t end = units.find(u'\0', start);
      if (end == std::u16string::npos) end = units.size();
      paths.push_back(utf16_to_utf8(std::u16string_view(units).substr(start, end - start)));
      start = end + 1;
    }
  } else {
    size_t start = 0;
    while (start < list.size() && list[start] != 0) {
      size_t end = list.find('\0', start);
      if (end == std::string_view::npos) end = list.size();
      paths.push_back(utf8_lossy(list.substr(start, end - start)));
      start = end + 1;
    }
  }
  return paths;
}

// Each path ends in a NUL unit and one more closes the list: "/a" takes 20 + 6 + 2 = 28 bytes, no
// paths 22.
std::string build_file_drop(const std::vector<std::string>& paths) {
  std::string out;
  put_u32(out, DROP_HEADER_SIZE);
  put_u32(out, 0);
  put_u32(out, 0);
  put_u32(out, 0);
  put_u32(out, 1);
  for (const auto& p : paths) {
    for (char16_t u : utf8_to_utf16(p)) put_u16(out, u);
    put_u16(out, 0);
  }
  put_u16(out, 0);
  return out;
}

// One relative path fails the whole list, so no shortened list is returned.
Result<std::string> paths_to_uri_list(const std::vector<std::string>& paths) {
  std::string out;
  for (const auto& p : paths) {
    auto uri = file_uri(p);
    if (!uri) return fail(uri.error());
    out += *uri;
    out += "\r\n";
  }
  return out;
}

std::vector<std::string> uri_list_to_paths(std::string_view list) { return uri_lines_to_paths(split_lines(list), 0); }

// The newline goes before each URI, so the text ends without one.
Result<std::string> paths_to_gnome_copied_files(const std::vector<std::string>& paths) {
  std::string out = "copy";
  for (const auto& p : paths) {
    auto uri = file_uri(p);
    if (!uri) return fail(uri.error());
    out += "\n";
    out += *uri;
  }
  return out;
}

std::vector<std::string> gnome_copied_files_to_paths(std::string_view data) {
  std::vector<std::string> lines = split_lines(data);
  if (lines.empty()) return {};
  std::string_view verb = trim_ascii(lines[0]);
  // Some writers leave the verb out and start with the first URI.
  size_t first = (verb == "copy" || verb == "cut") ? 1 : 0;
  return uri_lines_to_paths(lines, first);
}

// The closing NUL is part of the result: "A" gives the four bytes 41 00 00 00.
std::string utf8_to_utf16le(std::string_view text) {
  std::u16string units = utf8_to_utf16(text);
  units.push_back(u'\0');
  std::string out(units.size() * 2, '\0');
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out.data(), units.data(), out.size());
  } else {
    for (size_t i = 0; i < units.size(); ++i) {
      out[2 * i] = static_cast<char>(units[i] & 0xff);
      out[2 * i + 1] = static_cast<char>(units[i] >> 8);
    }
  }
  return out;
}

// Latin-1 bytes equal their code points. The loop variable is unsigned because a signed char would
// turn 0xE9 negative.
std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) append_utf8(out, c);
  return out;
}

std::string utf8_to_latin1(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    // decode_utf8 moves i forward; the loop has no step of its own.
    char32_t cp = decode_utf8(text, i);
    out.push_back(cp <= 0xFF ? static_cast<char>(cp) : '?');
  }
  return out;
}

// The file header needs the offset of the pixels, which lie behind the DIB header and any colour
// table or masks. With a 40-byte header, 24 bits and compression 0 give 14 + 40 = 54; 8 bits with
// no colour count give 14 + 40 + 4 * 256 = 1078; 16 bits with compression 3 give 14 + 40 + 12 =
// 66.
std::string dib_to_bmp_file(std::string_view dib) {
  uint32_t header = dib.size() >= 4 ? get_u32(dib, 0) : 0;
  uint32_t table = 0;
  if (dib.size() >= 20) {
    uint16_t bits = get_u16(dib, 14);
    uint32_t compression = get_u32(dib, 16);
    uint32_t used = dib.size() >= 36 ? get_u32(dib, 32) : 0;
    if (bits <= 8) {
      table = 4 * (used != 0 ? used : (1u << bits));
    } else if (compression == 3 && header == 40) {
      table = 12;
    }
  }
  std::string out = "BM";
  put_u32(out, static_cast<uint32_t>(14 + dib.size()));
  put_u32(out, 0);
  put_u32(out, 14 + header + table);
  out.append(dib);
  return out;
}

// Undoes dib_to_bmp_file by dropping the 14 bytes it puts in front.
Result<std::string> bmp_file_to_dib(std::string_view bmp) {
  if (bmp.size() < 14 || !bmp.starts_with("BM")) return fail("不是 BMP 数据");
  return std::string(bmp.substr(14));
}

}  // namespace vorrel::platform::x11
