// Pictures in and out of PNG, in sections (each opens with a "// ----" line):
//   writing PNG              chunks, the row filters and their choice per row
//   PNG through libpng       every PNG the reader below leaves to it
//   the common PNGs          8-bit RGB(A) without libpng: inflated whole, rows undone in
//                            place, with the row progress the encoders follow
//   pictures from bytes      rgba_image_from, decode_image
//   PNG encoding             rows filtered and deflated in pieces side by side
//   scaling and thumbnails
//   a copied picture         its PNG and thumbnail, also straight from a PNG
//   a PNG in pieces          PngPieceEncoder
// Clipboard bitmaps are in dib.cpp, file-drop blocks in file_drop.cpp.
#include "clip/image.h"

#include <libdeflate.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#include <smmintrin.h>
#endif
#include <atomic>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>

#include "base/text.h"
#include "base/thread.h"
#include "base/trace.h"
#include "clip/image_deflate.h"
#include "clip/image_detail.h"
#include "platform/memory.h"

namespace vorrel {

using image_detail::check_pixel_count;
using image_detail::decode_dib_pixels;
using image_detail::get_u32;

namespace {

// ---- writing PNG: chunks and the adaptive row filters ----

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

// One filter over a row into `out`.
// The first pixel has no left neighbour; the rest runs without that test so the
// compiler can vectorise it.
template <int F>
void filter_row(const uint8_t* cur, const uint8_t* prev, size_t n, uint8_t* out) {
  constexpr size_t bpp = 4;
  size_t head = std::min(n, bpp);
  for (size_t i = 0; i < head; ++i) out[i] = static_cast<uint8_t>(cur[i] - predict<F>(0, prev[i], 0));
  for (size_t i = bpp; i < n; ++i)
    out[i] = static_cast<uint8_t>(cur[i] - predict<F>(cur[i - bpp], prev[i], prev[i - bpp]));
}

// The sum of the absolute (signed) output values of each of the five filters over a
// row, in one pass that writes only the Paeth output; the sums wrap at 32 bits. A row
// is filtered once more afterwards with the filter chosen unless that is Paeth, the
// dearest to work out again and the one photos mostly get.
struct FilterCosts {
  uint32_t of[5] = {};
  void add(const uint8_t v[5]) {
    for (int f = 0; f < 5; ++f) of[f] += static_cast<uint32_t>(std::abs(static_cast<int8_t>(v[f])));
  }
};

inline void cost_at(const uint8_t* cur, const uint8_t* prev, size_t i, uint8_t a, uint8_t c, FilterCosts& costs,
                    uint8_t* paeth_out) {
  uint8_t x = cur[i], b = prev[i];
  const uint8_t v[5] = {x, static_cast<uint8_t>(x - a), static_cast<uint8_t>(x - b),
                        static_cast<uint8_t>(x - (a + b) / 2), static_cast<uint8_t>(x - paeth(a, b, c))};
  costs.add(v);
  paeth_out[i] = v[4];
}

#if defined(__SSE2__)
// |v| of signed bytes, summed into two 64-bit lanes.
inline __m128i abs_sum(__m128i v) {
  __m128i neg = _mm_sub_epi8(_mm_setzero_si128(), v);
  return _mm_sad_epu8(_mm_min_epu8(v, neg), _mm_setzero_si128());
}

// The Paeth predictions of eight bytes, given as 16-bit lanes.
inline __m128i paeth8(__m128i a, __m128i b, __m128i c) {
  const __m128i zero = _mm_setzero_si128();
  auto abs16 = [&](__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(zero, v)); };
  __m128i pa = _mm_sub_epi16(b, c);  // p - a
  __m128i pb = _mm_sub_epi16(a, c);  // p - b
  __m128i pc = abs16(_mm_add_epi16(pa, pb));
  pa = abs16(pa);
  pb = abs16(pb);
  // a when pa <= pb and pa <= pc; else b when pb <= pc; else c.
  __m128i take_a = _mm_andnot_si128(_mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc)), _mm_set1_epi16(-1));
  __m128i take_b = _mm_andnot_si128(_mm_cmpgt_epi16(pb, pc), _mm_set1_epi16(-1));
  __m128i b_or_c = _mm_or_si128(_mm_and_si128(take_b, b), _mm_andnot_si128(take_b, c));
  return _mm_or_si128(_mm_and_si128(take_a, a), _mm_andnot_si128(take_a, b_or_c));
}
#endif

#if defined(__GNUC__) && defined(__x86_64__)
#define VORREL_FILTER_AVX2 1
// The scoring below, 32 bytes at a time where the processor has AVX2: the same sums
// and Paeth bytes. (Its helpers must share its instruction set, so no lambdas.)
__attribute__((target("avx2"))) inline __m256i abs_sum_avx2(__m256i v) {
  __m256i neg = _mm256_sub_epi8(_mm256_setzero_si256(), v);
  return _mm256_sad_epu8(_mm256_min_epu8(v, neg), _mm256_setzero_si256());
}

__attribute__((target("avx2"))) inline __m256i paeth16_avx2(__m256i a, __m256i b, __m256i c) {
  __m256i pa = _mm256_sub_epi16(b, c);  // p - a
  __m256i pb = _mm256_sub_epi16(a, c);  // p - b
  __m256i pc = _mm256_abs_epi16(_mm256_add_epi16(pa, pb));
  pa = _mm256_abs_epi16(pa);
  pb = _mm256_abs_epi16(pb);
  // a when pa <= pb and pa <= pc; else b when pb <= pc; else c.
  __m256i not_a = _mm256_or_si256(_mm256_cmpgt_epi16(pa, pb), _mm256_cmpgt_epi16(pa, pc));
  __m256i b_or_c = _mm256_blendv_epi8(b, c, _mm256_cmpgt_epi16(pb, pc));
  return _mm256_blendv_epi8(a, b_or_c, not_a);
}

// From byte `i` on while 32 are left; adds to `costs`, returns where it stopped.
__attribute__((target("avx2"))) size_t filter_costs_avx2(const uint8_t* cur, const uint8_t* prev, size_t i, size_t n,
                                                         uint8_t* paeth_out, FilterCosts& costs) {
  constexpr size_t bpp = 4;
  const __m256i zero = _mm256_setzero_si256();
  __m256i sums[5] = {zero, zero, zero, zero, zero};
  for (; n >= 32 && i <= n - 32; i += 32) {
    __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cur + i));
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(prev + i));
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cur + i - bpp));
    __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(prev + i - bpp));
    __m256i avg = _mm256_sub_epi8(_mm256_avg_epu8(a, b), _mm256_and_si256(_mm256_xor_si256(a, b), _mm256_set1_epi8(1)));
    // Unpacking and packing both work within each 128-bit half: the bytes end up in place.
    __m256i lo =
        paeth16_avx2(_mm256_unpacklo_epi8(a, zero), _mm256_unpacklo_epi8(b, zero), _mm256_unpacklo_epi8(c, zero));
    __m256i hi =
        paeth16_avx2(_mm256_unpackhi_epi8(a, zero), _mm256_unpackhi_epi8(b, zero), _mm256_unpackhi_epi8(c, zero));
    __m256i pae = _mm256_sub_epi8(x, _mm256_packus_epi16(lo, hi));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(paeth_out + i), pae);
    sums[0] = _mm256_add_epi64(sums[0], abs_sum_avx2(x));
    sums[1] = _mm256_add_epi64(sums[1], abs_sum_avx2(_mm256_sub_epi8(x, a)));
    sums[2] = _mm256_add_epi64(sums[2], abs_sum_avx2(_mm256_sub_epi8(x, b)));
    sums[3] = _mm256_add_epi64(sums[3], abs_sum_avx2(_mm256_sub_epi8(x, avg)));
    sums[4] = _mm256_add_epi64(sums[4], abs_sum_avx2(pae));
  }
  for (int f = 0; f < 5; ++f) {
    uint64_t lanes[4];
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes), sums[f]);
    costs.of[f] += static_cast<uint32_t>(lanes[0] + lanes[1] + lanes[2] + lanes[3]);
  }
  return i;
}

bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#endif

FilterCosts filter_costs(const uint8_t* cur, const uint8_t* prev, size_t n, uint8_t* paeth_out) {
  constexpr size_t bpp = 4;
  FilterCosts costs;
  size_t head = std::min(n, bpp);
  for (size_t i = 0; i < head; ++i) cost_at(cur, prev, i, 0, 0, costs, paeth_out);
  size_t i = head;
#if defined(VORREL_FILTER_AVX2)
  if (has_avx2()) i = filter_costs_avx2(cur, prev, i, n, paeth_out, costs);
#endif
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  __m128i sums[5] = {zero, zero, zero, zero, zero};
  for (; n >= 16 && i <= n - 16; i += 16) {
    auto load = [](const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
    __m128i x = load(cur + i), b = load(prev + i), a = load(cur + i - bpp), c = load(prev + i - bpp);
    // (a + b) / 2 rounded down: the rounded-up average less the odd bit.
    __m128i avg = _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), _mm_set1_epi8(1)));
    __m128i lo = paeth8(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero), _mm_unpacklo_epi8(c, zero));
    __m128i hi = paeth8(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero), _mm_unpackhi_epi8(c, zero));
    __m128i pae = _mm_sub_epi8(x, _mm_packus_epi16(lo, hi));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(paeth_out + i), pae);
    sums[0] = _mm_add_epi64(sums[0], abs_sum(x));
    sums[1] = _mm_add_epi64(sums[1], abs_sum(_mm_sub_epi8(x, a)));
    sums[2] = _mm_add_epi64(sums[2], abs_sum(_mm_sub_epi8(x, b)));
    sums[3] = _mm_add_epi64(sums[3], abs_sum(_mm_sub_epi8(x, avg)));
    sums[4] = _mm_add_epi64(sums[4], abs_sum(pae));
  }
  for (int f = 0; f < 5; ++f) {
    uint64_t lanes[2];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), sums[f]);
    costs.of[f] += static_cast<uint32_t>(lanes[0] + lanes[1]);
  }
#endif
  for (; i < n; ++i) cost_at(cur, prev, i, cur[i - bpp], prev[i - bpp], costs, paeth_out);
  return costs;
}

// Writes the row with the filter byte in front into `out` (n + 1 bytes), for the
// filter whose output has the least sum of absolute (signed) values (the lowest
// filter number among equal sums): the usual per-row adaptive choice.
void best_filtered_row(const uint8_t* cur, const uint8_t* prev, size_t n, uint8_t* out) {
  using Fn = void (*)(const uint8_t*, const uint8_t*, size_t, uint8_t*);
  static constexpr Fn filters[5] = {filter_row<0>, filter_row<1>, filter_row<2>, filter_row<3>, filter_row<4>};
  FilterCosts costs = filter_costs(cur, prev, n, out + 1);
  int best = 0;
  for (int f = 1; f < 5; ++f)
    if (costs.of[f] < costs.of[best]) best = f;
  out[0] = static_cast<uint8_t>(best);
  if (best != 4) filters[best](cur, prev, n, out + 1);
}

// ---- PNG through libpng ----

// Deflate cannot expand data by more than about 1032:1, so a PNG whose rows need
// more than that many times its length is lying about its size.
constexpr uint64_t DEFLATE_MAX_RATIO = 1032;
// Ancillary chunks (text, profiles) are not needed; their decompressed size is capped.
constexpr png_alloc_size_t PNG_CHUNK_MALLOC_MAX = 8u << 20;

struct PngSource {
  std::string_view bytes;
  size_t pos = 0;
  char error[256] = {};
};

void png_read_bytes(png_structp png, png_bytep out, size_t n) {
  auto* src = static_cast<PngSource*>(png_get_io_ptr(png));
  if (n > src->bytes.size() - src->pos) png_error(png, "PNG 数据不完整");
  std::memcpy(out, src->bytes.data() + src->pos, n);
  src->pos += n;
}

[[noreturn]] void png_on_error(png_structp png, png_const_charp message) {
  auto* src = static_cast<PngSource*>(png_get_error_ptr(png));
  std::snprintf(src->error, sizeof src->error, "%s", message ? message : "libpng error");
  png_longjmp(png, 1);
}

void png_on_warning(png_structp, png_const_charp) {}

struct PngHeader {
  uint32_t width = 0;
  uint32_t height = 0;
  uint64_t source_row_bytes = 0;
  bool interlaced = false;
};

// The setjmp frames below hold no object with a destructor: libpng leaves them by
// longjmp on any damage.
bool png_read_header(png_structp png, png_infop info, PngHeader& out) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_info(png, info);
  out.width = png_get_image_width(png, info);
  out.height = png_get_image_height(png, info);
  out.source_row_bytes = png_get_rowbytes(png, info);
  out.interlaced = png_get_interlace_type(png, info) != PNG_INTERLACE_NONE;
  int colour = png_get_color_type(png, info);
  int depth = png_get_bit_depth(png, info);
  if (colour == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (colour == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  if (depth == 16) png_set_strip_16(png);
  if (colour == PNG_COLOR_TYPE_GRAY || colour == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  if (!(colour & PNG_COLOR_MASK_ALPHA) && !png_get_valid(png, info, PNG_INFO_tRNS))
    png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  return png_get_rowbytes(png, info) == static_cast<size_t>(out.width) * 4;
}

bool png_read_pixels(png_structp png, png_infop info, png_bytepp rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_image(png, rows);
  png_read_end(png, info);
  return true;
}

struct PngReader {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~PngReader() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

// ---- the common PNGs without libpng ----

// 8-bit RGB or RGBA, not interlaced, without a transparency chunk: what screenshots and
// other programs' copies nearly always are. Their rows are inflated in one go (libdeflate,
// several times zlib's speed) and unfiltered straight into the picture. Anything else, and
// anything this reader is unsure of, goes to libpng, which then gives what it always gave.

uint32_t get_u32_be(std::string_view b, size_t at) {
  auto u = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(b[at + i])); };
  return u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
}

bool chunk_type_valid(std::string_view type) {
  return std::all_of(type.begin(), type.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); });
}

bool chunk_crc_ok(std::string_view bytes, size_t at, uint32_t length) {
  uint32_t crc = libdeflate_crc32(0, bytes.data() + at + 4, size_t{length} + 4);
  return crc == get_u32_be(bytes, at + 8 + length);
}

#if defined(__SSE2__)
// The Sub filter undone for four-byte pixels, four pixels at a time: sums along the
// block, then the last pixel of the block before added to each.
void unsub_row4(const uint8_t* in, uint8_t* out, size_t n) {
  __m128i left = _mm_setzero_si128();  // the pixel before, in every lane
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    v = _mm_add_epi8(v, _mm_slli_si128(v, 4));
    v = _mm_add_epi8(v, _mm_slli_si128(v, 8));
    v = _mm_add_epi8(v, left);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), v);
    left = _mm_shuffle_epi32(v, 0xff);
  }
  for (; i < n; ++i) out[i] = static_cast<uint8_t>(in[i] + (i >= 4 ? out[i - 4] : 0));
}

// The Average filter undone for four-byte pixels, one pixel after the other; the
// rounded-up mean less the odd bit is the rounded-down one.
void unaverage_row4(const uint8_t* in, const uint8_t* prev, uint8_t* out, size_t n) {
  const __m128i one = _mm_set1_epi8(1);
  __m128i a = _mm_setzero_si128();
  for (size_t i = 0; i + 4 <= n; i += 4) {
    int vb, vx;
    std::memcpy(&vb, prev + i, 4);
    std::memcpy(&vx, in + i, 4);
    __m128i b = _mm_cvtsi32_si128(vb);
    __m128i mean = _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), one));
    a = _mm_add_epi8(_mm_cvtsi32_si128(vx), mean);
    int v = _mm_cvtsi128_si32(a);
    std::memcpy(out + i, &v, 4);
  }
}
#endif

