// Clipboard bitmaps: our own reader, bounded by the bytes present, and the writer of
// the 32-bit form with alpha that the program offers.
#include <algorithm>
#include <cstring>
#include <string>

#include "clip/image.h"
#include "clip/image_detail.h"

namespace vorrel {

namespace image_detail {

namespace {

// The header of a bitmap reduced to what the pixel loop needs. dib_layout fills the sizes, bit
// count and compression; decode_dib_pixels sets the masks afterwards, since these depend on both.
struct DibLayout {
  uint32_t header_size = 0;
  int64_t width = 0;
  int64_t height = 0;  // negative: rows from the top
  uint16_t bits = 0;
  uint32_t compression = 0;
  uint32_t masks[4] = {};  // R, G, B, A
  bool has_alpha_mask = false;
  uint32_t palette_entry = 4;  // bytes per colour-table entry (3 for the old core header)
};

constexpr uint32_t BI_RGB = 0, BI_BITFIELDS = 3;

// The value of `v` under `mask`, scaled to 0..255.
struct MaskChannel {
  uint32_t mask = 0;
  unsigned shift = 0;
  uint32_t max = 0;
  // A zero mask returns before the shift loop, which would otherwise never find a set bit. For
  // 0x7c00 the shift is 10 and max is 31.
  explicit MaskChannel(uint32_t m) : mask(m) {
    if (!m) return;
    while (!(m >> shift & 1)) ++shift;
    max = m >> shift;
  }
  uint8_t operator()(uint32_t v) const {
    if (!mask) return 0;
    // Rounded to nearest: 16 under a five-bit mask gives (16 * 255 + 15) / 31 = 132. The product
    // is taken in 64 bits because a mask may cover all 32.
    return static_cast<uint8_t>((static_cast<uint64_t>((v & mask) >> shift) * 255 + max / 2) / max);
  }
};

Result<DibLayout> dib_layout(std::string_view dib) {
  DibLayout d;
  d.header_size = get_u32(dib, 0);
  // The 12-byte header has 16-bit unsigned sizes, so its rows can only run from the bottom up, and
  // it has no compression field.
  if (d.header_size == 12) {
    d.width = get_u16(dib, 4);
    d.height = get_u16(dib, 6);
    d.bits = get_u16(dib, 10);
    d.palette_entry = 3;
  } else if (d.header_size >= 16 && d.header_size <= dib.size()) {
    // Through int32_t first, so that the sign survives the widening; in int64_t even the most
    // negative height can then be negated.
    d.width = static_cast<int32_t>(get_u32(dib, 4));
    d.height = static_cast<int32_t>(get_u32(dib, 8));
    d.bits = get_u16(dib, 14);
    d.compression = get_u32(dib, 16);
  } else {
    return fail("位图信息头无效");
  }
  if (d.width < 0) return fail("位图宽度为负");
  return d;
}

}  // namespace

// Decodes the pixels at `pixel_offset`, counted from the start of the info header, into top-down
// RGBA. Every size the header states is checked against `dib` before the picture is allocated.
Result<RgbaImage> decode_dib_pixels(std::string_view dib, uint64_t pixel_offset) {
  auto layout = dib_layout(dib);
  if (!layout) return fail(layout.error());
  DibLayout& d = *layout;
  uint64_t width = static_cast<uint64_t>(d.width);
  uint64_t height = static_cast<uint64_t>(d.height < 0 ? -d.height : d.height);
  if (auto ok = check_pixel_count(width, height); !ok) return fail(ok.error());

  bool indexed = d.bits == 1 || d.bits == 2 || d.bits == 4 || d.bits == 8;
  bool direct = d.bits == 16 || d.bits == 24 || d.bits == 32;
  if (!indexed && !direct) return fail(Error::with_cause("位图格式不支持", std::to_string(d.bits) + " 位"));
  if (d.compression == BI_BITFIELDS) {
    if ((d.bits != 16 && d.bits != 32) || d.header_size < 40) return fail("位图格式不支持");
    // Masks follow a plain 40-byte header, or sit in the same place inside the later,
    // larger headers (the alpha mask only in those of 56 bytes and more).
    constexpr size_t at = 40;
    size_t count = d.header_size >= 56 ? 4 : 3;
    if (at + 4 * count > dib.size()) return fail("位图掩码缺失");
    for (size_t k = 0; k < count; ++k) d.masks[k] = get_u32(dib, at + 4 * k);
    // An alpha mask of zero means no alpha at all: the pixels then come out opaque instead of
    // transparent.
    d.has_alpha_mask = count == 4 && d.masks[3] != 0;
  } else if (d.compression != BI_RGB) {
    return fail(Error::with_cause("位图格式不支持", "压缩方式 " + std::to_string(d.compression)));
  } else if (d.bits == 16) {
    d.masks[0] = 0x7c00, d.masks[1] = 0x03e0, d.masks[2] = 0x001f;
  } else if (d.bits == 32) {
    d.masks[0] = 0x00ff0000, d.masks[1] = 0x0000ff00, d.masks[2] = 0x000000ff, d.masks[3] = 0xff000000;
    d.has_alpha_mask = true;
  }

  // The colour table sits between the header and the pixels.
  uint64_t palette_count = 0;
  if (indexed) {
    uint32_t used = d.header_size >= 36 ? get_u32(dib, 32) : 0;
    // The stated count is capped at what the bit depth can index, which also keeps it within
    // palette[256]: at 8 bits, 0 and 1000 both become 256, while 16 stays 16.
    palette_count = std::min<uint64_t>(used != 0 ? used : 1u << d.bits, 1u << d.bits);
    if (d.header_size + palette_count * d.palette_entry > dib.size()) return fail("位图颜色表不完整");
  }
  // Rows are padded to four bytes: three pixels at 24 bits are 72 bits, so 9 bytes of data take
  // 12.
  uint64_t row_bytes = (width * d.bits + 31) / 32 * 4;
  // The offset is tested first so the subtraction cannot wrap, and dividing avoids a
  // rows-times-height product that could overflow.
  if (pixel_offset > dib.size() || (dib.size() - pixel_offset) / row_bytes < height)
    return fail(Error::with_cause("位图数据不足以容纳所述像素", std::to_string(width) + "×" + std::to_string(height)));

  uint8_t palette[256][4] = {};
  for (uint64_t k = 0; k < palette_count; ++k) {
    // Table entries are stored blue, green, red; the fourth byte, where there is one, is ignored
    // and the colour made opaque.
    size_t at = d.header_size + k * d.palette_entry;
    palette[k][0] = static_cast<uint8_t>(dib[at + 2]);
    palette[k][1] = static_cast<uint8_t>(dib[at + 1]);
    palette[k][2] = static_cast<uint8_t>(dib[at]);
    palette[k][3] = 255;
  }
  MaskChannel r(d.masks[0]), g(d.masks[1]), b(d.masks[2]), a(d.masks[3]);

  RgbaImage img{static_cast<uint32_t>(width), static_cast<uint32_t>(height), {}};
  img.pixels.resize(width * height * 4);
  bool any_alpha = false;
  for (uint64_t y = 0; y < height; ++y) {
    const auto* row = reinterpret_cast<const uint8_t*>(dib.data() + pixel_offset + row_bytes * y);
    // Bottom-up rows are flipped: of three rows, the first stored one becomes output row 2.
    uint64_t out_y = d.height < 0 ? y : height - 1 - y;
    uint8_t* out = img.pixels.data() + out_y * width * 4;
    for (uint64_t x = 0; x < width; ++x, out += 4) {
      if (indexed) {
        uint64_t bit = x * d.bits;
        // The leftmost pixel sits in the highest bits. At 4 bits, x = 3 starts at bit 12, so it is
        // the low half of the second byte.
        unsigned index = row[bit / 8] >> (8 - d.bits - bit % 8) & ((1u << d.bits) - 1);
        std::memcpy(out, palette[index < palette_count ? index : 0], 4);
        // An index past the table becomes opaque black: entry 0 supplied the alpha of 255, and its
        // colour is cleared here.
        if (index >= palette_count) out[0] = out[1] = out[2] = 0;
        continue;
      }
      uint32_t v = 0;
      const uint8_t* p = row + x * (d.bits / 8);
      for (unsigned k = 0; k < d.bits / 8u; ++k) v |= static_cast<uint32_t>(p[k]) << (8 * k);
      // 24-bit pixels have no masks set, so their bytes are reordered directly.
      if (d.bits == 24) {
        out[0] = p[2], out[1] = p[1], out[2] = p[0], out[3] = 255;
        continue;
      }
      out[0] = r(v), out[1] = g(v), out[2] = b(v);
      out[3] = d.has_alpha_mask ? a(v) : 255;
      any_alpha |= out[3] != 0;
    }
  }
  // Many programs leave the fourth byte of 32-bit pixels at 0 without meaning
  // transparency: a picture with no visible pixel at all is taken as opaque.
  if (d.has_alpha_mask && !any_alpha)
    for (size_t i = 3; i < img.pixels.size(); i += 4) img.pixels[i] = 255;
  return img;
}

}  // namespace image_detail

using image_detail::decode_dib_pixels;
using image_detail::get_u16;
using image_detail::get_u32;
using image_detail::put_u16;
using image_detail::put_u32;

// Counted from the start of a BMP file, so the 14-byte file header is included although `dib`
// lacks it. A 40-byte header at 8 bits with no stated colour count gives 14 + 40 + 1024 = 1078.
uint64_t dib_pixel_offset(std::string_view dib) {
  uint32_t header_size = get_u32(dib, 0);
  uint16_t bit_count = get_u16(dib, 14);
  uint32_t compression = get_u32(dib, 16);
  uint32_t colours_used = dib.size() >= 36 ? get_u32(dib, 32) : 0;
  uint64_t table = 0;
  if (bit_count <= 8) {
    table = 4 * static_cast<uint64_t>(colours_used != 0 ? colours_used : 1u << bit_count);
  } else if (compression == 3 && header_size == 40) {
    table = 12;  // the three BI_BITFIELDS masks after a plain info header
  }
  return 14 + static_cast<uint64_t>(header_size) + table;
}

std::string bmp_file_header(std::string_view dib) {
  std::string h = "BM";
  put_u32(h, static_cast<uint32_t>(std::min<uint64_t>(14 + dib.size(), UINT32_MAX)));
  put_u32(h, 0);
  put_u32(h, static_cast<uint32_t>(std::min<uint64_t>(dib_pixel_offset(dib), UINT32_MAX)));
  return h;
}

Result<RgbaImage> decode_dib(std::string_view dib) {
  if (dib.size() < 20) return fail("DIB 数据过短");
  uint64_t offset = dib_pixel_offset(dib);
  // The 12-byte header keeps its bit count at 10 and has three-byte table entries, so the general
  // offset does not hold for it; 8 bits give 14 + 12 + 768 = 794.
  if (get_u32(dib, 0) == 12) offset = 14 + 12 + 3 * (get_u16(dib, 10) <= 8 ? uint64_t{1} << get_u16(dib, 10) : 0);
  auto img = decode_dib_pixels(dib, offset - 14);
  if (!img) return fail(Error::wrap("DIB 解码失败", img.error()));
  return img;
}

// The masks land at byte 40, where decode_dib_pixels looks for them. A picture whose alpha is zero
// throughout reads back opaque through that decoder.
std::string encode_dibv5(const RgbaImage& image) {
  std::string out;
  size_t row = static_cast<size_t>(image.width) * 4;
  out.reserve(124 + row * image.height);
  put_u32(out, 124);
  put_u32(out, image.width);
  put_u32(out, image.height);  // positive: bottom-up rows
  put_u16(out, 1);             // planes
  put_u16(out, 32);            // bits per pixel
  put_u32(out, 3);             // BI_BITFIELDS
  put_u32(out, static_cast<uint32_t>(std::min<uint64_t>(row * image.height, UINT32_MAX)));
  put_u32(out, 2835);  // 72 dpi
  put_u32(out, 2835);
  put_u32(out, 0);  // colours used
  put_u32(out, 0);  // colours important
  put_u32(out, 0x00ff0000);
  put_u32(out, 0x0000ff00);
  put_u32(out, 0x000000ff);
  put_u32(out, 0xff000000);
  put_u32(out, 0x73524742);   // 'sRGB'
  out.append(36 + 12, '\0');  // end points and gamma, unused with sRGB
  put_u32(out, 4);            // LCS_GM_IMAGES
  out.append(12, '\0');       // no profile, reserved
  // Last row first, to match the positive height. Blue, green, red, alpha in memory is what the
  // masks describe in a little-endian word, and four-byte pixels need no row padding.
  for (uint32_t y = image.height; y-- > 0;) {
    const uint8_t* p = image.pixels.data() + row * y;
    for (uint32_t x = 0; x < image.width; ++x, p += 4) {
      out.push_back(static_cast<char>(p[2]));
      out.push_back(static_cast<char>(p[1]));
      out.push_back(static_cast<char>(p[0]));
      out.push_back(static_cast<char>(p[3]));
    }
  }
  return out;
}

}  // namespace vorrel
