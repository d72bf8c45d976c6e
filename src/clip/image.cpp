#include "clip/image.h"

#include <stb_image.h>
#include <stb_image_resize.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <climits>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>

#include "base/text.h"

namespace vorrel {

namespace {

uint16_t get_u16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}
uint32_t get_u32(std::string_view b, size_t at) {
  return static_cast<uint32_t>(get_u16(b, at)) | static_cast<uint32_t>(get_u16(b, at + 2)) << 16;
}
void put_u16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}
void put_u32(std::string& out, uint32_t v) {
  put_u16(out, static_cast<uint16_t>(v & 0xffff));
  put_u16(out, static_cast<uint16_t>(v >> 16));
}

void put_u32_be(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift & 0xff));
}

void put_chunk(std::string& out, const char* type, std::string_view data) {
  put_u32_be(out, static_cast<uint32_t>(data.size()));
  size_t start = out.size();
  out.append(type, 4);
  out.append(data);
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(out.data() + start), static_cast<uInt>(4));
  crc = crc32_z(crc, reinterpret_cast<const Bytef*>(data.data()), data.size());
  put_u32_be(out, static_cast<uint32_t>(crc));
}

inline uint8_t paeth(uint8_t a, uint8_t b, uint8_t c) {
  int p = a + b - c;
  int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  // Branch-free selection, the same choice as the usual if/else form.
  int pick_b = pb <= pc, pick_a = (pa <= pb) & (pa <= pc);
  int bc = pick_b ? b : c;
  return static_cast<uint8_t>(pick_a ? a : bc);
}

template <int F>
inline uint8_t predict(uint8_t a, uint8_t b, uint8_t c) {
  if constexpr (F == 0) {
    return 0;
  } else if constexpr (F == 1) {
    return a;
  } else if constexpr (F == 2) {
    return b;
  } else if constexpr (F == 3) {
    return static_cast<uint8_t>((a + b) / 2);
  } else {
    return paeth(a, b, c);
  }
}

// One filter over a row; gives the sum of the absolute (signed) output values.
// The first pixel has no left neighbour; the rest runs without that test so the
// compiler can vectorise it.
template <int F>
uint64_t filter_row(const uint8_t* cur, const uint8_t* prev, size_t n, uint8_t* out) {
  constexpr size_t bpp = 4;
  uint32_t cost = 0;
  size_t head = std::min(n, bpp);
  for (size_t i = 0; i < head; ++i) {
    auto v = static_cast<uint8_t>(cur[i] - predict<F>(0, prev[i], 0));
    out[i] = v;
    cost += static_cast<uint32_t>(std::abs(static_cast<int8_t>(v)));
  }
  for (size_t i = bpp; i < n; ++i) {
    auto v = static_cast<uint8_t>(cur[i] - predict<F>(cur[i - bpp], prev[i], prev[i - bpp]));
    out[i] = v;
    cost += static_cast<uint32_t>(std::abs(static_cast<int8_t>(v)));
  }
  return cost;
}

// Writes the row with the filter byte in front into `out` (n + 1 bytes), for the
// filter whose output has the least sum of absolute (signed) values: the usual
// per-row adaptive choice. `scratch` holds n bytes.
void best_filtered_row(const uint8_t* cur, const uint8_t* prev, size_t n, uint8_t* out, uint8_t* scratch) {
  using Fn = uint64_t (*)(const uint8_t*, const uint8_t*, size_t, uint8_t*);
  static constexpr Fn filters[5] = {filter_row<0>, filter_row<1>, filter_row<2>, filter_row<3>, filter_row<4>};
  uint64_t best_cost = filters[0](cur, prev, n, out + 1);
  out[0] = 0;
  for (int f = 1; f < 5; ++f) {
    uint64_t cost = filters[f](cur, prev, n, scratch);
    if (cost < best_cost) {
      best_cost = cost;
      out[0] = static_cast<uint8_t>(f);
      std::memcpy(out + 1, scratch, n);
    }
  }
}

struct StbFree {
  void operator()(unsigned char* p) const { stbi_image_free(p); }
};

std::string failure_reason() {
  const char* r = stbi_failure_reason();
  return r ? r : "unknown error";
}

Result<void> check_pixel_count(uint64_t width, uint64_t height) {
  if (width * height > MAX_IMAGE_PIXELS)
    return fail(Error::with_cause("图片尺寸超出上限", std::to_string(width) + "×" + std::to_string(height)));
  return {};
}

