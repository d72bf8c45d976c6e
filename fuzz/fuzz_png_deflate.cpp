// The pictures' own deflate against zlib's: both must write the very same bytes for
// any input. The input is a recipe rather than the data itself, so that short inputs
// grow into data past the 32 KiB window and its slides: each step of three bytes
// appends a run (a byte repeated), a copy of earlier data (a match of any length
// and distance) or the step's bytes themselves.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "clip/image_deflate.h"

namespace {

std::vector<uint8_t> expand(const uint8_t* data, size_t size) {
  std::vector<uint8_t> out;
  constexpr size_t LIMIT = 400'000;
  for (size_t i = 1; i + 3 <= size && out.size() < LIMIT; i += 3) {
    const uint8_t op = data[i], a = data[i + 1], b = data[i + 2];
    switch (op % 4) {
      case 0:  // a run
        out.insert(out.end(), static_cast<size_t>(b) * 64 + 1, a);
        break;
      case 1: {  // a copy of earlier bytes, overlapping like a match may
        if (out.empty()) break;
        const size_t dist = (static_cast<size_t>(a) << 8 | b) % out.size() + 1;
        const size_t len = static_cast<size_t>(op >> 2) * 17 + 3;
        for (size_t k = 0; k < len; ++k) out.push_back(out[out.size() - dist]);
        break;
      }
      case 2: {  // noise from a small generator, as photo rows give it
        uint32_t x = static_cast<uint32_t>(a) << 8 | b | 1;
        const size_t len = static_cast<size_t>(op >> 2) * 97 + 1;
        for (size_t k = 0; k < len; ++k) {
          x ^= x << 13;
          x ^= x >> 17;
          x ^= x << 5;
          out.push_back(static_cast<uint8_t>(x & (op & 0x80 ? 0x0f : 0xff)));
        }
        break;
      }
      default:
        out.push_back(a);
        out.push_back(b);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool last = data[0] & 1;
  const std::vector<uint8_t> input = expand(data, size);

  z_stream z{};
  if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return 0;
  std::vector<uint8_t> want(deflateBound(&z, input.size()) + 16);
  z.next_in = const_cast<Bytef*>(input.data());
  z.avail_in = static_cast<uInt>(input.size());
  z.next_out = want.data();
  z.avail_out = static_cast<uInt>(want.size());
  const int rc = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
  want.resize(z.total_out);
  deflateEnd(&z);
  if (rc != (last ? Z_STREAM_END : Z_OK)) __builtin_trap();

  static vorrel::PieceCompressor compressor;  // kept between inputs, as the encoder keeps it
  std::vector<uint8_t> got(want.size() + 64);
  auto n = compressor.compress(input.data(), input.size(), last, got.data(), got.size());
  if (!n) __builtin_trap();
  got.resize(*n);
  if (got != want) __builtin_trap();
  // Output that does not fit is refused, never written past its end.
  if (!want.empty()) {
    std::vector<uint8_t> small(want.size() - 1);
    if (compressor.compress(input.data(), input.size(), last, small.data(), small.size())) __builtin_trap();
  }
  return 0;
}
