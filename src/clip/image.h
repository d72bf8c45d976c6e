#pragma once
// Pictures as the capture steps pass them around (8-bit RGBA), their PNG form, the
// clipboard's bitmap form, and the file-drop block of a file list.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vorrel {

// Width and height, then four bytes per pixel (R, G, B, A, straight alpha), row after
// row from the top, each row directly after the one before.
struct RgbaImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;
  bool operator==(const RgbaImage&) const = default;
};

struct ImageSize {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const ImageSize&) const = default;
};

// The box a thumbnail is fitted into.
inline constexpr ImageSize THUMB_MAX_SIZE{240, 88};

// Pictures come from other programs: anything larger is refused before its pixels
// are allocated (400 MB of RGBA at this size).
inline constexpr uint64_t MAX_IMAGE_PIXELS = 100'000'000;

// A picture from `width`, `height` and RGBA bytes; bytes beyond width × height × 4
// are ignored, fewer fail with "RGBA 缓冲尺寸不匹配".
Result<RgbaImage> rgba_image_from(uint32_t width, uint32_t height, std::string_view bytes);

// A PNG (by its signature, through libpng) or a BMP file (our bitmap reader), as
// 8-bit RGBA; other formats fail. Both come from other programs: a zero side, more
// than MAX_IMAGE_PIXELS, or a stated size the bytes cannot hold is refused before
// any pixel is allocated. Fails with "图片解码失败" and the reason as its cause.
Result<RgbaImage> decode_image(std::string_view bytes);

// 8-bit RGBA PNG, fast compression, adaptive filtering per row. Equal pixels always
// give equal bytes: content hashes are taken over them.
Result<std::string> encode_png(const RgbaImage& image);

// The size a picture gets when fitted into THUMB_MAX_SIZE keeping its aspect ratio
// (never enlarged; each side at least 1).
ImageSize thumbnail_size(uint32_t width, uint32_t height);

// The picture scaled to `size` by area averaging; linear in the pixel count whatever
// the aspect ratio. An empty picture or size gives an empty picture.
RgbaImage downscale(const RgbaImage& image, ImageSize size);

// The picture fitted into THUMB_MAX_SIZE; a copy when it already fits.
RgbaImage make_thumbnail(const RgbaImage& image);

struct EncodedClipImage {
  std::string png;
  std::string thumb_png;
};

// The PNG of the whole picture and that of its thumbnail.
Result<EncodedClipImage> encode_clip_image(const RgbaImage& image);

struct ClipImageOfPng {
  Result<EncodedClipImage> encoded;
  bool decoded = false;  // false: `encoded` holds decode_image's error
};

// decode_image of `png`, then encode_clip_image of its picture: the same bytes and
// errors as the two calls, sooner, since the encoding starts at the top rows while
// the ones below are still being decoded. Returns once every thread it started ended.
ClipImageOfPng encode_clip_image_of_png(std::string_view png);

// encode_clip_image_of_png for a PNG that arrives in pieces: threads of its own decode
// the pieces and encode the rows while the rest is still on its way, so the picture is
// ready soon after its last piece. The same bytes and errors as encode_clip_image_of_png
// of the whole PNG, whatever the pieces; a PNG its decoder does not take as it comes is
// decoded whole at the end.
class PngPieceEncoder {
 public:
  // How the data still to inflate when the last piece is in is inflated: by zlib
  // going on, or all of it afresh by libdeflate, several times as fast; by default
  // whichever should end sooner (the others for tests and benchmarks).
  enum class Tail { Sooner, Streamed, Afresh };
  explicit PngPieceEncoder(Tail tail = Tail::Sooner);
  // Drops what was done, once its threads have ended.
  ~PngPieceEncoder();
  PngPieceEncoder(const PngPieceEncoder&) = delete;
  PngPieceEncoder& operator=(const PngPieceEncoder&) = delete;

  // The next piece of the PNG; from one thread at a time.
  void add(std::string_view piece);

  // `png` is every piece joined (none may follow): the picture, as
  // encode_clip_image_of_png(png) gives it. Returns once every thread it started ended.
  ClipImageOfPng finish(std::string_view png);

  struct State;

 private:
  std::unique_ptr<State> s_;
};

// --- clipboard bitmaps (a DIB: info header, colour table or masks, pixels) ---

// Where the pixel array starts in the BMP file made of the 14-byte file header and
// `dib`: 14 + biSize + the colour-table bytes. `dib` holds at least 20 bytes.
uint64_t dib_pixel_offset(std::string_view dib);

// The 14-byte BMP file header that goes in front of `dib`.
std::string bmp_file_header(std::string_view dib);

// Decodes clipboard bitmap data as 8-bit RGBA: 1, 2, 4 and 8 bits with a colour
// table, 16 and 32 bits plain or with masks, 24 bits; rows from the bottom or top.
// Fails with "DIB 数据过短" under 20 bytes, else "DIB 解码失败" with the reason
// (a zero side, a size over the cap or beyond the bytes present, an unknown layout).
// The pixel array starts at dib_pixel_offset.
Result<RgbaImage> decode_dib(std::string_view dib);

// The picture as a DIB with a 124-byte header: 32 bits per pixel, BI_BITFIELDS with
// alpha, sRGB, rows from the bottom.
std::string encode_dibv5(const RgbaImage& image);

// --- file lists ---

// The file-drop block: 20-byte header (list offset 20, point 0, 0, not client 0,
// wide 1), each path in UTF-16LE with a 0 unit, then one more 0 unit.
std::string build_file_drop(const std::vector<std::string>& paths);

// The paths of a file-drop block in their order (wide or 8-bit list); unpaired
// surrogates and invalid bytes become U+FFFD.
Result<std::vector<std::string>> parse_file_drop(std::string_view block);

}  // namespace vorrel