// The decoder's 8-bit RGBA output; it always holds exactly width × height × 4 bytes.
Result<RgbaImage> take_decoded(unsigned char* data, int width, int height) {
  std::unique_ptr<unsigned char, StbFree> owned(data);
  if (!data) return fail(failure_reason());
  size_t n = static_cast<size_t>(width) * static_cast<size_t>(height) * 4;
  return rgba_image_from(static_cast<uint32_t>(width), static_cast<uint32_t>(height),
                         std::string_view(reinterpret_cast<const char*>(data), n));
}

// Reads the BMP file header and the DIB after it as one stream, so that a large
// bitmap is not copied just to put 14 bytes in front of it.
struct TwoPartStream {
  std::string_view head;
  std::string_view body;
  size_t pos = 0;

  size_t total() const { return head.size() + body.size(); }
  static int read(void* user, char* out, int size) {
    auto* s = static_cast<TwoPartStream*>(user);
    size_t want = std::min(static_cast<size_t>(std::max(size, 0)), s->total() - s->pos);
    for (size_t done = 0; done < want;) {
      std::string_view part =
          s->pos < s->head.size() ? s->head.substr(s->pos) : s->body.substr(s->pos - s->head.size());
      size_t n = std::min(part.size(), want - done);
      std::memcpy(out + done, part.data(), n);
      done += n;
      s->pos += n;
    }
    return static_cast<int>(want);
  }
  static void skip(void* user, int n) {
    auto* s = static_cast<TwoPartStream*>(user);
    s->pos = n < 0 ? s->pos : std::min(s->total(), s->pos + static_cast<size_t>(n));
  }
  static int eof(void* user) {
    auto* s = static_cast<TwoPartStream*>(user);
    return s->pos >= s->total() ? 1 : 0;
  }
};

constexpr stbi_io_callbacks two_part_callbacks{&TwoPartStream::read, &TwoPartStream::skip, &TwoPartStream::eof};

// The picture size stated by a DIB's info header (a 12-byte core header has 16-bit sides).
ImageSize dib_stated_size(std::string_view dib) {
  if (get_u32(dib, 0) == 12) return {get_u16(dib, 4), get_u16(dib, 6)};
  auto w = static_cast<int32_t>(get_u32(dib, 4));
  auto h = static_cast<int32_t>(get_u32(dib, 8));
  auto side = [](int32_t v) { return static_cast<uint32_t>(v < 0 ? -static_cast<int64_t>(v) : v); };
  return {side(w), side(h)};
}

}  // namespace

Result<RgbaImage> rgba_image_from(uint32_t width, uint32_t height, std::string_view bytes) {
  uint64_t need = static_cast<uint64_t>(width) * 4;
  if (height != 0 && need > std::numeric_limits<uint64_t>::max() / height) return fail("RGBA 缓冲尺寸不匹配");
  need *= height;
  if (bytes.size() < need) return fail("RGBA 缓冲尺寸不匹配");
  RgbaImage img{width, height, {}};
  img.pixels.assign(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(need));
  return img;
}

Result<RgbaImage> decode_image(std::string_view bytes) {
  if (bytes.size() > static_cast<size_t>(std::numeric_limits<int>::max())) return fail("图片数据过大");
  auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
  int len = static_cast<int>(bytes.size());
  int w = 0, h = 0, comp = 0;
  if (!stbi_info_from_memory(data, len, &w, &h, &comp))
    return fail(Error::with_cause("图片解码失败", failure_reason()));
  if (auto ok = check_pixel_count(static_cast<uint64_t>(w), static_cast<uint64_t>(h)); !ok) return fail(ok.error());
  unsigned char* pixels = stbi_load_from_memory(data, len, &w, &h, &comp, 4);
  auto img = take_decoded(pixels, w, h);
  if (!img) return fail(Error::wrap("图片解码失败", img.error()));
  return img;
}

// Rows are filtered and compressed in pieces of about 1 MiB, each on its own (no
// back-references across pieces), joined with sync flushes into one zlib stream.
// The pieces depend only on the picture's size, so the bytes are the same however
// many threads did the work; the threads only make a large capture arrive sooner.
constexpr size_t PNG_PIECE_BYTES = size_t{1} << 20;

struct DeflatedPiece {
  std::string bytes;
  uLong adler = 1;
  size_t length = 0;
  bool ok = false;
};