#if defined(__GNUC__) && defined(__x86_64__)
#define VORREL_PAETH_SSE41 1
// The Paeth filter undone for the four channels of a pixel at once. Each pixel waits
// on the one to its left, so the chain between them is what a Paeth row costs; SSE4.1's
// absolute values and blends keep it short, and |b - c| is taken before the left
// neighbour is known.
__attribute__((target("sse4.1"))) void unpaeth_row4_sse41(const uint8_t* in, const uint8_t* prev, uint8_t* out,
                                                          size_t n) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i low_byte = _mm_set1_epi16(0xff);
  __m128i a = zero, c = zero;
  for (size_t i = 0; i + 4 <= n; i += 4) {
    // (A lambda would not share this function's instruction set.)
    int vb, vx;
    std::memcpy(&vb, prev + i, 4);
    std::memcpy(&vx, in + i, 4);
    __m128i b = _mm_cvtepu8_epi16(_mm_cvtsi32_si128(vb));
    __m128i x = _mm_cvtepu8_epi16(_mm_cvtsi32_si128(vx));
    __m128i b_c = _mm_sub_epi16(b, c);
    __m128i pa = _mm_abs_epi16(b_c);  // |p - a|
    __m128i a_c = _mm_sub_epi16(a, c);
    __m128i pb = _mm_abs_epi16(a_c);                      // |p - b|
    __m128i pc = _mm_abs_epi16(_mm_add_epi16(a_c, b_c));  // |p - c|
    // a when pa <= pb and pa <= pc; else b when pb <= pc; else c.
    __m128i b_or_c = _mm_blendv_epi8(b, c, _mm_cmpgt_epi16(pb, pc));
    __m128i pred = _mm_blendv_epi8(a, b_or_c, _mm_cmpgt_epi16(pa, _mm_min_epi16(pb, pc)));
    a = _mm_and_si128(_mm_add_epi16(x, pred), low_byte);
    int v = _mm_cvtsi128_si32(_mm_packus_epi16(a, zero));
    std::memcpy(out + i, &v, 4);
    c = b;
  }
}

bool has_sse41() {
  static const bool yes = __builtin_cpu_supports("sse4.1");
  return yes;
}
#endif

// One filtered row undone into `out`, `prev` being the row above as unfiltered (zeros
// above the first). `out` may be `in` or lie before it: each byte of `in` is read
// before the output reaches it.
template <size_t BPP>
bool unfilter_row(uint8_t filter, const uint8_t* in, const uint8_t* prev, uint8_t* out, size_t n) {
  switch (filter) {
    case 0:
      if (in != out) std::memmove(out, in, n);
      return true;
    case 1:
#if defined(__SSE2__)
      if constexpr (BPP == 4) {
        unsub_row4(in, out, n);
        return true;
      }
#endif
      for (size_t i = 0; i < BPP; ++i) out[i] = in[i];
      for (size_t i = BPP; i < n; ++i) out[i] = static_cast<uint8_t>(in[i] + out[i - BPP]);
      return true;
    case 2:
      for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(in[i] + prev[i]);
      return true;
    case 3:
#if defined(__SSE2__)
      if constexpr (BPP == 4) {
        unaverage_row4(in, prev, out, n);
        return true;
      }
#endif
      for (size_t i = 0; i < BPP; ++i) out[i] = static_cast<uint8_t>(in[i] + (prev[i] >> 1));
      for (size_t i = BPP; i < n; ++i) out[i] = static_cast<uint8_t>(in[i] + ((out[i - BPP] + prev[i]) >> 1));
      return true;
    case 4:
#if defined(VORREL_PAETH_SSE41)
      if constexpr (BPP == 4) {
        if (has_sse41()) {
          unpaeth_row4_sse41(in, prev, out, n);
          return true;
        }
      }
#endif
      for (size_t i = 0; i < BPP; ++i) out[i] = static_cast<uint8_t>(in[i] + prev[i]);
      for (size_t i = BPP; i < n; i += BPP) {
        // The channels of one pixel do not depend on each other.
        for (size_t c = 0; c < BPP; ++c)
          out[i + c] = static_cast<uint8_t>(in[i + c] + paeth(out[i + c - BPP], prev[i + c], prev[i + c - BPP]));
      }
      return true;
    default:
      return false;
  }
}

// Rows of a picture that one thread is still decoding while others already read it:
// how many rows from the top are final, or that the rest never will be.
class RowProgress {
 public:
  // Blocks until the first `rows` rows are final; false once the decoding has failed.
  bool wait_for(uint32_t rows) {
    for (;;) {
      uint32_t ready = ready_.load(std::memory_order_acquire);
      if (failed_.load(std::memory_order_relaxed)) return false;
      if (ready >= rows) return true;
      ready_.wait(ready, std::memory_order_acquire);
    }
  }
  // The decoding thread never waits here: a lock it shared with the woken encoders
  // made it queue behind them, on a busy machine for milliseconds each time.
  void publish(uint32_t rows) {
    ready_.store(rows, std::memory_order_release);
    ready_.notify_all();
  }
  void fail() {
    failed_.store(true, std::memory_order_relaxed);
    ready_.store(UINT32_MAX, std::memory_order_release);
    ready_.notify_all();
  }

 private:
  std::atomic<uint32_t> ready_{0};
  std::atomic<bool> failed_{false};
};

// RGBA rows as the encoders read them: a finished picture, or one whose rows are
// still being decoded (`progress` then tells which are there).
struct PixelRows {
  const uint8_t* data = nullptr;
  uint32_t width = 0;
  uint32_t height = 0;
  RowProgress* progress = nullptr;

  size_t row_bytes() const { return static_cast<size_t>(width) * 4; }
  const uint8_t* row(uint32_t y) const { return data + row_bytes() * y; }
  // Waits until rows [0, rows) can be read; false when they never will.
  bool wait_for(uint32_t rows) const { return !progress || progress->wait_for(rows); }
};

unsigned all_cores() { return std::max(1u, std::thread::hardware_concurrency()); }

PixelRows rows_of(const RgbaImage& image) { return {image.pixels.data(), image.width, image.height, nullptr}; }

// A PNG this reader takes: its header and image data found, then its rows inflated
// into one block, then undone there.
struct PlainPng {
  uint32_t width = 0;
  uint32_t height = 0;
  size_t bpp = 4;
  size_t row = 0;  // bytes of a source row, without its filter byte
  std::string_view stream;
  std::string joined;  // the image data when it comes in several chunks

  // The picture, as decode_image gives it, or a bare block for encoders that only
  // read it (no vector to zero first).
  RgbaImage img;
  std::unique_ptr<uint8_t[]> bare;
  uint8_t* pixels = nullptr;
  // Where the filtered rows lie: in the picture's own block for RGBA, else here.
  std::unique_ptr<uint8_t[]> rgb_rows;
  uint8_t* filtered = nullptr;

  size_t raw_bytes() const { return (row + 1) * height; }
  size_t pixel_bytes() const { return static_cast<size_t>(width) * height * 4; }
  // How many rows are told to a RowProgress at a time: often enough for the encoders
  // to follow closely, seldom enough that waking them costs nothing.
  uint32_t publish_step() const { return static_cast<uint32_t>(std::max<size_t>(1, (size_t{256} << 10) / row)); }
};

