#include "clip/image.h"

#include <gtest/gtest.h>
#include <png.h>
#include <sys/resource.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "base/hash.h"
#include "platform/memory.h"
#include "png_parts.h"
#include "support/temp_dir.h"
#include "support/threads.h"

// Live and peak bytes of this test binary's operator new, so a test can bound what
// one decode allocates.
namespace {
std::atomic<size_t> g_live{0}, g_peak{0};
}  // namespace

void* operator new(size_t n) {
  void* p = std::malloc(n + 16);
  if (!p) throw std::bad_alloc();
  *static_cast<size_t*>(p) = n;
  size_t live = g_live.fetch_add(n) + n;
  for (size_t peak = g_peak.load(); live > peak && !g_peak.compare_exchange_weak(peak, live);) {
  }
  return static_cast<char*>(p) + 16;
}
void* operator new[](size_t n) { return ::operator new(n); }
void operator delete(void* p) noexcept {
  if (!p) return;
  char* base = static_cast<char*>(p) - 16;
  g_live.fetch_sub(*reinterpret_cast<size_t*>(base));
  std::free(base);
}
void operator delete[](void* p) noexcept { ::operator delete(p); }
void operator delete(void* p, size_t) noexcept { ::operator delete(p); }
void operator delete[](void* p, size_t) noexcept { ::operator delete(p); }
// The no-throw forms must come from here too: a sanitizer's runtime brings its own,
// whose blocks lack the size header the delete above reads.
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](size_t n, const std::nothrow_t& t) noexcept { return ::operator new(n, t); }
void operator delete(void* p, const std::nothrow_t&) noexcept { ::operator delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { ::operator delete(p); }

namespace vorrel {
namespace {

std::string fixture(const char* name) { return test::read_all(std::string(VORREL_CLIP_FIXTURES) + "/" + name); }

// Runs `work` and checks that it allocated at most `bytes` beyond what was live
// before. The bound is far above what the work needs; a decoder that trusts a
// stated size blows through it by orders of magnitude. How long the work takes is
// measured by the clip benchmarks, not here.
template <class F>
void within_bounds(F&& work, size_t bytes, const std::string& what) {
  size_t before = g_live.load();
  g_peak.store(before);
  work();
  EXPECT_LE(g_peak.load() - before, bytes) << what;
}

// A picture whose every pixel differs, with varied alpha.
RgbaImage pattern(uint32_t w, uint32_t h) {
  RgbaImage img{w, h, {}};
  img.pixels.resize(static_cast<size_t>(w) * h * 4);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = &img.pixels[(static_cast<size_t>(y) * w + x) * 4];
      p[0] = static_cast<uint8_t>(x * 7 + y);
      p[1] = static_cast<uint8_t>(y * 13);
      p[2] = static_cast<uint8_t>(x ^ y);
      p[3] = static_cast<uint8_t>(255 - (x + y) % 200);
    }
  return img;
}

RgbaImage solid(uint32_t w, uint32_t h, std::vector<uint8_t> rgba) {
  RgbaImage img{w, h, {}};
  for (size_t i = 0; i < static_cast<size_t>(w) * h; ++i) img.pixels.insert(img.pixels.end(), rgba.begin(), rgba.end());
  return img;
}

void put_u32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i) & 0xff);
}
void put_u16(std::string& s, size_t at, uint16_t v) {
  s[at] = static_cast<char>(v & 0xff);
  s[at + 1] = static_cast<char>(v >> 8);
}

// An info header of `size` bytes (at least 20) with the given fields.
std::string dib_header(uint32_t header_size, int32_t w, int32_t h, uint16_t bpp, uint32_t compression,
                       uint32_t colours_used = 0) {
  std::string d(std::max<uint32_t>(header_size, 20), '\0');
  put_u32(d, 0, header_size);
  if (d.size() >= 12) {
    put_u32(d, 4, static_cast<uint32_t>(w));
    put_u32(d, 8, static_cast<uint32_t>(h));
  }
  put_u16(d, 12, 1);
  put_u16(d, 14, bpp);
  put_u32(d, 16, compression);
  if (d.size() >= 36) put_u32(d, 32, colours_used);
  return d;
}

std::string bytes_of(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s.push_back(static_cast<char>(b));
  return s;
}

TEST(EncodePng, IsAnRgbaPngThatDecodesBackAndIsDeterministic) {
  RgbaImage img = pattern(37, 19);
  auto a = encode_png(img);
  ASSERT_TRUE(a) << a.error().full_text();
  EXPECT_EQ(a->substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(a->substr(12, 4), "IHDR");
  EXPECT_EQ((*a)[24], 8) << "bit depth";
  EXPECT_EQ((*a)[25], 6) << "colour type RGBA";

  RgbaImage copy = img;
  EXPECT_EQ(encode_png(copy).value(), *a);
  EXPECT_EQ(encode_png(img).value(), *a);

  auto back = decode_image(*a);
  ASSERT_TRUE(back) << back.error().full_text();
  EXPECT_EQ(*back, img);
  // Decoding and encoding again gives the same bytes: what makes a stored picture's
  // hash come back unchanged through the clipboard.
  EXPECT_EQ(encode_png(*back).value(), *a);
}

// The filter byte in front of each row of a PNG with one IDAT chunk.
std::vector<int> png_row_filters(const std::string& png, uint32_t width, uint32_t height) {
  size_t at = png.find("IDAT");
  uint32_t len = 0;
  for (int i = 0; i < 4; ++i) len = len << 8 | static_cast<uint8_t>(png[at - 4 + i]);
  std::vector<uint8_t> raw((width * 4 + 1) * height);
  uLongf raw_len = raw.size();
  EXPECT_EQ(uncompress(raw.data(), &raw_len, reinterpret_cast<const Bytef*>(png.data() + at + 4), len), Z_OK);
  std::vector<int> filters;
  for (uint32_t y = 0; y < height; ++y) filters.push_back(raw[y * (width * 4 + 1)]);
  return filters;
}

TEST(EncodePng, ChoosesTheFilterPerRow) {
  // Row 0 is a ramp (best told by its left neighbour); rows 1 to 3 repeat it (best
  // told by the row above).
  RgbaImage img{64, 4, {}};
  for (uint32_t y = 0; y < 4; ++y)
    for (uint32_t x = 0; x < 64; ++x) img.pixels.insert(img.pixels.end(), {uint8_t(x * 3), uint8_t(x), 90, 255});
  EXPECT_EQ(png_row_filters(encode_png(img).value(), 64, 4), (std::vector<int>{1, 2, 2, 2}));

  // A varied picture decodes back exactly.
  RgbaImage noisy = pattern(50, 40);
  EXPECT_EQ(decode_image(encode_png(noisy).value()).value(), noisy);
}

// The filter the per-row choice must pick: least sum of |signed output byte| over the
// row, the lowest filter number among equal sums. Written plainly, byte by byte.
int plain_best_filter(const uint8_t* cur, const uint8_t* prev, size_t n) {
  auto paeth = [](int a, int b, int c) {
    int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    if (pa <= pb && pa <= pc) return a;
    return pb <= pc ? b : c;
  };
  uint32_t best_sum = 0;
  int best = 0;
  for (int f = 0; f < 5; ++f) {
    uint32_t sum = 0;
    for (size_t i = 0; i < n; ++i) {
      int a = i >= 4 ? cur[i - 4] : 0, b = prev[i], c = i >= 4 ? prev[i - 4] : 0;
      int pred = f == 0 ? 0 : f == 1 ? a : f == 2 ? b : f == 3 ? (a + b) / 2 : paeth(a, b, c);
      sum += static_cast<uint32_t>(std::abs(static_cast<int8_t>(static_cast<uint8_t>(cur[i] - pred))));
    }
    if (f == 0 || sum < best_sum) best_sum = sum, best = f;
  }
  return best;
}

TEST(EncodePng, EveryRowGetsTheFilterWithTheLeastSum) {
  // Rows of every kind of content the filters tell apart, widths that leave every
  // remainder of the 16-byte steps, values around 128 (where the signed sum turns),
  // and rows where several filters tie.
  uint32_t state = 7;
  auto next = [&] { return state = state * 1103515245 + 12345; };
  for (uint32_t w : {1u, 2u, 3u, 4u, 5u, 7u, 33u, 64u, 257u}) {
    const uint32_t h = 24;
    RgbaImage img{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4)};
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t i = 0; i < w * 4; ++i) {
        uint8_t& v = img.pixels[static_cast<size_t>(y) * w * 4 + i];
        switch (y % 6) {
          case 0:
            v = static_cast<uint8_t>(next() >> 24);
            break;  // noise
          case 1:
            v = static_cast<uint8_t>(120 + (next() >> 28));
            break;  // around 128
          case 2:
            v = static_cast<uint8_t>(i * 5 + y);
            break;  // ramp
          case 3:
            v = img.pixels[static_cast<size_t>(y - 1) * w * 4 + i];
            break;  // the row above
          case 4:
            v = 0;
            break;  // all filters tie
          default:
            v = static_cast<uint8_t>((i / 4) * 9 + (next() >> 30));
            break;  // gradient, noise
        }
      }
    std::vector<int> expected;
    std::vector<uint8_t> zeros(w * 4, 0);
    for (uint32_t y = 0; y < h; ++y) {
      const uint8_t* cur = img.pixels.data() + static_cast<size_t>(y) * w * 4;
      expected.push_back(plain_best_filter(cur, y ? cur - w * 4 : zeros.data(), w * 4));
    }
    auto png = encode_png(img).value();
    EXPECT_EQ(png_row_filters(png, w, h), expected) << "width " << w;
    EXPECT_EQ(decode_image(png).value(), img) << "width " << w;
  }
}

