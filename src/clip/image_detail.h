#pragma once
// What the picture and file-list readers and writers of this folder share: the
// little-endian fields of the clipboard's Windows formats, the check of a stated size
// against the pixel cap, and the bitmap reader that BMP files go through too.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "clip/image.h"

namespace vorrel::image_detail {

inline uint16_t get_u16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}
inline uint32_t get_u32(std::string_view b, size_t at) {
  return static_cast<uint32_t>(get_u16(b, at)) | static_cast<uint32_t>(get_u16(b, at + 2)) << 16;
}
inline void put_u16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}
inline void put_u32(std::string& out, uint32_t v) {
  put_u16(out, static_cast<uint16_t>(v & 0xffff));
  put_u16(out, static_cast<uint16_t>(v >> 16));
}

inline Result<void> check_pixel_count(uint64_t width, uint64_t height) {
  if (width == 0 || height == 0) return fail("图片尺寸为 0");
  if (width * height > MAX_IMAGE_PIXELS)
    return fail(Error::with_cause("图片尺寸超出上限", std::to_string(width) + "×" + std::to_string(height)));
  return {};
}

// The picture of `dib` (an info header, a colour table or masks, pixels) whose pixel
// array starts `pixel_offset` bytes into it; bounded by the bytes present.
Result<RgbaImage> decode_dib_pixels(std::string_view dib, uint64_t pixel_offset);

}  // namespace vorrel::image_detail