// The picture a header's 13 bytes describe, when it is one this reader takes (8-bit
// RGB or RGBA, not interlaced, within MAX_IMAGE_PIXELS): its size and row layout.
std::optional<PlainPng> plain_header(std::string_view ihdr) {
  uint32_t width = get_u32_be(ihdr, 0), height = get_u32_be(ihdr, 4);
  auto depth = static_cast<uint8_t>(ihdr[8]), colour = static_cast<uint8_t>(ihdr[9]);
  if (width == 0 || height == 0 || width > 0x7fffffffu || height > 0x7fffffffu || depth != 8 ||
      (colour != 2 && colour != 6) || ihdr[10] != 0 || ihdr[11] != 0 || ihdr[12] != 0 ||
      uint64_t{width} * height > MAX_IMAGE_PIXELS)
    return std::nullopt;
  PlainPng p;
  p.width = width;
  p.height = height;
  p.bpp = colour == 6 ? 4 : 3;
  p.row = static_cast<size_t>(width) * p.bpp;
  return p;
}

// A chunk other than the header, the image data and the end that this reader leaves
// to libpng: a critical one (palette, a second header), transparency, or one too big.
bool left_to_libpng(std::string_view type, uint64_t length) {
  return !(type[0] & 0x20) || type == "tRNS" || length > PNG_CHUNK_MALLOC_MAX;
}

// Inflates a whole zlib stream into `out`, which it must fill exactly.
bool inflate_whole(std::string_view stream, uint8_t* out, size_t size) {
  struct Inflater {
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    ~Inflater() {
      if (d) libdeflate_free_decompressor(d);
    }
  } inflater;
  if (!inflater.d) return false;
  size_t used = 0, made = 0;
  return libdeflate_zlib_decompress_ex(inflater.d, stream.data(), stream.size(), out, size, &used, &made) ==
             LIBDEFLATE_SUCCESS &&
         used == stream.size() && made == size;
}

std::optional<PlainPng> parse_plain_png(std::string_view bytes) {
  size_t at = 8;
  auto chunk_fits = [&](uint32_t length) { return length <= 0x7fffffffu && bytes.size() - at >= size_t{length} + 12; };
  if (bytes.size() - at < 12) return std::nullopt;
  uint32_t length = get_u32_be(bytes, at);
  if (bytes.substr(at + 4, 4) != "IHDR" || length != 13 || !chunk_fits(length) || !chunk_crc_ok(bytes, at, length))
    return std::nullopt;
  auto header = plain_header(bytes.substr(at + 8, 13));
  if (!header) return std::nullopt;
  PlainPng p = std::move(*header);
  const uint64_t raw = p.raw_bytes();
  if (raw / DEFLATE_MAX_RATIO > bytes.size()) return std::nullopt;
  at += 25;

  // The image data, in place when it is one chunk.
  std::vector<std::string_view> idat;
  size_t idat_bytes = 0;
  bool idat_done = false;
  for (;;) {
    if (bytes.size() - at < 12) return std::nullopt;
    length = get_u32_be(bytes, at);
    std::string_view type = bytes.substr(at + 4, 4);
    if (!chunk_fits(length) || !chunk_type_valid(type)) return std::nullopt;
    if (type == "IEND") {
      if (length != 0 || !chunk_crc_ok(bytes, at, length) || idat.empty()) return std::nullopt;
      break;
    }
    if (type == "IDAT") {
      if (idat_done || length > raw || !chunk_crc_ok(bytes, at, length)) return std::nullopt;
      idat.push_back(bytes.substr(at + 8, length));
      idat_bytes += length;
    } else {
      if (left_to_libpng(type, length)) return std::nullopt;
      idat_done = !idat.empty();
    }
    at += size_t{length} + 12;
  }
  p.stream = idat.front();
  if (idat.size() > 1) {
    platform::reserve_large(p.joined, idat_bytes);
    for (auto part : idat) p.joined.append(part);
    p.stream = p.joined;
  }
  return p;
}

// The blocks the rows are inflated and undone in: the picture's own (`as_image`) or a
// bare one. RGBA rows are inflated into the picture's block and undone there, each
// moved forward over the filter bytes before it: one big block fewer to fill and touch.
// Without `populate` a bare block's pages come only as they are written: its size is
// then the header's word alone, which the data may never bear out.
bool allocate_rows(PlainPng& p, bool as_image, bool populate = true) {
  auto hint = populate ? platform::prefer_large_pages : platform::advise_large_pages;
  size_t raw = p.raw_bytes();
  size_t block = p.bpp == 4 ? raw : p.pixel_bytes();
  if (as_image) {
    p.img = RgbaImage{p.width, p.height, {}};
    platform::reserve_large(p.img.pixels, block);
    p.img.pixels.resize(block);
    p.pixels = p.img.pixels.data();
  } else {
    p.bare.reset(new (std::nothrow) uint8_t[block]);
    if (!p.bare) return false;
    hint(p.bare.get(), block);
    p.pixels = p.bare.get();
  }
  if (p.bpp == 4) {
    p.filtered = p.pixels;
    return true;
  }
  p.rgb_rows.reset(new (std::nothrow) uint8_t[raw]);
  if (!p.rgb_rows) return false;
  hint(p.rgb_rows.get(), raw);
  p.filtered = p.rgb_rows.get();
  return true;
}

bool inflate_rows(PlainPng& p) {
  bool ok = inflate_whole(p.stream, p.filtered, p.raw_bytes());
  p.joined = {};
  return ok;
}

// Undoes the row filters one row after another from the top, telling `progress`
// (when given) how far it has got. The pixels end up at the start of their block.
class RowUndo {
 public:
  RowUndo(PlainPng& p, RowProgress* progress)
      : p_(p), progress_(progress), step_(p.publish_step()), zeros_(p.row, 0), prev_(zeros_.data()) {}
  uint32_t next() const { return next_; }
  // The next row from `in` (its filter byte, then the row): its place in p.filtered or
  // the same bytes elsewhere; RGB rows are changed there. False for an unknown filter.
  bool undo(uint8_t* in) {
    const size_t row = p_.row;
    const uint32_t y = next_;
    if (p_.bpp == 4) {
      // In its place, row y lies y + 1 bytes further on than in the picture: each byte
      // is read before the row's own output reaches it, and the row above is left whole.
      uint8_t* dst = p_.pixels + row * y;
      if (!unfilter_row<4>(in[0], in + 1, prev_, dst, row)) return false;
      prev_ = dst;
    } else {
      // RGB rows are undone where they lie, then spread out with an opaque alpha.
      uint8_t* dst = p_.pixels + static_cast<size_t>(p_.width) * 4 * y;
      if (!unfilter_row<3>(in[0], in + 1, prev_, in + 1, row)) return false;
      prev_ = in + 1;
      for (uint32_t x = 0; x < p_.width; ++x) {
        dst[4 * x] = in[1 + 3 * x];
        dst[4 * x + 1] = in[2 + 3 * x];
        dst[4 * x + 2] = in[3 + 3 * x];
        dst[4 * x + 3] = 0xff;
      }
    }
    ++next_;
    if (progress_ && (next_ % step_ == 0 || next_ == p_.height)) progress_->publish(next_);
    return true;
  }
  // Every row that lies whole in the first `bytes` of `filtered` (laid out as
  // p.filtered), from the next on; false at an unknown filter.
  bool undo_within(uint8_t* filtered, size_t bytes) {
    const size_t stride = p_.row + 1;
    while (next_ < p_.height && stride * (next_ + 1) <= bytes) {
      if (!undo(filtered + stride * next_)) return false;
    }
    return true;
  }

 private:
  PlainPng& p_;
  RowProgress* progress_;
  uint32_t step_;
  std::vector<uint8_t> zeros_;
  const uint8_t* prev_;
  uint32_t next_ = 0;
};

// Undoes every row; false at a row with an unknown filter.
bool unfilter_rows(PlainPng& p, RowProgress* progress) {
  RowUndo undo(p, progress);
  return undo.undo_within(p.filtered, p.raw_bytes());
}

PixelRows rows_of(const PlainPng& p, RowProgress* progress) { return {p.pixels, p.width, p.height, progress}; }

std::optional<RgbaImage> decode_plain_png(std::string_view bytes) {
  auto p = parse_plain_png(bytes);
  if (!p || !allocate_rows(*p, true) || !inflate_rows(*p) || !unfilter_rows(*p, nullptr)) return std::nullopt;
  p->img.pixels.resize(p->pixel_bytes());
  return std::move(p->img);
}