TEST(EncodePng, LargePicturesJoinTheirPiecesIntoOneValidStream) {
  // Over 1 MiB of rows, so several independently compressed pieces are joined; an
  // independent inflater and the decoder must both read it back exactly, and a row
  // wider than a whole piece must work too.
  for (auto [w, h] : std::vector<std::pair<uint32_t, uint32_t>>{{700, 900}, {300000, 2}}) {
    RgbaImage img = pattern(w, h);
    auto png = encode_png(img);
    ASSERT_TRUE(png) << png.error().full_text();
    png_row_filters(*png, w, h);  // checks that zlib inflates the whole stream
    EXPECT_EQ(decode_image(*png).value(), img) << w << "x" << h;
    EXPECT_EQ(encode_png(img).value(), *png);
  }
}

// A photo-like picture: gradients under a few bits of noise, so every filter wins rows.
RgbaImage noisy_photo(uint32_t w, uint32_t h) {
  RgbaImage img{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4)};
  uint32_t state = 2026;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      state = state * 1103515245 + 12345;
      uint8_t* p = &img.pixels[(static_cast<size_t>(y) * w + x) * 4];
      p[0] = static_cast<uint8_t>(x * 255 / w + (state >> 8 & 7));
      p[1] = static_cast<uint8_t>(y * 255 / h + (state >> 16 & 3));
      p[2] = static_cast<uint8_t>((x + y) / 16);
      p[3] = static_cast<uint8_t>(y % 300 < 20 ? state >> 24 : 255);
    }
  return img;
}

TEST(EncodePng, GivesTheBytesThatStoredPicturesWereHashedBy) {
  // Stored entries and their file names carry the SHA-256 of these bytes: a faster
  // encoder must still give exactly them (one piece, several, a row wider than one,
  // ten).
  struct Case {
    uint32_t w, h;
    size_t size;
    const char* sha256;
  };
  for (const Case& c : {Case{333, 77, 47169, "667d4231f8470985054cd85190d38e329a89a55c64ccba7ac61d7d32e4933ed9"},
                        Case{1200, 900, 1670267, "23902669551af2fbf041bdcb647a68595ca9b21a215c7a3acc79c5866e3e351e"},
                        Case{300000, 2, 1567450, "eb547f01e41bd7fd5b7bdd5493002922159978b3aea60669f5516b13a9b522ba"},
                        // More pieces than cores: some encoder does several.
                        Case{600, 4000, 3746766, "a4d75d7d4914afe2fb75784bcf9ca3a6c6eabb891314e1120dcbf91d95842f04"}}) {
    auto png = encode_png(noisy_photo(c.w, c.h));
    ASSERT_TRUE(png) << png.error().full_text();
    EXPECT_EQ(png->size(), c.size) << c.w << "x" << c.h;
    EXPECT_EQ(sha256_hex(*png), c.sha256) << c.w << "x" << c.h;
  }
}

TEST(EncodeClipImage, GivesTheThumbnailBytesOfStoredPictures) {
  // Thumbnail files are written once and kept: a faster downscale must still give
  // exactly these (wide, tall and partly transparent pictures).
  struct Case {
    uint32_t w, h;
    const char* sha256;
  };
  for (const Case& c : {Case{1920, 1080, "237bef7639a6ada94a2fd56913d90428ecbc67dba602d28214cc365c390309d4"},
                        Case{700, 3000, "832fbc2486d558af5963fde6d077d8e8c3e575dce1845b7f89fd7d45e4ef59d5"},
                        Case{2500, 61, "ddb03d4a1834ae3ba66b2174215034030033b1762387a76468f6ff7cb0265d8a"}}) {
    auto enc = encode_clip_image(noisy_photo(c.w, c.h));
    ASSERT_TRUE(enc) << enc.error().full_text();
    EXPECT_EQ(sha256_hex(enc->thumb_png), c.sha256) << c.w << "x" << c.h;
  }
}

TEST(EncodePng, RefusesEmptyAndShortPictures) {
  EXPECT_FALSE(encode_png(RgbaImage{}));
  RgbaImage short_buf{4, 4, std::vector<uint8_t>(10)};
  EXPECT_EQ(encode_png(short_buf).error().message, "RGBA 缓冲尺寸不匹配");
}

