#pragma once
// Pictures and figures for the capture benchmarks.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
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

// The value at or below which the fraction `q` of the rounds lie (nearest rank): the
// median at 0.5, the 95th percentile at 0.95 (the slowest round when there are fewer
// than 20).
inline double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto rank = static_cast<size_t>(std::ceil(q * static_cast<double>(v.size())));
  return v[std::clamp<size_t>(rank, 1, v.size()) - 1];
}

inline double median(const std::vector<double>& v) { return quantile(v, 0.5); }
inline double p95(const std::vector<double>& v) { return quantile(v, 0.95); }

// "median  p95 (min-max)" of the rounds.
inline void print_spread(const std::vector<double>& v) {
  if (v.empty()) {
    std::printf("%9s %9s", "-", "-");
    return;
  }
  std::printf("%9.1f %9.1f (%.1f-%.1f)", median(v), p95(v), *std::min_element(v.begin(), v.end()),
              *std::max_element(v.begin(), v.end()));
}

}  // namespace vorrel::bench