Result<RgbaImage> decode_png_bytes(std::string_view bytes) {
  if (bytes.size() < 8 || png_sig_cmp(reinterpret_cast<png_const_bytep>(bytes.data()), 0, 8) != 0)
    return fail("不是 PNG 数据");
  if (auto img = decode_plain_png(bytes)) return std::move(*img);
  PngSource src{bytes, 8, {}};
  PngReader r;
  r.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &src, png_on_error, png_on_warning);
  if (!r.png) return fail("内存不足");
  r.info = png_create_info_struct(r.png);
  if (!r.info) return fail("内存不足");
  png_set_read_fn(r.png, &src, png_read_bytes);
  png_set_sig_bytes(r.png, 8);
  png_set_chunk_malloc_max(r.png, PNG_CHUNK_MALLOC_MAX);
  // Every chunk but the header, palette, transparency, image data and end is skipped
  // as it is read: libpng would otherwise make (and clear) room for the length a text
  // or profile chunk states, megabytes for a PNG of a hundred bytes.
  png_set_keep_unknown_chunks(r.png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
  png_set_user_limits(r.png, 0x7fffffff, 0x7fffffff);
  PngHeader head;
  if (!png_read_header(r.png, r.info, head)) return fail(src.error[0] ? src.error : "PNG 格式不支持");
  if (auto ok = check_pixel_count(head.width, head.height); !ok) return fail(ok.error());
  uint64_t raw = (head.source_row_bytes + 1) * head.height;
  if (raw / DEFLATE_MAX_RATIO > bytes.size())
    return fail(Error::with_cause("PNG 数据不足以容纳所述像素",
                                  std::to_string(head.width) + "×" + std::to_string(head.height)));
  RgbaImage img{head.width, head.height, {}};
  platform::reserve_large(img.pixels, static_cast<size_t>(head.width) * head.height * 4);
  img.pixels.resize(static_cast<size_t>(head.width) * head.height * 4);
  std::vector<png_bytep> rows(head.height);
  for (uint32_t y = 0; y < head.height; ++y) rows[y] = img.pixels.data() + static_cast<size_t>(head.width) * 4 * y;
  if (!png_read_pixels(r.png, r.info, rows.data())) return fail(src.error[0] ? src.error : "PNG 解码失败");
  return img;
}

}  // namespace

// ---- pictures from bytes ----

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
  Result<RgbaImage> img = fail("不支持的图片格式");
  if (bytes.size() >= 8 && bytes.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) {
    img = decode_png_bytes(bytes);
  } else if (bytes.size() >= 14 + 20 && bytes.starts_with("BM")) {
    // A BMP file: the DIB after the 14-byte file header, its pixels where the header says.
    uint64_t offset = get_u32(bytes, 10);
    img = offset < 14 ? fail("BMP 文件头无效") : decode_dib_pixels(bytes.substr(14), offset - 14);
  }
  if (!img) return fail(Error::wrap("图片解码失败", img.error()));
  return img;
}

// ---- PNG encoding: pieces deflated side by side ----

namespace {

// Rows are filtered and compressed in pieces of about 1 MiB, each on its own (no
// back-references across pieces), joined with sync flushes into one zlib stream.
// The pieces depend only on the picture's size, so the bytes are the same however
// many threads did the work; the threads only make a large capture arrive sooner.
constexpr size_t PNG_PIECE_BYTES = size_t{1} << 20;

// Each piece is deflated into its own slot of the PNG's block, laid out one after the
// other at their largest possible sizes, and each worker filters into its own part of
// another block: a big picture touches a few large blocks instead of two fresh buffers
// per piece. As the pieces finish in order they are moved down to their place in the
// stream, so the PNG is whole soon after its last piece.
struct DeflatedPiece {
  uint8_t* bytes = nullptr;
  size_t capacity = 0;
  size_t size = 0;
  uLong adler = 1;
  uLong crc = 0;
  size_t length = 0;
  bool ok = false;
  bool done = false;
};

void deflate_piece(const PixelRows& image, size_t row, uint32_t first, uint32_t count, bool last, uint8_t* filtered,
                   const uint8_t* zeros, PieceCompressor& deflater, DeflatedPiece& piece) {
  // A piece waits for its own rows only, and only as far as the deflate has got: it
  // starts with its first rows while the ones below are still being decoded.
  uint32_t done = 0;  // rows of the piece filtered
  auto ready = [&](size_t bytes) -> size_t {
    auto need = static_cast<uint32_t>(std::min<size_t>(count, (bytes + row) / (row + 1)));
    if (need > done && !image.wait_for(first + need)) return 0;
    for (; done < need; ++done) {
      uint32_t y = first + done;
      const uint8_t* cur = image.row(y);
      const uint8_t* prev = y ? cur - row : zeros;
      best_filtered_row(cur, prev, row, filtered + (row + 1) * done);
    }
    return (row + 1) * done;
  };
  piece.length = (row + 1) * count;
  auto size = deflater.compress(filtered, piece.length, last, piece.bytes, piece.capacity, ready);
  // libdeflate's checksums: the same values as zlib's, several times as fast.
  if (size) piece.adler = libdeflate_adler32(1, filtered, piece.length);
  piece.ok = size.has_value();
  piece.size = size.value_or(0);
  piece.crc = libdeflate_crc32(0, piece.bytes, piece.size);
}

// The IDAT chunk (length, type, zlib stream, CRC) appended to `out`, with room left
// for the end chunk.
Result<void> append_idat(const PixelRows& image, size_t row, std::string& out) {
  auto rows_per_piece = static_cast<uint32_t>(std::clamp<size_t>(PNG_PIECE_BYTES / (row + 1), 1, image.height));
  uint32_t piece_count = (image.height + rows_per_piece - 1) / rows_per_piece;
  unsigned workers = std::min<unsigned>({all_cores(), 8u, piece_count});
  std::vector<DeflatedPiece> pieces(piece_count);
  size_t slots = 0;
  {
    z_stream z{};
    if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return fail("PNG 编码失败");
    for (uint32_t i = 0; i < piece_count; ++i) {
      uint32_t count = std::min(rows_per_piece, image.height - i * rows_per_piece);
      pieces[i].capacity = deflateBound(&z, static_cast<uLong>((row + 1) * count)) + 16;
      slots += pieces[i].capacity;
    }
    deflateEnd(&z);
  }
  // Each worker's part: the filtered rows of one piece.
  size_t per_worker = ((row + 1) * rows_per_piece + 63) / 64 * 64;
  std::unique_ptr<uint8_t[]> work(new (std::nothrow) uint8_t[per_worker * workers]);
  if (!work) return fail("内存不足");
  platform::prefer_large_pages(work.get(), per_worker * workers);
  const std::vector<uint8_t> zeros(row, 0);  // the row above the first

  const char zlib_header[2] = {'\x78', '\x01'};  // deflate, 32 KiB window, fastest level
  const size_t chunk_start = out.size(), stream_start = chunk_start + 8 + sizeof zlib_header;
  bool ok = true;
  auto fill = [&](char* block, size_t) -> size_t {
    auto* base = reinterpret_cast<uint8_t*>(block);
    // Left untouched here: each worker's first touch of its pages is its own.
    platform::advise_large_pages(base + chunk_start, stream_start - chunk_start + slots);
    for (size_t i = 0, at = stream_start; i < piece_count; at += pieces[i].capacity, ++i) pieces[i].bytes = base + at;
    std::mutex placing;
    uint32_t placed = 0;  // pieces [0, placed) lie in their place from stream_start on
    size_t stream_end = stream_start;
    auto place_done = [&](uint32_t i) {
      // In order, under the lock: a piece moved down only covers slots of pieces moved
      // before it, and its own.
      std::lock_guard lock(placing);
      pieces[i].done = true;
      for (; placed < piece_count && pieces[placed].done; ++placed) {
        DeflatedPiece& p = pieces[placed];
        std::memmove(base + stream_end, p.bytes, p.size);
        p.bytes = base + stream_end;
        stream_end += p.size;
      }
    };
    std::atomic<uint32_t> next{0};
    auto run = [&](unsigned w) {
      uint8_t* filtered = work.get() + per_worker * w;
      PieceCompressor deflater;
      for (uint32_t i; (i = next.fetch_add(1)) < piece_count;) {
        uint32_t first = i * rows_per_piece;
        deflate_piece(image, row, first, std::min(rows_per_piece, image.height - first), i + 1 == piece_count, filtered,
                      zeros.data(), deflater, pieces[i]);
        place_done(i);
      }
    };
    std::vector<Thread> threads;
    for (unsigned t = 1; t < workers; ++t) {
      auto started = spawn_thread("png_deflate", [&run, t] { run(t); });
      // Fewer helpers than hoped: the calling thread does the rest.
      if (!started) break;
      threads.push_back(std::move(*started));
    }
    run(0);
    threads.clear();  // joins them

    size_t length = sizeof zlib_header + 4;
    for (const auto& piece : pieces) {
      ok = ok && piece.ok;
      length += piece.size;
    }
    if (!ok || length > UINT32_MAX >> 1) return chunk_start;
    std::string head;
    put_u32_be(head, static_cast<uint32_t>(length));
    head.append("IDAT", 4);
    head.append(zlib_header, sizeof zlib_header);
    std::memcpy(base + chunk_start, head.data(), head.size());
    uLong crc = crc32(0, base + chunk_start + 4, 4 + sizeof zlib_header);
    uLong adler = 1;
    for (const auto& piece : pieces) {
      crc = crc32_combine(crc, piece.crc, static_cast<z_off_t>(piece.size));
      adler = adler32_combine(adler, piece.adler, static_cast<z_off_t>(piece.length));
    }
    std::string tail;
    put_u32_be(tail, static_cast<uint32_t>(adler));
    crc = crc32(crc, reinterpret_cast<const Bytef*>(tail.data()), 4);
    put_u32_be(tail, static_cast<uint32_t>(crc));
    std::memcpy(base + stream_end, tail.data(), tail.size());
    return stream_end + tail.size();
  };
  // Room for the end chunk too, so the picture is never copied to grow.
  out.resize_and_overwrite(stream_start + slots + 8 + 12, fill);
  if (!ok) return fail("PNG 编码失败");
  if (out.size() == chunk_start) return fail("图片尺寸超出上限");
  return {};
}

Result<void> check_encodable(uint32_t width, uint32_t height) {
  if (width == 0 || height == 0) return fail("图片尺寸为 0");
  if (width > (UINT32_MAX >> 3) || height > (UINT32_MAX >> 1)) return fail("图片尺寸超出上限");
  return {};
}

Result<std::string> encode_png_rows(const PixelRows& image) {
  if (auto ok = check_encodable(image.width, image.height); !ok) return fail(ok.error());
  size_t row = image.row_bytes();

  std::string ihdr;
  put_u32_be(ihdr, image.width);
  put_u32_be(ihdr, image.height);
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, deflate, adaptive filters, no interlace
  std::string out;
  out.append("\x89PNG\r\n\x1a\n", 8);
  put_chunk(out, "IHDR", ihdr);
  if (auto idat = append_idat(image, row, out); !idat) return fail(idat.error());
  put_chunk(out, "IEND", "");
  return out;
}

}  // namespace