TEST(Thumbnail, SizesFitTheBox) {
  struct Case {
    uint32_t w, h, tw, th;
  };
  for (auto c : std::vector<Case>{{240, 88, 240, 88},
                                  {241, 88, 240, 88},
                                  {1920, 1080, 156, 88},
                                  {1000, 50, 240, 12},
                                  {10, 1000, 1, 88},
                                  {100, 40, 100, 40},
                                  {1, 1, 1, 1},
                                  {100000, 1, 240, 1}}) {
    EXPECT_EQ(thumbnail_size(c.w, c.h), (ImageSize{c.tw, c.th})) << c.w << "x" << c.h;
  }
}

TEST(EncodeClipImage, PictureThatFitsIsItsOwnThumbnail) {
  auto enc = encode_clip_image(pattern(240, 88));
  ASSERT_TRUE(enc) << enc.error().full_text();
  EXPECT_EQ(enc->thumb_png, enc->png);
}

TEST(EncodeClipImage, LargePictureGetsAFittedThumbnail) {
  RgbaImage img = pattern(1920, 1080);
  auto enc = encode_clip_image(img);
  ASSERT_TRUE(enc) << enc.error().full_text();
  EXPECT_EQ(decode_image(enc->png).value(), img);
  auto thumb = decode_image(enc->thumb_png).value();
  EXPECT_EQ(thumb.width, 156u);
  EXPECT_EQ(thumb.height, 88u);
}

TEST(Downscale, AveragesAreasAndKeepsTransparencyFromDarkening) {
  // Uniform stays uniform.
  auto uniform = downscale(solid(1920, 1080, {10, 200, 30, 255}), {156, 88});
  EXPECT_EQ(uniform, solid(156, 88, {10, 200, 30, 255}));

  // Black and white columns average to grey.
  RgbaImage stripes{4, 2, {}};
  for (int i = 0; i < 8; ++i) {
    uint8_t v = i % 2 ? 255 : 0;
    stripes.pixels.insert(stripes.pixels.end(), {v, v, v, 255});
  }
  auto grey = downscale(stripes, {1, 1});
  ASSERT_EQ(grey.pixels.size(), 4u);
  EXPECT_NEAR(grey.pixels[0], 128, 1);
  EXPECT_EQ(grey.pixels[3], 255);

  // An invisible black pixel next to a red one leaves the colour red, half visible.
  RgbaImage half{2, 1, {255, 0, 0, 255, 0, 0, 0, 0}};
  auto red = downscale(half, {1, 1});
  EXPECT_NEAR(red.pixels[0], 255, 1);
  EXPECT_EQ(red.pixels[1], 0);
  EXPECT_NEAR(red.pixels[3], 128, 1);
}

TEST(RgbaImageFrom, ChecksTheBufferAgainstTheSize) {
  EXPECT_EQ(rgba_image_from(2, 2, std::string(15, 'x')).error().message, "RGBA 缓冲尺寸不匹配");
  EXPECT_EQ(rgba_image_from(0xffffffffu, 0xffffffffu, std::string(64, 'x')).error().message, "RGBA 缓冲尺寸不匹配");
  auto exact = rgba_image_from(2, 2, std::string(16, 'x'));
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->pixels.size(), 16u);
  auto longer = rgba_image_from(1, 2, std::string(8, 'a') + "extra");
  ASSERT_TRUE(longer);
  EXPECT_EQ(longer->pixels, std::vector<uint8_t>(8, 'a'));
}