DeflatedPiece deflate_piece(const RgbaImage& image, size_t row, uint32_t first, uint32_t count, bool last) {
  DeflatedPiece piece;
  std::vector<uint8_t> filtered((row + 1) * count), scratch(row), zeros(row, 0);
  for (uint32_t k = 0; k < count; ++k) {
    uint32_t y = first + k;
    const uint8_t* cur = image.pixels.data() + row * y;
    const uint8_t* prev = y ? cur - row : zeros.data();
    best_filtered_row(cur, prev, row, filtered.data() + (row + 1) * k, scratch.data());
  }
  piece.length = filtered.size();
  piece.adler = adler32_z(1, filtered.data(), filtered.size());
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return piece;
  piece.bytes.resize(deflateBound(&z, static_cast<uLong>(filtered.size())) + 16);
  z.next_in = filtered.data();
  z.avail_in = static_cast<uInt>(filtered.size());
  z.next_out = reinterpret_cast<Bytef*>(piece.bytes.data());
  z.avail_out = static_cast<uInt>(piece.bytes.size());
  int rc = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
  piece.ok = (last ? rc == Z_STREAM_END : rc == Z_OK) && z.avail_in == 0;
  piece.bytes.resize(z.total_out);
  deflateEnd(&z);
  return piece;
}

Result<std::string> deflate_filtered_rows(const RgbaImage& image, size_t row) {
  auto rows_per_piece = static_cast<uint32_t>(std::clamp<size_t>(PNG_PIECE_BYTES / (row + 1), 1, image.height));
  uint32_t piece_count = (image.height + rows_per_piece - 1) / rows_per_piece;
  std::vector<DeflatedPiece> pieces(piece_count);
  std::atomic<uint32_t> next{0};
  auto work = [&] {
    for (uint32_t i; (i = next.fetch_add(1)) < piece_count;) {
      uint32_t first = i * rows_per_piece;
      pieces[i] =
          deflate_piece(image, row, first, std::min(rows_per_piece, image.height - first), i + 1 == piece_count);
    }
  };
  unsigned workers = std::min<unsigned>({std::max(1u, std::thread::hardware_concurrency()), 8u, piece_count});
  std::vector<std::thread> threads;
  try {
    for (unsigned t = 1; t < workers; ++t) threads.emplace_back(work);
  } catch (const std::system_error&) {
    // Fewer helpers than hoped: the calling thread does the rest.
  }
  work();
  for (auto& t : threads) t.join();

  std::string out("\x78\x01", 2);  // zlib header: deflate, 32 KiB window, fastest level
  uLong adler = 1;
  for (const auto& piece : pieces) {
    if (!piece.ok) return fail("PNG 编码失败");
    out += piece.bytes;
    adler = adler32_combine(adler, piece.adler, static_cast<z_off_t>(piece.length));
  }
  put_u32_be(out, static_cast<uint32_t>(adler));
  return out;
}

Result<std::string> encode_png(const RgbaImage& image) {
  if (image.width == 0 || image.height == 0) return fail("图片尺寸为 0");
  if (image.width > (UINT32_MAX >> 3) || image.height > (UINT32_MAX >> 1)) return fail("图片尺寸超出上限");
  size_t row = static_cast<size_t>(image.width) * 4;
  if (image.pixels.size() < row * image.height) return fail("RGBA 缓冲尺寸不匹配");

  auto idat = deflate_filtered_rows(image, row);
  if (!idat) return fail(idat.error());

  std::string ihdr;
  put_u32_be(ihdr, image.width);
  put_u32_be(ihdr, image.height);
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, deflate, adaptive filters, no interlace
  std::string out = "\x89PNG\r\n\x1a\n";
  out.reserve(out.size() + idat->size() + 64);
  put_chunk(out, "IHDR", ihdr);
  put_chunk(out, "IDAT", *idat);
  put_chunk(out, "IEND", "");
  return out;
}

ImageSize thumbnail_size(uint32_t width, uint32_t height) {
  if (width <= THUMB_MAX_SIZE.width && height <= THUMB_MAX_SIZE.height) return {width, height};
  double s =
      std::min(static_cast<double>(THUMB_MAX_SIZE.width) / width, static_cast<double>(THUMB_MAX_SIZE.height) / height);
  auto side = [s](uint32_t v) { return static_cast<uint32_t>(std::max<long long>(1, std::llround(v * s))); };
  return {side(width), side(height)};
}