Result<std::string> encode_png(const RgbaImage& image) {
  if (auto ok = check_encodable(image.width, image.height); !ok) return fail(ok.error());
  if (image.pixels.size() < static_cast<size_t>(image.width) * 4 * image.height) return fail("RGBA 缓冲尺寸不匹配");
  return encode_png_rows(rows_of(image));
}

// ---- scaling and thumbnails ----

ImageSize thumbnail_size(uint32_t width, uint32_t height) {
  if (width <= THUMB_MAX_SIZE.width && height <= THUMB_MAX_SIZE.height) return {width, height};
  double s =
      std::min(static_cast<double>(THUMB_MAX_SIZE.width) / width, static_cast<double>(THUMB_MAX_SIZE.height) / height);
  auto side = [s](uint32_t v) { return static_cast<uint32_t>(std::max<long long>(1, std::llround(v * s))); };
  return {side(width), side(height)};
}

namespace {

// The box of output cell `o` along one axis of n source cells shrunk or grown to m:
// [o × n / m, (o + 1) × n / m). `each(i, w)` is called for every source cell the box
// overlaps, with the overlap normalised. Every source cell reaches at most two output
// cells when shrinking, so the work stays linear in the picture's size whatever its
// aspect ratio.
template <class F>
void for_box(uint32_t n, uint32_t m, uint32_t o, F&& each) {
  double scale = static_cast<double>(n) / m;
  double lo = o * scale, hi = std::min<double>(n, (o + 1) * scale);
  for (auto i = static_cast<uint32_t>(lo); i < n && i < hi; ++i) {
    double w = std::min<double>(hi, i + 1.0) - std::max<double>(lo, i);
    if (w > 0) each(i, w / (hi - lo));
  }
}

// The area-averaging downscale of rows that may still be being decoded: each source
// row is waited for before it is read; empty when the rows never come.
RgbaImage downscale_rows(const PixelRows& image, ImageSize size) {
  RgbaImage out{size.width, size.height, {}};
  if (size.width == 0 || size.height == 0 || image.width == 0 || image.height == 0) return RgbaImage{};
  out.pixels.resize(static_cast<size_t>(size.width) * size.height * 4);
  // Colours are weighted by alpha, so transparent pixels do not darken their
  // neighbours; one source row is filtered across at a time.
  std::vector<double> row(static_cast<size_t>(size.width) * 4), acc(row.size());
  // The boxes across a row are the same for every row: worked out once, unless a row
  // is so wide that their list would outweigh the work (few rows then).
  struct Cell {
    uint32_t x;
    double w;
  };
  constexpr uint32_t LISTED_WIDTH_MAX = 16384;
  std::vector<Cell> cells;
  std::vector<size_t> cells_end;
  if (image.width <= LISTED_WIDTH_MAX) {
    cells_end.resize(size.width);
    for (uint32_t o = 0; o < size.width; ++o) {
      for_box(image.width, size.width, o, [&](uint32_t x, double w) { cells.push_back({x, w}); });
      cells_end[o] = cells.size();
    }
  }
  // The bytes' values as doubles, looked up instead of converted: the same values,
  // without four conversions per source pixel.
  static const auto as_double = [] {
    std::array<double, 256> t{};
    for (int v = 0; v < 256; ++v) t[v] = v;
    return t;
  }();
  uint32_t filtered_row = UINT32_MAX;
  bool lost = false;
  auto filter_row = [&](uint32_t y) {
    if (y == filtered_row || lost) return;
    filtered_row = y;
    if (!image.wait_for(y + 1)) {
      lost = true;
      return;
    }
    const uint8_t* src = image.row(y);
    size_t k = 0;
    for (uint32_t o = 0; o < size.width; ++o) {
      double r = 0, g = 0, b = 0, a = 0;
      auto add = [&](uint32_t x, double w) {
        const uint8_t* p = src + static_cast<size_t>(x) * 4;
        double wa = w * as_double[p[3]];
        r += wa * as_double[p[0]], g += wa * as_double[p[1]], b += wa * as_double[p[2]], a += wa;
      };
      if (cells_end.empty()) {
        for_box(image.width, size.width, o, add);
      } else {
        for (; k < cells_end[o]; ++k) add(cells[k].x, cells[k].w);
      }
      double* q = &row[static_cast<size_t>(o) * 4];
      q[0] = r, q[1] = g, q[2] = b, q[3] = a;
    }
  };
  auto to_byte = [](double v) { return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L)); };
  for (uint32_t oy = 0; oy < size.height; ++oy) {
    std::fill(acc.begin(), acc.end(), 0.0);
    for_box(image.height, size.height, oy, [&](uint32_t y, double w) {
      filter_row(y);
      for (size_t i = 0; i < acc.size(); ++i) acc[i] += w * row[i];
    });
    uint8_t* dst = out.pixels.data() + static_cast<size_t>(size.width) * 4 * oy;
    for (uint32_t o = 0; o < size.width; ++o, dst += 4) {
      const double* q = &acc[static_cast<size_t>(o) * 4];
      double a = q[3];
      for (int c = 0; c < 3; ++c) dst[c] = a > 0 ? to_byte(q[c] / a) : 0;
      dst[3] = to_byte(a);
    }
  }
  if (lost) return RgbaImage{};
  return out;
}

}  // namespace

