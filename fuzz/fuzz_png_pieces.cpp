// A PNG as it arrives from the clipboard in pieces: the first byte picks how the tail
// is inflated, the second how many cuts follow (a byte each, where the piece ends as a
// share of the rest), then the PNG. Decoded piece by piece it must give what the
// whole PNG gives: the same files byte for byte, or the same error.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "clip/image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using vorrel::PngPieceEncoder;
  if (size < 2) return 0;
  const auto tail = static_cast<PngPieceEncoder::Tail>(data[0] % 3);
  const size_t cuts = std::min<size_t>(data[1] % 9, size - 2);
  std::string_view png(reinterpret_cast<const char*>(data) + 2 + cuts, size - 2 - cuts);
  std::vector<size_t> at;
  for (size_t i = 0; i < cuts; ++i) at.push_back(png.size() * data[2 + i] / 256);
  std::sort(at.begin(), at.end());
  at.push_back(png.size());

  auto whole = vorrel::encode_clip_image_of_png(png);
  PngPieceEncoder pieces(tail);
  for (size_t i = 0, from = 0; i < at.size(); from = at[i++]) pieces.add(png.substr(from, at[i] - from));
  auto got = pieces.finish(png);

  if (got.decoded != whole.decoded || got.encoded.has_value() != whole.encoded.has_value()) __builtin_trap();
  if (whole.encoded) {
    if (got.encoded->png != whole.encoded->png || got.encoded->thumb_png != whole.encoded->thumb_png) __builtin_trap();
  } else if (got.encoded.error().full_text() != whole.encoded.error().full_text()) {
    __builtin_trap();
  }
  return 0;
}