// A PNG written by libpng: 8 or 16 bits of RGB or RGBA from `img`, with one row
// filter for all rows (or libpng's own choice), its data in IDAT chunks of at most
// `idat` bytes, optionally interlaced.
std::string libpng_png(const RgbaImage& img, bool alpha, int depth, int filters, size_t idat, bool interlaced) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, size_t n) {
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<const char*>(data), n);
      },
      nullptr);
  png_set_IHDR(png, info, img.width, img.height, depth, alpha ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB,
               interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_filter(png, 0, filters);
  png_set_compression_buffer_size(png, idat);
  png_write_info(png, info);
  size_t channels = alpha ? 4 : 3, unit = static_cast<size_t>(depth / 8);
  std::vector<std::vector<uint8_t>> rows(img.height, std::vector<uint8_t>(img.width * channels * unit));
  std::vector<png_bytep> pointers;
  for (uint32_t y = 0; y < img.height; ++y) {
    for (uint32_t x = 0; x < img.width; ++x)
      for (size_t c = 0; c < channels; ++c)
        for (size_t u = 0; u < unit; ++u)
          // 16-bit samples: the high byte is the picture's, the low one noise.
          rows[y][(x * channels + c) * unit + u] =
              u == 0 ? img.pixels[(static_cast<size_t>(y) * img.width + x) * 4 + c] : static_cast<uint8_t>(x * 31 + y);
    pointers.push_back(rows[y].data());
  }
  png_write_image(png, pointers.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

TEST(DecodeImage, CommonPngsOfOtherProgramsGiveTheirPixels) {
  // 8-bit RGB and RGBA have a reader of their own; every row filter, image data split
  // over many chunks, and the kinds left to libpng (16 bits, interlaced) must all give
  // the same pixels.
  RgbaImage img = pattern(61, 23);
  RgbaImage opaque = img;
  for (size_t i = 3; i < opaque.pixels.size(); i += 4) opaque.pixels[i] = 255;
  struct Case {
    bool alpha;
    int depth, filters;
    size_t idat;
    bool interlaced;
  };
  for (const Case& c : std::vector<Case>{{true, 8, PNG_FILTER_NONE, 8192, false},
                                         {true, 8, PNG_FILTER_SUB, 8192, false},
                                         {true, 8, PNG_FILTER_UP, 8192, false},
                                         {true, 8, PNG_FILTER_AVG, 8192, false},
                                         {true, 8, PNG_FILTER_PAETH, 8192, false},
                                         {true, 8, PNG_ALL_FILTERS, 64, false},
                                         {false, 8, PNG_FILTER_PAETH, 8192, false},
                                         {false, 8, PNG_ALL_FILTERS, 64, false},
                                         {false, 8, PNG_FILTER_AVG, 8192, false},
                                         {true, 16, PNG_ALL_FILTERS, 8192, false},
                                         {true, 8, PNG_ALL_FILTERS, 8192, true},
                                         {false, 8, PNG_FILTER_SUB, 8192, true}}) {
    std::string png = libpng_png(img, c.alpha, c.depth, c.filters, c.idat, c.interlaced);
    auto got = decode_image(png);
    std::string what = std::string(c.alpha ? "RGBA" : "RGB") + " " + std::to_string(c.depth) + " bits, filters " +
                       std::to_string(c.filters) + ", chunks of " + std::to_string(c.idat) +
                       (c.interlaced ? ", interlaced" : "");
    ASSERT_TRUE(got) << what << ": " << got.error().full_text();
    EXPECT_EQ(*got, c.alpha ? img : opaque) << what;
  }
}

// Pixels that drive the row filters into every case: random bytes, or only values
// from a few that sit at the ends of the range and next to each other, which makes
// the Paeth filter's three distances tie often.
RgbaImage filter_stress(uint32_t w, uint32_t h, bool ties, uint32_t seed) {
  static constexpr uint8_t kFew[] = {0, 1, 2, 127, 128, 129, 254, 255};
  RgbaImage img{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4)};
  for (auto& v : img.pixels) {
    seed = seed * 1103515245 + 12345;
    v = ties ? kFew[seed >> 16 & 7] : static_cast<uint8_t>(seed >> 16);
  }
  return img;
}

TEST(DecodeImage, EveryRowFilterUndoesExactlyAtEveryWidth) {
  // Each filter alone (written by libpng) and our own per-row choice, RGBA and RGB,
  // over narrow to wide rows and odd heights: the pixels back byte for byte, whatever
  // code path (vector or plain) undoes the rows.
  std::vector<uint32_t> widths;
  for (uint32_t w = 1; w <= 20; ++w) widths.push_back(w);
  for (uint32_t w : {31u, 33u, 64u, 255u, 1001u}) widths.push_back(w);
  const std::pair<int, const char*> filters[] = {{PNG_FILTER_NONE, "none"},
                                                 {PNG_FILTER_SUB, "sub"},
                                                 {PNG_FILTER_UP, "up"},
                                                 {PNG_FILTER_AVG, "average"},
                                                 {PNG_FILTER_PAETH, "paeth"}};
  uint32_t seed = 1;
  for (uint32_t w : widths) {
    for (uint32_t h : {1u, 2u, 3u, 7u}) {
      for (bool ties : {false, true}) {
        RgbaImage img = filter_stress(w, h, ties, seed++);
        RgbaImage opaque = img;
        for (size_t i = 3; i < opaque.pixels.size(); i += 4) opaque.pixels[i] = 255;
        std::string size = std::to_string(w) + "x" + std::to_string(h) + (ties ? " ties" : " random");
        for (auto [filter, name] : filters) {
          for (bool alpha : {true, false}) {
            auto got = decode_image(libpng_png(img, alpha, 8, filter, 8192, false));
            ASSERT_TRUE(got) << name << " " << size;
            ASSERT_EQ(*got, alpha ? img : opaque) << name << (alpha ? " RGBA " : " RGB ") << size;
          }
        }
        auto ours = decode_image(encode_png(img).value());
        ASSERT_TRUE(ours) << size;
        ASSERT_EQ(*ours, img) << "our own filters, " << size;
      }
    }
  }
}

// What the capture did before it decoded and encoded in one go.
Result<EncodedClipImage> decoded_then_encoded(std::string_view png) {
  auto img = decode_image(png);
  if (!img) return fail(img.error());
  return encode_clip_image(*img);
}

using test::thread_count;
using test::threads_back_to;

TEST(EncodeClipImageOfPng, GivesTheBytesOfDecodingThenEncodingAtEveryPieceBoundary) {
  // The encoder's pieces start as soon as their rows are decoded. Rows of 1025 bytes
  // make pieces of 1023 rows: one piece, exactly one or two, a row more or fewer; one
  // row, one pixel, rows wider than a piece, a picture that is its own thumbnail; our
  // own PNGs, RGBA and RGB ones of libpng in many small chunks, and the kinds that
  // libpng decodes (16 bits, interlaced).
  struct Case {
    uint32_t w, h;
    const char* source;
  };
  uint32_t seed = 7;
  for (const Case& c : std::vector<Case>{{256, 1, "ours"},
                                         {256, 1022, "ours"},
                                         {256, 1023, "ours"},
                                         {256, 1024, "ours"},
                                         {256, 2046, "ours"},
                                         {256, 2047, "ours"},
                                         {1, 1, "ours"},
                                         {1, 700, "ours"},
                                         {240, 88, "ours"},
                                         {300000, 2, "ours"},
                                         {256, 1024, "rgb"},
                                         {255, 2047, "rgba"},
                                         {1, 3, "rgb"},
                                         {200000, 3, "rgb"},
                                         {333, 77, "16 bits"},
                                         {333, 77, "interlaced"}}) {
    RgbaImage img = c.h > 1000 ? noisy_photo(c.w, c.h) : filter_stress(c.w, c.h, seed % 2 == 0, seed);
    ++seed;
    std::string source = c.source;
    std::string png = source == "ours"      ? encode_png(img).value()
                      : source == "rgb"     ? libpng_png(img, false, 8, PNG_ALL_FILTERS, 8192, false)
                      : source == "rgba"    ? libpng_png(img, true, 8, PNG_ALL_FILTERS, 8192, false)
                      : source == "16 bits" ? libpng_png(img, true, 16, PNG_ALL_FILTERS, 8192, false)
                                            : libpng_png(img, true, 8, PNG_ALL_FILTERS, 8192, true);
    std::string what = std::to_string(c.w) + "x" + std::to_string(c.h) + " " + source;
    auto want = decoded_then_encoded(png);
    ASSERT_TRUE(want) << what << ": " << want.error().full_text();
    auto got = encode_clip_image_of_png(png);
    ASSERT_TRUE(got.decoded) << what;
    ASSERT_TRUE(got.encoded) << what << ": " << got.encoded.error().full_text();
    // Compared by hash: a difference in megabytes of bytes would flood the log.
    EXPECT_EQ(sha256_hex(got.encoded->png), sha256_hex(want->png)) << what;
    EXPECT_EQ(sha256_hex(got.encoded->thumb_png), sha256_hex(want->thumb_png)) << what;
  }
}

TEST(EncodeClipImageOfPng, RowsThatFailMidwayGiveTheDecodeErrorAndNoPicture) {
  // An unknown filter in the first row, at a piece boundary, in the middle of a piece
  // or in the last row: the rows inflate, so the encoders are already at work when the
  // decoding stops. The result is decode_image's own error, and no thread of the
  // encoding is left behind.
  const uint32_t w = 256, h = 3000;
  const size_t row = size_t{w} * 4 + 1;
  std::string good = encode_png(noisy_photo(w, h)).value();
  std::string rows = test::filtered_rows_of(good, row * h);
  ASSERT_EQ(rows.size(), row * h);
  ASSERT_TRUE(encode_clip_image_of_png(test::png_of_filtered_rows(w, h, 6, rows)).decoded);
  size_t threads_before = thread_count();
  for (uint32_t y : {0u, 1023u, 1500u, 2046u, h - 1}) {
    std::string bad_rows = rows;
    bad_rows[row * y] = 5;
    std::string bad = test::png_of_filtered_rows(w, h, 6, bad_rows);
    auto want = decode_image(bad);
    ASSERT_FALSE(want) << "row " << y;
    auto got = encode_clip_image_of_png(bad);
    EXPECT_FALSE(got.decoded) << "row " << y;
    ASSERT_FALSE(got.encoded) << "row " << y;
    EXPECT_EQ(got.encoded.error().full_text(), want.error().full_text()) << "row " << y;
    EXPECT_TRUE(threads_back_to(threads_before)) << "row " << y;
  }
  // Image data that does not inflate (its chunk's check fitted), with the encoders
  // already waiting for the first rows; not a PNG at all; cut short: decode_image's
  // error too.
  std::string garbled = test::png_of_filtered_rows(w, h, 6, rows);
  garbled[41 + 5000] = static_cast<char>(garbled[41 + 5000] ^ 0x5a);
  uint32_t length = static_cast<uint32_t>(garbled.size() - 33 - 12 - 12);
  uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(garbled.data() + 37), length + 4));
  for (int i = 0; i < 4; ++i) garbled[41 + length + i] = static_cast<char>(crc >> (24 - 8 * i));
  for (std::string bad : {garbled, std::string("BM not a bitmap"), good.substr(0, good.size() / 2)}) {
    auto got = encode_clip_image_of_png(bad);
    EXPECT_FALSE(got.decoded);
    ASSERT_FALSE(got.encoded);
    EXPECT_EQ(got.encoded.error().full_text(), decode_image(bad).error().full_text());
    EXPECT_TRUE(threads_back_to(threads_before));
  }
}