RgbaImage downscale(const RgbaImage& image, ImageSize size) {
  if (image.pixels.size() < static_cast<size_t>(image.width) * image.height * 4) return RgbaImage{};
  return downscale_rows(rows_of(image), size);
}

RgbaImage make_thumbnail(const RgbaImage& image) {
  ImageSize size = thumbnail_size(image.width, image.height);
  if (size == ImageSize{image.width, image.height}) return image;
  return downscale(image, size);
}

// ---- a copied picture: its PNG and thumbnail ----

namespace {

// The picture's PNG, and its thumbnail on a thread of its own beside it.
Result<EncodedClipImage> encode_clip_rows(const PixelRows& image) {
  ImageSize size = thumbnail_size(image.width, image.height);
  if (size == ImageSize{image.width, image.height}) {
    auto png = encode_png_rows(image);
    if (!png) return fail(png.error());
    return EncodedClipImage{*png, *png};
  }
  // The thumbnail is made beside the picture's own encoding.
  std::optional<Result<std::string>> thumb;
  auto make_thumb = [&] { thumb = encode_png(downscale_rows(image, size)); };
  auto helper = spawn_thread("png_thumbnail", make_thumb);
  auto png = encode_png_rows(image);
  if (helper)
    helper->join();
  else
    make_thumb();
  if (!png) return fail(png.error());
  if (!*thumb) return fail(thumb->error());
  return EncodedClipImage{std::move(*png), std::move(**thumb)};
}

}  // namespace

Result<EncodedClipImage> encode_clip_image(const RgbaImage& image) {
  if (auto ok = check_encodable(image.width, image.height); !ok) return fail(ok.error());
  if (image.pixels.size() < static_cast<size_t>(image.width) * 4 * image.height) return fail("RGBA 缓冲尺寸不匹配");
  return encode_clip_rows(rows_of(image));
}

ClipImageOfPng encode_clip_image_of_png(std::string_view png) {
  auto one_after_another = [&] {
    auto img = decode_image(png);
    if (!img) return ClipImageOfPng{fail(img.error()), false};
    return ClipImageOfPng{encode_clip_image(*img), true};
  };
  auto plain = png.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8)) ? parse_plain_png(png) : std::nullopt;
  if (!plain || !allocate_rows(*plain, false)) return one_after_another();
  // Inflating cannot be split and undoing the filters cannot be shared out: this thread
  // does both while the encoders, started first, make their blocks ready and then
  // follow the rows down the picture. They are as many as there are cores: most
  // pictures have a few pieces, and one piece left waiting for a core costs more than
  // the short time the rows are undone beside them.
  RowProgress progress;
  std::optional<Result<EncodedClipImage>> encoded;
  auto encode = [&] { encoded = encode_clip_rows(rows_of(*plain, &progress)); };
  auto encoder = spawn_thread("png_encoder", encode);
  bool decoded = inflate_rows(*plain);
  trace_stamp("clip_png_inflated");
  decoded = decoded && unfilter_rows(*plain, &progress);
  trace_stamp("clip_png_unfiltered");
  if (!decoded) progress.fail();
  if (encoder)
    encoder->join();
  else
    encode();
  // Rows that do not undo: libpng's verdict and message, as decode_image gives them.
  if (!decoded) return one_after_another();
  return {std::move(*encoded), true};
}

// ---- a PNG that arrives in pieces (INCR transfers) ----

namespace {

// The chunks of a PNG walked as its bytes arrive, as parse_plain_png walks them: the
// header's data whole, the image data as it comes, and nothing after the end chunk.
// CRCs are not checked here: the PNG is checked whole once it is there.
class ChunkWalk {
 public:
  enum class Part { Header, ImageData };
  // `on(part, bytes)` is called for the header and for the image data; false, as soon
  // as the bytes cannot be a PNG that parse_plain_png takes, or when `on` says so.
  template <class On>
  bool add(std::string_view bytes, On&& on) {
    while (!bytes.empty() && phase_ != Phase::End) {
      if (phase_ == Phase::Data) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(left_, bytes.size()));
        if (image_data_ && !on(Part::ImageData, bytes.substr(0, n))) return false;
        bytes.remove_prefix(n);
        left_ -= n;
        if (left_ == 0) begin(Phase::Crc, 4);
        continue;
      }
      size_t n = std::min(want_ - fixed_.size(), bytes.size());
      fixed_.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
      if (fixed_.size() == want_ && !next_part(on)) return false;
    }
    return true;
  }
  bool ended() const { return phase_ == Phase::End; }

 private:
  enum class Phase { Signature, Head, HeaderData, Data, Crc, End };

  void begin(Phase phase, size_t want) {
    phase_ = phase;
    want_ = want;
    fixed_.clear();
  }

  template <class On>
  bool next_part(On& on) {
    switch (phase_) {
      case Phase::Signature:
        if (fixed_ != std::string_view("\x89PNG\r\n\x1a\n", 8)) return false;
        begin(Phase::Head, 8);
        return true;
      case Phase::Head: {
        uint32_t length = get_u32_be(fixed_, 0);
        std::string type = fixed_.substr(4, 4);
        if (length > 0x7fffffffu || !chunk_type_valid(type)) return false;
        if (chunks_++ == 0) {
          if (type != "IHDR" || length != 13) return false;
          begin(Phase::HeaderData, 13);
          return true;
        }
        if (type == "IEND") {
          if (!seen_data_) return false;
          begin(Phase::End, 0);
          return true;
        }
        image_data_ = type == "IDAT";
        if (image_data_) {
          if (data_done_) return false;
          seen_data_ = true;
        } else {
          if (left_to_libpng(type, length)) return false;
          data_done_ = seen_data_;
        }
        left_ = length;
        if (left_ == 0)
          begin(Phase::Crc, 4);
        else
          phase_ = Phase::Data;
        return true;
      }
      case Phase::HeaderData:
        if (!on(Part::Header, std::string_view(fixed_))) return false;
        begin(Phase::Crc, 4);
        return true;
      case Phase::Crc:
        begin(Phase::Head, 8);
        return true;
      case Phase::Data:
      case Phase::End:
        break;
    }
    return true;
  }

  Phase phase_ = Phase::Signature;
  size_t want_ = 8;
  std::string fixed_;
  uint64_t left_ = 0;
  uint64_t chunks_ = 0;
  bool image_data_ = false, seen_data_ = false, data_done_ = false;
};

// zlib's inflate, for data that comes in pieces.
struct StreamInflate {
  z_stream z{};
  bool open = false;
  StreamInflate() { open = inflateInit(&z) == Z_OK; }
  ~StreamInflate() {
    if (open) inflateEnd(&z);
  }
  StreamInflate(const StreamInflate&) = delete;
  StreamInflate& operator=(const StreamInflate&) = delete;
};

// libdeflate inflates a whole stream this many times as fast as zlib, about: 1.6 for
// photographs and noise, 2.6 at 2.5 bytes of rows per byte of stream (bench_capture_stages).
double whole_inflate_speedup(size_t raw, size_t stream) {
  return 0.84 + 0.67 * static_cast<double>(raw) / static_cast<double>(std::max<size_t>(stream, 1));
}

