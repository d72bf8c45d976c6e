// Clipboard pictures from other programs: the first byte picks the label the bytes
// were offered under (PNG, a bitmap, a BMP file); a decoded picture is captured as
// the listener does (PNG and thumbnail).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "clip/image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto img = data[0] % 2 ? vorrel::decode_dib(bytes) : vorrel::decode_image(bytes);
  if (!img) return 0;
  if (img->width == 0 || img->height == 0) __builtin_trap();
  auto enc = vorrel::encode_clip_image(*img);
  if (!enc) __builtin_trap();
  return 0;
}