// What the capture makes of `png` arriving in pieces of the sizes `cuts` (in turn),
// the last of its data inflated as `tail` says.
ClipImageOfPng in_pieces(std::string_view png, const std::vector<size_t>& cuts, PngPieceEncoder::Tail tail) {
  PngPieceEncoder pieces(tail);
  for (size_t at = 0, i = 0; at < png.size(); ++i) {
    size_t n = std::min(cuts[i % cuts.size()], png.size() - at);
    pieces.add(png.substr(at, n));
    at += n;
  }
  return pieces.finish(png);
}

void expect_same_capture(const ClipImageOfPng& got, const ClipImageOfPng& want, const std::string& what) {
  EXPECT_EQ(got.decoded, want.decoded) << what;
  ASSERT_EQ(got.encoded.has_value(), want.encoded.has_value()) << what;
  if (want.encoded) {
    EXPECT_EQ(sha256_hex(got.encoded->png), sha256_hex(want.encoded->png)) << what;
    EXPECT_EQ(sha256_hex(got.encoded->thumb_png), sha256_hex(want.encoded->thumb_png)) << what;
  } else {
    EXPECT_EQ(got.encoded.error().full_text(), want.encoded.error().full_text()) << what;
  }
}

// `png` with an ancillary chunk after its header and another after its image data, and
// bytes after its end.
std::string with_extra_chunks(const std::string& png) {
  std::string out = png.substr(0, 33);
  test::append_png_chunk(out, "tEXt", std::string("Comment\0made here", 17));
  size_t end = png.size() - 12;
  out += png.substr(33, end - 33);
  test::append_png_chunk(out, "zzZz", "later");
  return out + png.substr(end) + "trailing bytes";
}

constexpr PngPieceEncoder::Tail ALL_TAILS[] = {PngPieceEncoder::Tail::Sooner, PngPieceEncoder::Tail::Streamed,
                                               PngPieceEncoder::Tail::Afresh};

TEST(PngPieceEncoder, GivesWhatTheWholePngGivesHoweverItArrives) {
  // Our own PNGs over several encoder pieces, of one pixel and with rows wider than a
  // piece; libpng's RGB and RGBA in many chunks; chunks of other kinds around the data
  // and bytes after the end; the kinds left to libpng. Whole, byte by byte, in odd and
  // in transfer-sized pieces, with either way of inflating the rest.
  struct Case {
    const char* name;
    std::string png;
  };
  const std::string ours = encode_png(noisy_photo(256, 2047)).value();
  const Case cases[] = {
      {"ours 256x2047", ours},
      {"ours 1x1", encode_png(pattern(1, 1)).value()},
      {"ours 300000x2", encode_png(filter_stress(300000, 2, false, 3)).value()},
      {"rgb in chunks", libpng_png(filter_stress(255, 700, true, 4), false, 8, PNG_ALL_FILTERS, 8192, false)},
      {"rgba in tiny chunks", libpng_png(pattern(61, 23), true, 8, PNG_ALL_FILTERS, 64, false)},
      {"with other chunks", with_extra_chunks(ours)},
      {"16 bits", libpng_png(pattern(61, 23), true, 16, PNG_ALL_FILTERS, 8192, false)},
      {"interlaced", libpng_png(pattern(61, 23), true, 8, PNG_ALL_FILTERS, 8192, true)},
  };
  const size_t threads_before = thread_count();
  for (const auto& c : cases) {
    const auto want = encode_clip_image_of_png(c.png);
    ASSERT_TRUE(want.encoded) << c.name;
    std::vector<std::vector<size_t>> cuts = {{c.png.size()}, {7, 4096, 1}, {65536}, {(size_t{256} << 10) + 3}};
    if (c.png.size() < 100000) cuts.push_back({1});
    for (const auto& cut : cuts) {
      for (auto tail : ALL_TAILS) {
        std::string what = std::string(c.name) + ", pieces of " + std::to_string(cut[0]) + ", tail " +
                           std::to_string(static_cast<int>(tail));
        expect_same_capture(in_pieces(c.png, cut, tail), want, what);
      }
    }
  }
  EXPECT_TRUE(threads_back_to(threads_before));
}