RgbaImage downscale(const RgbaImage& image, ImageSize size) {
  RgbaImage out{size.width, size.height, {}};
  out.pixels.resize(static_cast<size_t>(size.width) * size.height * 4);
  // The box filter averages the covered source area; alpha weights the colours so
  // that transparent pixels do not darken their neighbours.
  stbir_resize_uint8_generic(image.pixels.data(), static_cast<int>(image.width), static_cast<int>(image.height),
                             static_cast<int>(image.width) * 4, out.pixels.data(), static_cast<int>(size.width),
                             static_cast<int>(size.height), static_cast<int>(size.width) * 4, 4, 3, 0, STBIR_EDGE_CLAMP,
                             STBIR_FILTER_BOX, STBIR_COLORSPACE_LINEAR, nullptr);
  return out;
}

RgbaImage make_thumbnail(const RgbaImage& image) {
  ImageSize size = thumbnail_size(image.width, image.height);
  if (size == ImageSize{image.width, image.height}) return image;
  return downscale(image, size);
}

Result<EncodedClipImage> encode_clip_image(const RgbaImage& image) {
  ImageSize size = thumbnail_size(image.width, image.height);
  if (size == ImageSize{image.width, image.height}) {
    auto png = encode_png(image);
    if (!png) return fail(png.error());
    return EncodedClipImage{*png, *png};
  }
  // The thumbnail is made beside the picture's own encoding.
  std::optional<Result<std::string>> thumb;
  auto make_thumb = [&] { thumb = encode_png(downscale(image, size)); };
  std::optional<std::thread> helper;
  try {
    helper.emplace(make_thumb);
  } catch (const std::system_error&) {
  }
  auto png = encode_png(image);
  if (helper)
    helper->join();
  else
    make_thumb();
  if (!png) return fail(png.error());
  if (!*thumb) return fail(thumb->error());
  return EncodedClipImage{std::move(*png), std::move(**thumb)};
}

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
  ImageSize stated = dib_stated_size(dib);
  if (auto ok = check_pixel_count(stated.width, stated.height); !ok)
    return fail(Error::wrap("DIB 解码失败", ok.error()));
  std::string head = bmp_file_header(dib);
  TwoPartStream stream{head, dib};
  int w = 0, h = 0, comp = 0;
  unsigned char* pixels = stbi_load_from_callbacks(&two_part_callbacks, &stream, &w, &h, &comp, 4);
  auto img = take_decoded(pixels, w, h);
  if (!img) return fail(Error::wrap("DIB 解码失败", img.error()));
  return img;
}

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

std::string build_file_drop(const std::vector<std::string>& paths) {
  std::string out;
  put_u32(out, 20);
  put_u32(out, 0);
  put_u32(out, 0);
  put_u32(out, 0);
  put_u32(out, 1);
  for (const auto& p : paths) {
    for (char16_t u : utf8_to_utf16(p)) put_u16(out, static_cast<uint16_t>(u));
    put_u16(out, 0);
  }
  put_u16(out, 0);
  return out;
}

Result<std::vector<std::string>> parse_file_drop(std::string_view block) {
  if (block.size() < 20) return fail("文件列表数据无效");
  uint32_t offset = get_u32(block, 0);
  bool wide = get_u32(block, 16) != 0;
  if (offset < 20 || offset > block.size()) return fail("文件列表数据无效");
  std::vector<std::string> paths;
  std::u16string units;
  std::string bytes;
  size_t step = wide ? 2 : 1;
  // A name ends at a 0 unit; an empty name (or the end of the block) ends the list.
  for (size_t i = offset; i + step <= block.size(); i += step) {
    uint16_t u = wide ? get_u16(block, i) : static_cast<uint8_t>(block[i]);
    if (u != 0) {
      if (wide)
        units.push_back(static_cast<char16_t>(u));
      else
        bytes.push_back(static_cast<char>(u));
      continue;
    }
    if (units.empty() && bytes.empty()) return paths;
    paths.push_back(wide ? utf16_to_utf8(units) : utf8_lossy(bytes));
    units.clear();
    bytes.clear();
  }
  if (!units.empty() || !bytes.empty()) paths.push_back(wide ? utf16_to_utf8(units) : utf8_lossy(bytes));
  return paths;
}

}  // namespace vorrel
