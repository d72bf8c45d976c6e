#pragma once
// PNGs put together from their filtered rows, to make damage that only shows once
// the rows are being undone.
#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace vorrel::test {

inline void append_be32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift & 0xff));
}

inline void append_png_chunk(std::string& out, const char* type, std::string_view data) {
  append_be32(out, static_cast<uint32_t>(data.size()));
  std::string body = std::string(type, 4) + std::string(data);
  out += body;
  append_be32(out, static_cast<uint32_t>(
                       crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

// An 8-bit PNG of colour type `colour` (2: RGB, 6: RGBA) whose image data is `rows`
// (each row's filter byte, then its bytes), deflated in one chunk.
inline std::string png_of_filtered_rows(uint32_t w, uint32_t h, uint8_t colour, std::string_view rows) {
  std::string ihdr;
  append_be32(ihdr, w);
  append_be32(ihdr, h);
  ihdr += std::string{'\x08', static_cast<char>(colour), '\0', '\0', '\0'};
  std::string z(compressBound(static_cast<uLong>(rows.size())), '\0');
  uLongf n = static_cast<uLongf>(z.size());
  compress2(reinterpret_cast<Bytef*>(z.data()), &n, reinterpret_cast<const Bytef*>(rows.data()),
            static_cast<uLong>(rows.size()), 6);
  z.resize(n);
  std::string out("\x89PNG\r\n\x1a\n", 8);
  append_png_chunk(out, "IHDR", ihdr);
  append_png_chunk(out, "IDAT", z);
  append_png_chunk(out, "IEND", "");
  return out;
}

// The filtered rows of a PNG whose image data is one chunk right after its header
// (as encode_png writes it); `size` is their length.
inline std::string filtered_rows_of(std::string_view png, size_t size) {
  auto u = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(png[i])); };
  uint32_t length = u(33) << 24 | u(34) << 16 | u(35) << 8 | u(36);
  std::string rows(size, '\0');
  uLongf made = static_cast<uLongf>(size);
  if (png.substr(37, 4) != "IDAT" || uncompress(reinterpret_cast<Bytef*>(rows.data()), &made,
                                                reinterpret_cast<const Bytef*>(png.data() + 41), length) != Z_OK)
    return {};
  rows.resize(made);
  return rows;
}

}  // namespace vorrel::test