TEST(PngPieceEncoder, DamagedOrCutPngsGiveWhatTheWholeBytesGiveAndNoThreadStays) {
  // Damage that shows only once the pieces are decoded (an unknown filter early, in
  // the middle, in the last row; data that does not inflate though its check fits;
  // data after the stream's end; too few or too many rows), a PNG cut anywhere, a
  // header that states far more than the bytes hold, and no PNG at all: what the
  // whole bytes give, and every thread started for the pieces ended.
  const uint32_t w = 256, h = 3000;
  const size_t row = size_t{w} * 4 + 1;
  const std::string good = encode_png(noisy_photo(w, h)).value();
  const std::string rows = test::filtered_rows_of(good, row * h);
  ASSERT_EQ(rows.size(), row * h);
  std::vector<std::pair<std::string, std::string>> cases;
  for (uint32_t y : {0u, 1500u, h - 1}) {
    std::string bad_rows = rows;
    bad_rows[row * y] = 5;
    cases.emplace_back("unknown filter in row " + std::to_string(y), test::png_of_filtered_rows(w, h, 6, bad_rows));
  }
  std::string garbled = test::png_of_filtered_rows(w, h, 6, rows);
  garbled[41 + 5000] = static_cast<char>(garbled[41 + 5000] ^ 0x5a);
  uint32_t length = static_cast<uint32_t>(garbled.size() - 33 - 12 - 12);
  uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(garbled.data() + 37), length + 4));
  for (int i = 0; i < 4; ++i) garbled[41 + length + i] = static_cast<char>(crc >> (24 - 8 * i));
  cases.emplace_back("garbled data with its check fitted", garbled);
  // The stream's own header and check, each wrong, the chunk's check fitted.
  auto idat_changed = [&](auto change) {
    std::string png = test::png_of_filtered_rows(w, h, 6, rows);
    uint32_t n = static_cast<uint32_t>(png.size() - 33 - 12 - 12);
    change(png, size_t{41}, n);
    uint32_t fitted = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(png.data() + 37), n + 4));
    for (int i = 0; i < 4; ++i) png[41 + n + i] = static_cast<char>(fitted >> (24 - 8 * i));
    return png;
  };
  cases.emplace_back("wrong Adler-32", idat_changed([](std::string& png, size_t at, uint32_t n) {
                       png[at + n - 1] = static_cast<char>(png[at + n - 1] ^ 1);
                     }));
  cases.emplace_back("a window over 32 KiB", idat_changed([](std::string& png, size_t at, uint32_t) {
                       png[at] = '\x88';
                       png[at + 1] = static_cast<char>(31 - (0x88 * 256) % 31);
                     }));
  cases.emplace_back("a preset dictionary", idat_changed([](std::string& png, size_t at, uint32_t) {
                       png[at + 1] = static_cast<char>(0x20 + (31 - (0x78 * 256 + 0x20) % 31));
                     }));
  {
    // The stream, then bytes after its end in the same chunk.
    std::string z(compressBound(rows.size()), '\0');
    uLongf n = z.size();
    compress2(reinterpret_cast<Bytef*>(z.data()), &n, reinterpret_cast<const Bytef*>(rows.data()), rows.size(), 1);
    z.resize(n);
    std::string png = good.substr(0, 33);
    test::append_png_chunk(png, "IDAT", z + "more");
    test::append_png_chunk(png, "IEND", "");
    cases.emplace_back("bytes after the stream", png);
  }
  cases.emplace_back("too few rows", test::png_of_filtered_rows(w, h, 6, rows.substr(0, row * (h - 1))));
  cases.emplace_back("too many rows", test::png_of_filtered_rows(w, h, 6, rows + rows.substr(0, row)));
  for (size_t cut : {size_t{8}, size_t{33}, size_t{41 + 1000}, good.size() / 2, good.size() - 12, good.size() - 1})
    cases.emplace_back("cut at " + std::to_string(cut), good.substr(0, cut));
  {
    std::string huge = test::png_of_filtered_rows(w, h, 6, rows.substr(0, 100000));
    for (int i = 0; i < 4; ++i) huge[16 + i] = static_cast<char>(20000u >> (24 - 8 * i));
    for (int i = 0; i < 4; ++i) huge[20 + i] = static_cast<char>(5000u >> (24 - 8 * i));
    uint32_t ihdr_crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(huge.data() + 12), 17));
    for (int i = 0; i < 4; ++i) huge[29 + i] = static_cast<char>(ihdr_crc >> (24 - 8 * i));
    cases.emplace_back("a header far larger than its data", huge);
  }
  cases.emplace_back("not a PNG", "BM not a bitmap at all, nor anything else");
  const size_t threads_before = thread_count();
  for (const auto& [name, png] : cases) {
    // (libpng takes data after the stream's end and rows too many, with a warning.)
    const auto want = encode_clip_image_of_png(png);
    for (size_t cut : {png.size(), size_t{65536}, size_t{1000}}) {
      for (auto tail : ALL_TAILS) {
        std::string what =
            name + ", pieces of " + std::to_string(cut) + ", tail " + std::to_string(static_cast<int>(tail));
        expect_same_capture(in_pieces(png, {cut}, tail), want, what);
        EXPECT_TRUE(threads_back_to(threads_before)) << what;
      }
    }
  }
}

TEST(PngPieceEncoder, DroppedWhileThePiecesComeEndsItsThreads) {
  // A transfer that stops: the pieces so far are at work (or waiting), and dropping
  // the encoder stops them, whether it got only the header, half the data, or all of
  // it without being finished.
  const std::string png = encode_png(noisy_photo(256, 3000)).value();
  const size_t threads_before = thread_count();
  for (size_t upto : {size_t{40}, png.size() / 2, png.size()}) {
    {
      PngPieceEncoder pieces;
      for (size_t at = 0; at < upto; at += 65536)
        pieces.add(std::string_view(png).substr(at, std::min<size_t>(65536, upto - at)));
    }
    EXPECT_TRUE(threads_back_to(threads_before)) << "dropped after " << upto << " bytes";
  }
}

TEST(DecodeImage, DamagedImageDataFailsInEveryReader) {
  // A changed byte inside the image data (its chunk's check no longer holds), and the
  // same change with the check made to fit (the data itself is then wrong): neither
  // passes for a picture.
  std::string png = libpng_png(pattern(40, 30), true, 8, PNG_ALL_FILTERS, 8192, false);
  size_t idat = png.find("IDAT");
  uint32_t len = 0;
  for (int i = 0; i < 4; ++i) len = len << 8 | static_cast<uint8_t>(png[idat - 4 + i]);
  for (size_t at : {idat + 4 + 2, idat + 4 + len / 2, idat + 4 + len - 2}) {
    std::string bad = png;
    bad[at] = static_cast<char>(bad[at] ^ 0x5a);
    EXPECT_FALSE(decode_image(bad)) << "byte " << at;
    uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(bad.data() + idat), len + 4));
    for (int i = 0; i < 4; ++i) bad[idat + 4 + len + i] = static_cast<char>(crc >> (24 - 8 * i));
    EXPECT_FALSE(decode_image(bad)) << "byte " << at << " with its check fitted";
  }
}

TEST(DecodeImage, TruncatedPngFailsWithoutCrashing) {
  std::string png = encode_png(pattern(64, 64)).value();
  for (size_t cut : {size_t{0}, size_t{7}, size_t{20}, size_t{33}, size_t{60}, png.size() / 2, png.size() - 13}) {
    auto r = decode_image(png.substr(0, cut));
    EXPECT_FALSE(r) << "cut at " << cut;
    if (!r) {
      EXPECT_EQ(r.error().message, "图片解码失败");
    }
  }
  EXPECT_FALSE(decode_image("not a picture at all"));
}

// The page faults of the whole process while `work` runs, after the allocator gave
// its free memory back (so that memory reused is paid for again): a block that is
// filled costs one fault per page touched, whichever allocator it came from.
template <class F>
long faults_of(F&& work) {
  platform::release_free_memory();
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  work();
  getrusage(RUSAGE_SELF, &after);
  return after.ru_minflt - before.ru_minflt;
}

