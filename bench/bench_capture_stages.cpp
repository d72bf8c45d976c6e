// The capture path's steps one by one, in this process, without an X server: where
// the time of a big picture or text goes, and how many fresh pages each step touches
// (minor page faults). Each round starts with the free memory handed back, as the
// listener does after a big capture, so every step pays for the memory it touches.
//   bench_capture_stages [--rounds N]
#include <sys/resource.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/hash.h"
#include "capture_fixture.h"
#include "base/text.h"
#include "clip/clipboard.h"
#include "clip/image.h"
#include "platform/fake/clipboard_fake.h"
#include "platform/memory.h"
#include "support/temp_dir.h"
#include "clip/capture.h"
#include "db/db.h"

namespace {

using namespace vorrel;
using Clock = std::chrono::steady_clock;

double cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

long minor_faults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

struct Step {
  std::string name;
  std::vector<double> ms;
  std::vector<long> faults;
  std::vector<double> cpu;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

template <class F>
void timed(Step& s, F&& f) {
  long f0 = minor_faults();
  double c0 = cpu_ms();
  auto t0 = Clock::now();
  f();
  s.cpu.push_back(cpu_ms() - c0);
  s.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  s.faults.push_back(minor_faults() - f0);
}

void report(const char* title, const std::vector<Step>& steps) {
  std::printf("%s\n", title);
  for (const auto& s : steps) {
    std::vector<double> f(s.faults.begin(), s.faults.end());
    std::printf("  %-44s %8.1f ms %8.1f ms CPU %8.0f faults (%.1f MB)\n", s.name.c_str(), median(s.ms), median(s.cpu),
                median(f), median(f) * 4096 / 1e6);
  }
}

void picture(const char* name, uint32_t w, uint32_t h, int noise, int rounds) {
  std::string png = encode_png(bench::photo(w, h, noise)).value();
  std::vector<Step> steps = {{"decode_image"},           {"encode_png (whole picture)"},
                             {"downscale to thumbnail"}, {"encode_clip_image (both PNGs)"},
                             {"sha256 of the PNG"},      {"all of the above in a row"}};
  for (int r = 0; r < rounds; ++r) {
    platform::release_free_memory();
    RgbaImage img;
    timed(steps[0], [&] { img = decode_image(png).value(); });
    platform::release_free_memory();
    timed(steps[1], [&] { (void)encode_png(img); });
    platform::release_free_memory();
    timed(steps[2], [&] { (void)downscale(img, thumbnail_size(img.width, img.height)); });
    platform::release_free_memory();
    std::string out;
    timed(steps[3], [&] { out = encode_clip_image(img).value().png; });
    timed(steps[4], [&] { (void)sha256_hex(out); });
    if (out != png) std::printf("  %s: the stored PNG differs from the copied one\n", name);
    img = {};
    out = {};
    platform::release_free_memory();
    timed(steps[5], [&] {
      auto i = decode_image(png).value();
      auto e = encode_clip_image(i).value();
      (void)sha256_hex(e.png);
    });
  }
  char title[128];
  std::snprintf(title, sizeof title, "%s %ux%u, PNG %.1f MB, median of %d:", name, w, h, png.size() / 1e6, rounds);
  report(title, steps);
}

void text(int rounds) {
  std::string t;
  for (size_t line = 0; t.size() < 5'000'000; ++line) {
    t += "2026-12-15 12:00:" + std::to_string(line % 60) + " INFO request " + std::to_string(line) +
         " handled in 12 ms, path=/api/items?page=" + std::to_string(line % 97);
    if (line % 7 == 0) t += " 剪贴板内容已保存";
    t += '\n';
  }
  t = utf8_lossy(t.substr(0, 5'000'000));
  std::string units;
  {
    auto u16 = utf8_to_utf16(t);
    units.assign(reinterpret_cast<const char*>(u16.data()), u16.size() * 2);
  }
  platform::fake::FakeClipboard cb;
  cb.offer({{platform::ClipFormat::UnicodeText, units}});
  std::vector<Step> steps = {{"utf8_lossy"},
                             {"utf8_to_utf16"},
                             {"utf16_to_utf8"},
                             {"sha256 of the text"},
                             {"read_clipboard_text (fake backend)"},
                             {"read_clipboard (fake backend)"},
                             {"store_clip (history.db under TMPDIR)"},
                             {"Db::insert_item in a transaction"},
                             {"store_clip of a small text"},
                             {"is_valid_utf8"},
                             {"utf16_length"}};
  test::TempDataDir data;
  Locked<Db> db(open_db(data.path() / "history.db").value());
  std::atomic<int64_t> max_items{1000};
  std::atomic<bool> changed{false};
  for (int r = 0; r < rounds; ++r) {
    platform::release_free_memory();
    std::string variant = "store " + std::to_string(r) + t;
    ClipContent clip = ClipText{variant, sha256_hex(variant)};
    timed(steps[6], [&] { (void)store_clip({db, max_items, changed}, clip); });
    ClipItem item = transient_item(clip);
    item.hash = "x" + std::to_string(r);
    platform::release_free_memory();
    timed(steps[7], [&] {
      auto d = db.lock();
      (void)d->in_transaction([&]() -> Result<void> { return d->insert_item(item); });
    });
    std::string small = "a small copy " + std::to_string(r);
    ClipContent small_clip = ClipText{small, sha256_hex(small)};
    timed(steps[8], [&] { (void)store_clip({db, max_items, changed}, small_clip); });
  }
  for (int r = 0; r < rounds; ++r) {
    platform::release_free_memory();
    timed(steps[0], [&] { (void)utf8_lossy(t); });
    std::u16string u16;
    timed(steps[1], [&] { u16 = utf8_to_utf16(t); });
    timed(steps[2], [&] { (void)utf16_to_utf8(u16); });
    timed(steps[3], [&] { (void)sha256_hex(t); });
    timed(steps[9], [&] {
      if (!is_valid_utf8(t)) std::printf("  the text is not valid UTF-8\n");
    });
    timed(steps[10], [&] {
      if (utf16_length(t) == 0) std::printf("  the text has no UTF-16 units\n");
    });
    u16 = {};
    platform::release_free_memory();
    timed(steps[4], [&] { (void)read_clipboard_text(cb); });
    platform::release_free_memory();
    timed(steps[5], [&] { (void)read_clipboard(cb); });
  }
  char title[128];
  std::snprintf(title, sizeof title, "5 MB text, median of %d:", rounds);
  report(title, steps);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
  picture("1080p", 1920, 1080, 2, rounds);
  picture("5 MB PNG", 1600, 920, 7, rounds);
  picture("4K", 3840, 2160, 2, rounds);
  text(rounds);
}
