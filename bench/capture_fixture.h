#pragma once
// Pictures for the capture benchmarks.
#include <cstdint>
#include <vector>

#include "clip/image.h"

namespace vorrel::bench {

// A photo-like picture: gradients with `noise` bits of noise per channel, which sets
// how large its PNG is.
inline RgbaImage photo(uint32_t w, uint32_t h, int noise) {
  RgbaImage img{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4)};
  uint32_t state = 12345;
  uint8_t mask = static_cast<uint8_t>((1u << noise) - 1);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      state = state * 1103515245 + 12345;
      uint8_t* p = &img.pixels[(static_cast<size_t>(y) * w + x) * 4];
      p[0] = static_cast<uint8_t>(x * 255 / w + (state >> 8 & mask));
      p[1] = static_cast<uint8_t>(y * 255 / h + (state >> 16 & mask));
      p[2] = static_cast<uint8_t>((x + y) / 16 + (state >> 24 & mask));
      p[3] = 255;
    }
  }
  return img;
}

}  // namespace vorrel::bench
