// Clipboard capture costs: encoding a screen-sized picture, and whole reads of a
// text and an 8 MB picture from the in-memory clipboard.
#include <benchmark/benchmark.h>

#include "base/text.h"
#include "clip/clipboard.h"
#include "clip/image.h"
#include "platform/fake/clipboard_fake.h"

namespace {

using vorrel::RgbaImage;
using vorrel::platform::ClipFormat;

// A photo-like picture: smooth gradients with some noise, so that PNG has work to do.
RgbaImage photo(uint32_t w, uint32_t h) {
  RgbaImage img{w, h, {}};
  img.pixels.resize(static_cast<size_t>(w) * h * 4);
  uint32_t noise = 12345;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      noise = noise * 1103515245 + 12345;
      uint8_t* p = &img.pixels[(static_cast<size_t>(y) * w + x) * 4];
      p[0] = static_cast<uint8_t>(x * 255 / w + (noise >> 28));
      p[1] = static_cast<uint8_t>(y * 255 / h + (noise >> 29));
      p[2] = static_cast<uint8_t>((x + y) / 8);
      p[3] = 255;
    }
  return img;
}

void BM_EncodeClipImage1080p(benchmark::State& state) {
  RgbaImage img = photo(1920, 1080);
  for (auto _ : state) benchmark::DoNotOptimize(vorrel::encode_clip_image(img));
}
BENCHMARK(BM_EncodeClipImage1080p)->Unit(benchmark::kMillisecond);

void BM_ReadClipboardText(benchmark::State& state) {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "剪贴板 text line ";
  std::string units;
  for (char16_t u : vorrel::utf8_to_utf16(text)) units += {static_cast<char>(u & 0xff), static_cast<char>(u >> 8)};
  vorrel::platform::fake::FakeClipboard cb;
  cb.offer({{ClipFormat::UnicodeText, units}});
  for (auto _ : state) benchmark::DoNotOptimize(vorrel::read_clipboard(cb));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(units.size()));
}
BENCHMARK(BM_ReadClipboardText)->Unit(benchmark::kMicrosecond);

// 2048 × 1024 × 4 bytes = 8 MiB of pixels, offered as PNG or as a bitmap only.
void BM_ReadClipboardPicture8MB(benchmark::State& state) {
  RgbaImage img = photo(2048, 1024);
  vorrel::platform::fake::FakeClipboard cb;
  if (state.range(0) == 0) {
    cb.offer({{ClipFormat::Png, vorrel::encode_png(img).value()}});
    state.SetLabel("png");
  } else {
    cb.offer({{ClipFormat::Dib, vorrel::encode_dibv5(img)}});
    state.SetLabel("bitmap");
  }
  for (auto _ : state) benchmark::DoNotOptimize(vorrel::read_clipboard(cb));
}
BENCHMARK(BM_ReadClipboardPicture8MB)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The parts of a capture: PNG encoding (with the encoded size), the thumbnail
// downscale, and decoding an 8 MB picture.
void BM_EncodePng1080p(benchmark::State& state) {
  RgbaImage img = photo(1920, 1080);
  size_t n = 0;
  for (auto _ : state) n = vorrel::encode_png(img).value().size();
  state.counters["png_bytes"] = static_cast<double>(n);
}
BENCHMARK(BM_EncodePng1080p)->Unit(benchmark::kMillisecond);

void BM_Downscale1080p(benchmark::State& state) {
  RgbaImage img = photo(1920, 1080);
  for (auto _ : state) benchmark::DoNotOptimize(vorrel::downscale(img, {156, 88}));
}
BENCHMARK(BM_Downscale1080p)->Unit(benchmark::kMillisecond);

// Thumbnails of pictures of one size in different shapes: the time follows the
// pixel count, not the aspect ratio.
void BM_ThumbnailByShape(benchmark::State& state) {
  auto w = static_cast<uint32_t>(state.range(0)), h = static_cast<uint32_t>(state.range(1));
  RgbaImage img = photo(w, h);
  for (auto _ : state) benchmark::DoNotOptimize(vorrel::downscale(img, vorrel::thumbnail_size(w, h)));
}
BENCHMARK(BM_ThumbnailByShape)
    ->Args({2000, 2000})
    ->Args({8'000'000, 1})
    ->Args({1, 8'000'000})
    ->Unit(benchmark::kMillisecond);

void BM_DecodePng8MB(benchmark::State& state) {
  std::string png = vorrel::encode_png(photo(2048, 1024)).value();
  for (auto _ : state) benchmark::DoNotOptimize(vorrel::decode_image(png));
}
BENCHMARK(BM_DecodePng8MB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