// A chunk that the decoder does not need may say it holds megabytes: it is skipped
// without room being made for what it says, whole or in pieces, complete or cut off,
// before the image data or after it.
TEST(DecodeImage, AncillaryChunksAreSkippedWithoutRoomForTheirStatedLength) {
  const std::string png = encode_png(pattern(4, 4)).value();
  const size_t end = png.size() - 12;  // the end chunk
  // Only a chunk's head (length and type) and a few bytes of it, then the rest.
  auto head_only = [](const char* type, uint32_t length) {
    std::string out;
    test::append_be32(out, length);
    return out + type + std::string("Comment\0a few words", 19);
  };
  struct Case {
    std::string name;
    std::string bytes;
  };
  std::vector<Case> cases;
  for (const char* type : {"tEXt", "zTXt", "iTXt", "iCCP", "eXIf", "zzZz"}) {
    // Up to the largest length a chunk may state, which took 16 s and 2 GB before.
    for (uint32_t length : {3'000'000u, 8'000'000u, 0x7fffffffu}) {
      std::string name = std::string(type) + " of " + std::to_string(length);
      cases.push_back({name + " before the data", png.substr(0, 33) + head_only(type, length) + png.substr(33)});
      cases.push_back({name + " after the data", png.substr(0, end) + head_only(type, length)});
    }
  }
  // Complete, in a PNG that only libpng reads (RGB with a transparent colour).
  std::string rgb = libpng_png(pattern(4, 4), false, 8, PNG_ALL_FILTERS, 8192, false);
  std::string with_trns = rgb.substr(0, 33);
  test::append_png_chunk(with_trns, "tRNS", std::string(6, '\0'));
  test::append_png_chunk(with_trns, "tEXt", "Comment" + std::string(1, '\0') + std::string(3'000'000, 'x'));
  with_trns += rgb.substr(33);
  cases.push_back({"a whole text of 3000000 in a PNG with tRNS", with_trns});
  // The transparency chunk alone, without the text.
  std::string bare_trns = rgb.substr(0, 33);
  test::append_png_chunk(bare_trns, "tRNS", std::string(6, '\0'));
  bare_trns += rgb.substr(33);
  const auto want_trns = decode_image(bare_trns);
  ASSERT_TRUE(want_trns);

  constexpr long MAX_FAULTS = 256;  // 1 MB of pages; the stated lengths are 3 MB and more
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<RgbaImage> whole = fail("not run");
    [[maybe_unused]] const long whole_faults = faults_of([&] { whole = decode_image(c.bytes); });
#if !defined(__SANITIZE_THREAD__)  // whose shadow memory faults in beside every page the decoder touches
    EXPECT_LT(whole_faults, MAX_FAULTS);
#endif
    if (c.bytes == with_trns) {
      ASSERT_TRUE(whole) << whole.error().full_text();
      EXPECT_EQ(*whole, *want_trns);
    } else {
      EXPECT_FALSE(whole);
    }
    const auto want = encode_clip_image_of_png(c.bytes);
    for (size_t cut : {c.bytes.size(), size_t{1}, size_t{50}}) {
      ClipImageOfPng got{fail("not run"), false};
      [[maybe_unused]] long faults = faults_of([&] { got = in_pieces(c.bytes, {cut}, PngPieceEncoder::Tail::Sooner); });
      // The pieces of the complete text are copied as they come: that room is for bytes
      // that are there.
#if !defined(__SANITIZE_THREAD__)
      if (c.bytes.size() < 4096) {
        EXPECT_LT(faults, MAX_FAULTS) << "pieces of " << cut;
      }
#endif
      expect_same_capture(got, want, c.name + ", pieces of " + std::to_string(cut));
    }
  }
}

TEST(DecodeImage, RefusesAHugePictureBeforeDecodingIt) {
  std::string png = encode_png(pattern(1, 1)).value();
  // IHDR width and height are big-endian at 16 and 20, its CRC at 29.
  auto put_be = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) png[at + i] = static_cast<char>(v >> (24 - 8 * i) & 0xff);
  };
  put_be(16, 12000);
  put_be(20, 9000);
  put_be(29, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(png.data() + 12), 17)));
  auto r = decode_image(png);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full_text(), "图片解码失败: 图片尺寸超出上限: 12000×9000");
}

// Headers from other programs that state what their bytes cannot be: each is
// refused before any pixel is allocated, whichever label it was offered under.
TEST(ClipboardPictures, HostileHeadersAreRefusedBeforeDecoding) {
  struct Case {
    const char* file;
    bool as_dib;  // offered as a bitmap (else as PNG-labelled bytes)
    const char* error;
  } cases[] = {
      {"dib_zero_height.bin", true, "DIB 解码失败: 图片尺寸为 0"},
      {"dib_claims_more_than_it_holds.bin", true, "DIB 解码失败: 位图数据不足以容纳所述像素: 16000000×2"},
      {"dibv5_claims_more_than_it_holds.bin", true, "DIB 解码失败: 位图数据不足以容纳所述像素: 10027013×4"},
      {"png_claims_more_than_it_holds.png", false, "图片解码失败: PNG 数据不足以容纳所述像素: 5000×5000"},
      // Only PNG and BMP are read from other programs; other formats never reach a decoder.
      {"jpeg_labelled_png.bin", false, "图片解码失败: 不支持的图片格式"},
  };
  for (const auto& c : cases) {
    std::string bytes = fixture(c.file);
    within_bounds(
        [&] {
          auto r = c.as_dib ? decode_dib(bytes) : decode_image(bytes);
          ASSERT_FALSE(r) << c.file;
          EXPECT_EQ(r.error().full_text(), c.error) << c.file;
          if (c.as_dib) {
            // The same bitmap as a BMP file (image/bmp, or BMP bytes under the PNG label).
            auto file = decode_image(bmp_file_header(bytes) + bytes);
            ASSERT_FALSE(file) << c.file;
            EXPECT_EQ(file.error().message, "图片解码失败") << c.file;
          }
        },
        1 << 20, c.file);
  }
  EXPECT_EQ(decode_dib(dib_header(40, 0, 5, 24, 0) + std::string(64, '\0')).error().full_text(),
            "DIB 解码失败: 图片尺寸为 0");
}

TEST(Thumbnail, ExtremeShapesKeepTheirColourWithinBoundedMemory) {
  // Extreme aspect ratios within the pixel cap (their time: BM_ThumbnailByShape).
  struct Case {
    uint32_t w, h;
    ImageSize thumb;
  };
  for (auto [w, h, thumb] :
       std::vector<Case>{{8'000'000, 1, {240, 1}}, {1, 8'000'000, {1, 88}}, {2000, 2000, {88, 88}}}) {
    RgbaImage img = solid(w, h, {9, 99, 199, 255});
    ImageSize size = thumbnail_size(w, h);
    EXPECT_EQ(size, thumb) << w << "x" << h;
    within_bounds(
        [&] {
          RgbaImage t = downscale(img, size);
          EXPECT_EQ(t, solid(size.width, size.height, {9, 99, 199, 255})) << w << "x" << h;
        },
        1 << 20, std::to_string(w) + "x" + std::to_string(h));
  }
}

TEST(Dib, PixelArrayOffsets) {
  struct Case {
    std::string dib;
    uint64_t offset;
  };
  std::vector<Case> cases{
      {dib_header(40, 1, 1, 8, 0, 0), 1078},
      {dib_header(40, 1, 1, 8, 0, 16), 14 + 40 + 64},
      {dib_header(40, 1, 1, 1, 0, 0), 14 + 40 + 8},
      {dib_header(40, 1, 1, 32, 3), 66},
      {dib_header(124, 1, 1, 32, 3), 138},
      {dib_header(40, 1, 1, 24, 0), 54},
      {dib_header(40, 1, 1, 32, 0), 54},
      // biClrUsed is only read when the data holds it.
      {dib_header(20, 1, 1, 8, 0), 14 + 20 + 1024},
  };
  for (const auto& c : cases) EXPECT_EQ(dib_pixel_offset(c.dib), c.offset) << c.dib.size();

  std::string h = bmp_file_header(dib_header(124, 1, 1, 32, 3) + std::string(4, '\0'));
  EXPECT_EQ(h, bytes_of({'B', 'M', 142, 0, 0, 0, 0, 0, 0, 0, 138, 0, 0, 0}));
}

TEST(Dib, TooShortDataFails) {
  for (size_t n : {size_t{0}, size_t{12}, size_t{19}}) {
    auto r = decode_dib(std::string(n, '\x28'));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full_text(), "DIB 数据过短");
  }
}