// Piece copies waiting for the decoder beyond this are not kept: the picture is then
// decoded whole once it is there, as if it had come in one piece.
constexpr size_t MAX_WAITING_PIECE_BYTES = size_t{32} << 20;

}  // namespace

// The decoder thread takes the pieces in order: the header starts the encoders, the
// image data is inflated by zlib and its rows undone as they come, and the encoders
// follow them down the picture. When the last piece is in and zlib still has much to
// do, libdeflate inflates the whole data afresh (several times as fast) and the rows
// from where zlib got to are undone from there.
struct PngPieceEncoder::State {
  explicit State(Tail t) : tail(t) {}
  const Tail tail;
  std::mutex mu;
  std::condition_variable wake;
  std::deque<std::string> waiting;  // pieces for the decoder, in order
  size_t waiting_bytes = 0;
  bool complete = false;          // no more pieces come
  bool stop = false;              // the work is dropped
  std::string_view whole_stream;  // the image data, once complete
  bool started = false, unusable = false;
  Thread decoder;

  // The decoder thread's own; read by finish once it has ended.
  ChunkWalk walk;
  PlainPng png;
  std::optional<RowUndo> undo;
  RowProgress progress;
  std::optional<StreamInflate> zlib;
  size_t inflated = 0, populated = 0;
  bool zlib_ended = false, failed = false, decoded = false;
  std::optional<Result<EncodedClipImage>> encoded;
  Thread encoder;

  bool on_header(std::string_view ihdr) {
    auto header = plain_header(ihdr);
    if (!header) return false;
    png = std::move(*header);
    zlib.emplace();
    if (!zlib->open || !allocate_rows(png, false, false)) return false;
    undo.emplace(png, &progress);
    return true;
  }

  // The encoders start with the first rows: data that breaks off at once, or a
  // header whose size the data never bears out, costs them nothing.
  bool start_encoder() {
    auto spawned = spawn_thread("png_encoder", [this] { encoded = encode_clip_rows(rows_of(png, &progress)); });
    if (!spawned) return false;
    encoder = std::move(*spawned);
    return true;
  }

  bool on_image_data(std::string_view data) {
    if (!zlib) return false;
    z_stream& z = zlib->z;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    const size_t raw = png.raw_bytes();
    // Output in steps, each step's pages put in place together.
    constexpr size_t STEP = size_t{1} << 20;
    while (z.avail_in > 0) {
      if (zlib_ended) return false;  // data after the stream's end
      size_t room = std::min(raw - inflated, STEP);
      if (inflated + room > populated) {
        platform::populate_pages(png.filtered + populated, inflated + room - populated);
        populated = inflated + room;
      }
      z.next_out = png.filtered + inflated;
      z.avail_out = static_cast<uInt>(room);
      int rc = inflate(&z, Z_NO_FLUSH);
      inflated += room - z.avail_out;
      if (rc == Z_STREAM_END)
        zlib_ended = true;
      else if (rc != Z_OK)
        return false;
      if (!undo->undo_within(png.filtered, inflated)) return false;
      if (!encoder.joinable() && undo->next() > 0 && !start_encoder()) return false;
    }
    return true;
  }

  void feed(std::string_view piece) {
    failed = !walk.add(piece, [&](ChunkWalk::Part part, std::string_view bytes) {
      return part == ChunkWalk::Part::Header ? on_header(bytes) : on_image_data(bytes);
    });
  }

  // Once every piece is in: whether libdeflate, inflating the whole data afresh, ends
  // sooner than zlib going on from where it is.
  bool inflate_afresh() const {
    if (!zlib || zlib_ended || whole_stream.empty() || tail == Tail::Streamed) return false;
    if (tail == Tail::Afresh) return true;
    double left = 1.0 - static_cast<double>(inflated) / static_cast<double>(png.raw_bytes());
    return left * whole_inflate_speedup(png.raw_bytes(), whole_stream.size()) > 1.0;
  }

  bool finish_afresh() {
    const size_t raw = png.raw_bytes();
    std::unique_ptr<uint8_t[]> rows(new (std::nothrow) uint8_t[raw]);
    if (!rows) return false;
    platform::prefer_large_pages(rows.get(), raw);
    bool ok = inflate_whole(whole_stream, rows.get(), raw);
    trace_stamp("clip_png_inflated", 1);
    if (!ok || (!encoder.joinable() && !start_encoder())) return false;
    return undo->undo_within(rows.get(), raw);
  }

  // Feeds the pieces as they come until the last is in; true when the rest is left to
  // a whole inflate.
  bool take_pieces() {
    for (;;) {
      std::string piece;
      {
        std::unique_lock lock(mu);
        wake.wait(lock, [&] { return stop || complete || !waiting.empty(); });
        if (stop) {
          failed = true;
          return false;
        }
        if (complete && !failed && inflate_afresh()) {
          waiting.clear();
          return true;
        }
        if (waiting.empty()) return false;  // complete, and every piece taken
        piece = std::move(waiting.front());
        waiting.pop_front();
        waiting_bytes -= piece.size();
      }
      if (!failed) feed(piece);
    }
  }

  void run() {
    bool afresh = false;
    try {
      afresh = take_pieces();
    } catch (...) {
      failed = true;  // out of memory: the picture is decoded whole, or fails there too
    }
    if (!failed && afresh) {
      failed = !finish_afresh();
    } else if (!failed) {
      trace_stamp("clip_png_inflated");
      failed = !walk.ended() || !zlib_ended || inflated != png.raw_bytes() || undo->next() != png.height;
    }
    decoded = !failed;
    if (failed) progress.fail();
    trace_stamp("clip_png_unfiltered");
    encoder.join();
    // What finish does not hand on goes now: a picture that did not decode here is
    // decoded again whole.
    zlib.reset();
    if (failed) {
      png = PlainPng{};
      encoded.reset();
    }
  }
};

PngPieceEncoder::PngPieceEncoder(Tail tail) : s_(std::make_unique<State>(tail)) {}

PngPieceEncoder::~PngPieceEncoder() {
  {
    std::lock_guard lock(s_->mu);
    s_->stop = true;
  }
  s_->wake.notify_all();
  s_->decoder.join();
}

void PngPieceEncoder::add(std::string_view piece) {
  State& s = *s_;
  if (s.unusable || piece.empty()) return;
  if (!s.started) {
    s.started = true;
    auto started = spawn_thread("png_decode", [&s] { s.run(); });
    if (!started) {
      s.unusable = true;
      return;
    }
    s.decoder = std::move(*started);
  }
  {
    std::lock_guard lock(s.mu);
    if (s.waiting_bytes + piece.size() > MAX_WAITING_PIECE_BYTES) {
      // The decoder fell far behind: it stops, and the picture is decoded whole.
      s.stop = true;
      s.unusable = true;
      s.waiting.clear();
      s.waiting_bytes = 0;
    } else {
      s.waiting.emplace_back(piece);
      s.waiting_bytes += piece.size();
    }
  }
  s.wake.notify_one();
}

ClipImageOfPng PngPieceEncoder::finish(std::string_view png) {
  State& s = *s_;
  if (!s.started || s.unusable) {
    s.decoder.join();
    return encode_clip_image_of_png(png);
  }
  auto plain = png.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8)) ? parse_plain_png(png) : std::nullopt;
  {
    std::lock_guard lock(s.mu);
    s.complete = true;
    // The decoder's work counts only for a PNG that parse_plain_png takes whole.
    if (plain)
      s.whole_stream = plain->stream;
    else
      s.stop = true;
  }
  s.wake.notify_all();
  s.decoder.join();
  if (!plain || !s.decoded || s.png.width != plain->width || s.png.height != plain->height || s.png.bpp != plain->bpp ||
      !s.encoded)
    return encode_clip_image_of_png(png);
  return {std::move(*s.encoded), true};
}

}  // namespace vorrel