TEST(Dib, DecodesCommonBitmapLayouts) {
  // 2×2, 24 bits, bottom-up, rows padded to 4 bytes: bottom row blue, white; top row red, green.
  std::string rgb24 =
      dib_header(40, 2, 2, 24, 0) + bytes_of({255, 0, 0, 255, 255, 255, 0, 0, /**/ 0, 0, 255, 0, 255, 0, 0, 0});
  auto a = decode_dib(rgb24);
  ASSERT_TRUE(a) << a.error().full_text();
  EXPECT_EQ(a->pixels, (std::vector<uint8_t>{255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255}));

  // 1×1, 32 bits with the three masks after a 40-byte header.
  std::string fields = dib_header(40, 1, 1, 32, 3) +
                       bytes_of({0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0, 0}) +  // R, G, B masks
                       bytes_of({30, 20, 10, 0});
  auto b = decode_dib(fields);
  ASSERT_TRUE(b) << b.error().full_text();
  EXPECT_EQ(b->pixels, (std::vector<uint8_t>{10, 20, 30, 255}));

  // 2×1, 8 bits with a two-colour palette.
  std::string pal = dib_header(40, 2, 1, 8, 0, 2) + bytes_of({0, 0, 200, 0, 0, 100, 0, 0}) + bytes_of({1, 0, 0, 0});
  auto c = decode_dib(pal);
  ASSERT_TRUE(c) << c.error().full_text();
  EXPECT_EQ(c->pixels, (std::vector<uint8_t>{0, 100, 0, 255, 200, 0, 0, 255}));
}

TEST(Dib, V5RoundTripKeepsAlpha) {
  RgbaImage img = pattern(5, 3);
  std::string dib = encode_dibv5(img);
  EXPECT_EQ(dib.size(), 124u + 5 * 3 * 4);
  EXPECT_EQ(dib_pixel_offset(dib), 138u);
  auto back = decode_dib(dib);
  ASSERT_TRUE(back) << back.error().full_text();
  EXPECT_EQ(*back, img);
}

TEST(Dib, DamagedDataFailsWithoutCrashing) {
  std::string dib = encode_dibv5(pattern(40, 40));
  for (size_t cut : {size_t{20}, size_t{60}, size_t{123}, size_t{124}, size_t{500}, dib.size() - 1}) {
    auto r = decode_dib(dib.substr(0, cut));  // must not crash; a short pixel array may decode partly
    if (!r) {
      EXPECT_EQ(r.error().message, "DIB 解码失败");
    }
  }
  auto garbage = decode_dib(dib_header(40, 4, 4, 7, 9) + std::string(64, '\x55'));
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().message, "DIB 解码失败");
  EXPECT_FALSE(garbage.error().causes.empty());
}

TEST(Dib, RefusesAHugeBitmapBeforeDecodingIt) {
  auto r = decode_dib(dib_header(40, 20000, -20000, 32, 0) + std::string(64, '\0'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full_text(), "DIB 解码失败: 图片尺寸超出上限: 20000×20000");
}

// Damaged clipboard data of every kind: each decoder gives a picture, a list or an
// error, never a crash or a read outside the data, and a decoded picture is captured
// (PNG and thumbnail) within a bound of time and memory per input.
TEST(ClipboardData, RandomDamageStaysWithinBounds) {
  std::string v5 = encode_dibv5(pattern(7, 5));
  std::vector<std::string> samples{encode_png(pattern(16, 9)).value(),
                                   v5,
                                   bmp_file_header(v5) + v5,
                                   dib_header(40, 3, 3, 8, 0, 2) + std::string(8 + 12, '\x11'),
                                   dib_header(40, 9, 2, 1, 0) + std::string(8 + 16, '\x5a'),
                                   dib_header(40, 3, -2, 16, 0) + std::string(16, '\x33'),
                                   build_file_drop({"/a/b", "C:\\日本"}),
                                   fixture("dib_zero_height.bin"),
                                   fixture("dibv5_claims_more_than_it_holds.bin"),
                                   fixture("png_claims_more_than_it_holds.png")};
  uint32_t rng = 7;
  auto next = [&] { return rng = rng * 1664525 + 1013904223; };
  auto capture = [](const Result<RgbaImage>& img) {
    if (img) (void)encode_clip_image(*img);
  };
  for (int round = 0; round < 2000; ++round) {
    std::string d = samples[round % samples.size()];
    // Sides and sizes are where the damage matters most: hit the headers often.
    for (int k = 0, n = 1 + next() % 6; k < n; ++k) {
      size_t at = next() % 3 == 0 ? next() % std::min<size_t>(d.size(), 40) : next() % d.size();
      d[at] = static_cast<char>(next() >> 24);
    }
    if (next() % 3 == 0) d.resize(next() % d.size());
    within_bounds(
        [&] {
          capture(decode_image(d));
          capture(decode_dib(d));
          (void)parse_file_drop(d);
        },
        size_t{64} << 20, "round " + std::to_string(round));
    if (testing::Test::HasFailure()) break;
  }
}

TEST(FileDrop, BlockLayout) {
  std::string block = build_file_drop({"a", "b"});
  EXPECT_EQ(block, bytes_of({20,  0, 0, 0, 0,   0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0,  //
                             'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0}));
  std::string empty = build_file_drop({});
  EXPECT_EQ(empty.size(), 22u);
  EXPECT_EQ(empty.substr(20), std::string(2, '\0'));
  EXPECT_EQ(parse_file_drop(empty).value(), std::vector<std::string>{});
}

TEST(FileDrop, RoundTripsAnyPath) {
  std::vector<std::string> paths{"C:\\Users\\用户\\报告.docx", "/home/u/😀 emoji.png", "D:\\a\rb"};
  EXPECT_EQ(parse_file_drop(build_file_drop(paths)).value(), paths);
}

TEST(FileDrop, ParsesOddBlocks) {
  std::string header = bytes_of({20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0});
  struct Case {
    std::string block;
    std::vector<std::string> paths;
  };
  std::string narrow = header;
  narrow[16] = 0;
  std::string later = header;
  later[0] = 24;
  std::vector<Case> cases{
      {header + bytes_of({'x', 0, 0x00, 0xD8, 'y', 0, 0, 0, 0, 0}), {"x\xEF\xBF\xBDy"}},  // unpaired surrogate
      {header + bytes_of({'a', 0, 0, 0, 'b', 0}), {"a", "b"}},                            // no final 0 units
      {header + bytes_of({0, 0, 'a', 0, 0, 0}), {}},                                      // empty name ends the list
      {narrow + "p1" + std::string(1, '\0') + "p2" + std::string(2, '\0'), {"p1", "p2"}},
      {later + std::string(4, '\x7f') + bytes_of({'z', 0, 0, 0, 0, 0}), {"z"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_file_drop(c.block).value(), c.paths);

  std::string bad_offset = header;
  bad_offset[0] = 100;
  for (const auto& b : {std::string(19, '\0'), bad_offset, std::string(20, '\0')})
    EXPECT_EQ(parse_file_drop(b).error().message, "文件列表数据无效");
}

}  // namespace
}  // namespace vorrel
