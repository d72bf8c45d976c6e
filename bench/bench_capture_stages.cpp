// The capture path's steps one by one, in this process, without an X server: where
// the time of a big picture or text goes, and how many fresh pages each step touches
// (minor page faults). Each round starts with the free memory handed back, as the
// listener does after a big capture, so every step pays for the memory it touches.
//   bench_capture_stages [--rounds N] [--only text|pictures]
#include <sys/resource.h>

#include <libdeflate.h>
#include <time.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/hash.h"
#include "base/text.h"
#include "capture_fixture.h"
#include "clip/capture.h"
#include "clip/clipboard.h"
#include "clip/image.h"
#include "clip/image_deflate.h"
#include "config/paths.h"
#include "db/db.h"
#include "platform/fake/clipboard_fake.h"
#include "platform/memory.h"
#include "support/temp_dir.h"

namespace {

using namespace vorrel;
using Clock = std::chrono::steady_clock;

// Makes its pictures and its text in memory, runs them through the capture steps singly and
// joined, and prints one table per input. Each call of timed adds a sample of wall time, CPU time
// and page faults to a Step, and report reduces the samples to medians and spreads. The picture
// steps also compare their outputs, and a mismatch prints a line without stopping the run. Order
// matters within a round, as later steps use the pictures, strings and stored entries of earlier
// ones.
double cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

long minor_faults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

// One row of the table, with one value per round in each vector. A row not filled by timed must
// push to all three itself, as the filter row does.
struct Step {
  std::string name;
  std::vector<double> ms;
  std::vector<long> faults;
  std::vector<double> cpu;
};

// The CPU clock covers the whole process, so a step spread over threads can show more CPU than
// wall time: four threads busy for 10 ms give about 40 ms.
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
  std::printf("%s\n  %-50s %9s %9s %-15s %9s %9s %8s\n", title, "", "median", "p95", "(range)", "CPU med", "CPU p95",
              "faults");
  for (const auto& s : steps) {
    std::vector<double> f(s.faults.begin(), s.faults.end());
    std::printf("  %-50s ", s.name.c_str());
    bench::print_spread(s.ms);
    std::printf(" %9.1f %9.1f %8.0f\n", bench::median(s.cpu), bench::p95(s.cpu), bench::median(f));
  }
}

// PNG lengths are big-endian: the bytes 00 01 00 00 give 65536. The cast to uint8_t comes first,
// as a signed char such as 0x89 would spread its sign over the upper bits.
uint32_t be32(std::string_view b, size_t at) {
  auto u = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(b[at + i])); };
  return u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
}

// What encode_png deflates: the filtered rows, taken back out of its PNG (one IDAT
// chunk right after the header, as it writes them).
std::vector<uint8_t> filtered_rows_of(std::string_view png, uint32_t w, uint32_t h) {
  // A row is one filter byte and four bytes a pixel: 1920 × 1080 gives 7681 × 1080 = 8,295,480
  // bytes.
  std::vector<uint8_t> rows((static_cast<size_t>(w) * 4 + 1) * h);
  uLongf made = rows.size();
  // The signature takes 8 bytes and the IHDR chunk 25, so the next chunk has its length at 33, its
  // type at 37 and its data at 41.
  uint32_t length = be32(png, 33);
  if (png.substr(37, 4) != "IDAT" ||
      uncompress(rows.data(), &made, reinterpret_cast<const Bytef*>(png.data() + 41), length) != Z_OK ||
      made != rows.size())
    std::printf("  the PNG's rows could not be taken back out\n");
  return rows;
}

// zlib's deflate alone, on one thread: the same pieces with the same settings, for
// comparison with the encoder's own.
std::string zlib_deflate_pieces(const std::vector<uint8_t>& rows, uint32_t w, uint32_t h) {
  size_t row = static_cast<size_t>(w) * 4 + 1;
  // Whole rows up to 1 MiB, but at least one row. At 1920 × 1080 that is 1048576 / 7681 = 136
  // rows: seven pieces of 136 and a last one of 128.
  size_t piece_rows = std::clamp<size_t>((size_t{1} << 20) / row, 1, h);
  std::string out;
  for (size_t first = 0; first < h; first += piece_rows) {
    size_t count = std::min<size_t>(piece_rows, h - first);
    bool last = first + count >= h;
    z_stream z{};
    // A fresh stream per piece, so no piece refers back to the one before. The -15 asks for raw
    // deflate, as a header on each piece would break the joined stream.
    deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::string piece(deflateBound(&z, count * row) + 16, '\0');
    z.next_in = const_cast<Bytef*>(rows.data() + first * row);
    z.avail_in = static_cast<uInt>(count * row);
    z.next_out = reinterpret_cast<Bytef*>(piece.data());
    z.avail_out = static_cast<uInt>(piece.size());
    // A sync flush ends the piece on a byte boundary without a final block, so the pieces can be
    // joined into one stream; only the last piece closes it.
    deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
    out.append(piece.data(), z.total_out);
    deflateEnd(&z);
  }
  return out;
}

// The encoder's deflate alone, on one thread.
std::string deflate_pieces(const std::vector<uint8_t>& rows, uint32_t w, uint32_t h) {
  size_t row = static_cast<size_t>(w) * 4 + 1;
  size_t piece_rows = std::clamp<size_t>((size_t{1} << 20) / row, 1, h);
  PieceCompressor compressor;
  std::string out;
  for (size_t first = 0; first < h; first += piece_rows) {
    size_t count = std::min<size_t>(piece_rows, h - first);
    std::string piece(compressBound(static_cast<uLong>(count * row)) + 64, '\0');
    // The third argument marks the last piece, like Z_FINISH above. A piece that fails adds
    // nothing, which the comparison with zlib's bytes in picture then reports.
    auto n = compressor.compress(rows.data() + first * row, count * row, first + count >= h,
                                 reinterpret_cast<uint8_t*>(piece.data()), piece.size());
    out.append(piece.data(), n.value_or(0));
  }
  return out;
}

void picture(const char* name, uint32_t w, uint32_t h, int noise, int rounds) {
  std::string png = encode_png(bench::photo(w, h, noise)).value();
  // These values index steps, so their order must match the list of names below.
  enum {
    DECODE,
    INFLATE,
    ENCODE,
    DEFLATE,
    ZLIB_DEFLATE,
    FILTER,
    CHECKSUMS,
    DOWNSCALE,
    THUMB_PNG,
    BOTH,
    SHA,
    IN_A_ROW,
    FOLLOWED,
    FILE_WRITE,
    STORE_NEW,
    STORE_AGAIN,
    STEPS
  };
  std::vector<Step> steps;
  for (const char* step :
       {"decode_image (inflate, unfilter)", "  of it: inflate alone (libdeflate)",
        "encode_png of the picture (all threads)", "  of it: deflate on one thread",
        "    zlib's deflate of the same pieces (same bytes)", "  of it: filter choice (CPU: the rest)",
        "  of it: adler32 and crc32", "downscale to the thumbnail", "encode_png of the thumbnail",
        "encode_clip_image (both PNGs at once)", "sha256 of the PNG", "decode, encode_clip_image, sha256 in a row",
        "encode_clip_image_of_png, sha256 (as captured)", "file write (picture and thumbnail)",
        "store_clip of a new picture (files, db)", "store_clip of it again (db only)"})
    steps.push_back({step, {}, {}, {}});
  test::TempDataDir data;
  Locked<Db> db(open_db(data.path() / "history.db").value());
  std::atomic<int64_t> max_items{1000};
  std::atomic<bool> changed{false};
  const std::vector<uint8_t> rows = filtered_rows_of(png, w, h);
  libdeflate_decompressor* inflater = libdeflate_alloc_decompressor();
  for (int r = 0; r < rounds; ++r) {
    platform::release_free_memory();
    RgbaImage img;
    timed(steps[DECODE], [&] { img = decode_image(png).value(); });
    // Into a fresh block, as the decoder inflates; what is left of decode_image is
    // undoing the row filters and the block's pages.
    platform::release_free_memory();
    timed(steps[INFLATE], [&] {
      std::vector<uint8_t> out;
      platform::reserve_large(out, (static_cast<size_t>(w) * 4 + 1) * h);
      // The block may be larger than asked for, so the whole capacity is offered and made receives
      // the true length; without made, libdeflate accepts only an output that fills the buffer
      // exactly.
      out.resize(out.capacity());
      size_t made = 0;
      if (libdeflate_zlib_decompress(inflater, png.data() + 41, be32(png, 33), out.data(), out.size(), &made) !=
          LIBDEFLATE_SUCCESS)
        std::printf("  %s: the PNG's stream does not inflate\n", name);
    });
    platform::release_free_memory();
    timed(steps[ENCODE], [&] { (void)encode_png(img); });
    std::string deflated;
    timed(steps[DEFLATE], [&] { deflated = deflate_pieces(rows, w, h); });
    // The zlib stream starts at 41 with a two-byte header, so the raw deflate data starts at 43.
    // Only the length of deflated is compared, which leaves out the checksum behind it.
    if (png.compare(43, deflated.size(), deflated) != 0) std::printf("  %s: the pieces deflate otherwise\n", name);
    std::string by_zlib;
    timed(steps[ZLIB_DEFLATE], [&] { by_zlib = zlib_deflate_pieces(rows, w, h); });
    if (by_zlib != deflated) std::printf("  %s: zlib deflates the pieces otherwise\n", name);
    timed(steps[CHECKSUMS], [&] {
      volatile uint32_t a = libdeflate_adler32(1, rows.data(), rows.size());
      volatile uint32_t c = libdeflate_crc32(0, deflated.data(), deflated.size());
      (void)a, (void)c;
    });
    // Filter choice is not timed by itself but is the CPU time left over: 60 ms for the encoder
    // less 45 for deflate and 3 for the checksums gives 12. Wall times would not subtract, as the
    // encoder uses several threads. back() takes the latest samples, so all three steps must
    // already have run in this round.
    steps[FILTER].ms.push_back(steps[ENCODE].cpu.back() - steps[DEFLATE].cpu.back() - steps[CHECKSUMS].cpu.back());
    steps[FILTER].cpu.push_back(steps[FILTER].ms.back());
    steps[FILTER].faults.push_back(0);
    platform::release_free_memory();
    RgbaImage small;
    timed(steps[DOWNSCALE], [&] { small = downscale(img, thumbnail_size(img.width, img.height)); });
    timed(steps[THUMB_PNG], [&] { (void)encode_png(small); });
    platform::release_free_memory();
    EncodedClipImage both;
    timed(steps[BOTH], [&] { both = encode_clip_image(img).value(); });
    if (both.png != png) std::printf("  %s: the stored PNG differs from the copied one\n", name);
    timed(steps[SHA], [&] { (void)sha256_hex(both.png); });
    // Frees the decoded picture first, so that its memory is handed back too before the joined
    // steps.
    img = {};
    platform::release_free_memory();
    timed(steps[IN_A_ROW], [&] {
      auto i = decode_image(png).value();
      auto e = encode_clip_image(i).value();
      (void)sha256_hex(e.png);
    });
    platform::release_free_memory();
    timed(steps[FOLLOWED], [&] {
      auto e = encode_clip_image_of_png(png);
      // The output must equal that of the separate steps, or the times would not be for the same
      // work. This comparison is itself part of the timed step.
      if (!e.decoded || e.encoded->png != png || e.encoded->thumb_png != both.thumb_png)
        std::printf("  %s: the picture encoded while decoding differs\n", name);
      (void)sha256_hex(e.encoded->png);
    });
    auto file = data_dir() / "images" / ("written-" + std::to_string(r) + ".png");
    timed(steps[FILE_WRITE], [&] {
      (void)write_file_atomic(file, both.png);
      (void)write_file_atomic(thumb_path(file), both.thumb_png);
    });
    // A new hash each round, so that each makes new files and a new entry.
    ClipContent clip = ClipImage{both.png, both.thumb_png, sha256_hex(std::to_string(r) + name)};
    // The hash is made from the round and the name, such as 01080p, not from the picture. The next
    // step passes the same clip, so it must follow this one to find an existing entry.
    timed(steps[STORE_NEW], [&] { (void)store_clip({db, max_items, changed}, clip); });
    timed(steps[STORE_AGAIN], [&] { (void)store_clip({db, max_items, changed}, clip); });
  }
  libdeflate_free_decompressor(inflater);
  char title[128];
  std::snprintf(title, sizeof title, "%s %ux%u, PNG %.1f MB, %d rounds (ms):", name, w, h,
                static_cast<double>(png.size()) / 1e6, rounds);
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
  // The loop overshoots, and the cut can fall inside a three-byte character; utf8_lossy mends the
  // end so that the steps below get valid UTF-8.
  t = utf8_lossy(t.substr(0, 5'000'000));
  std::string units;
  {
    auto u16 = utf8_to_utf16(t);
    units.assign(reinterpret_cast<const char*>(u16.data()), u16.size() * 2);
  }
  platform::fake::FakeClipboard cb;
  cb.offer({{platform::ClipFormat::UnicodeText, units}});
  // Rows are used by number below, so a name added anywhere but at the end shifts the ones after
  // it. The store steps run first although they are listed later.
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
    // The round number in front gives new content and so a new hash each time; both are made
    // outside the timed step.
    std::string variant = "store " + std::to_string(r) + t;
    ClipContent clip = ClipText{variant, sha256_hex(variant)};
    timed(steps[6], [&] {
      if (!store_clip({db, max_items, changed}, clip)) std::printf("  store_clip of the text failed\n");
    });
    ClipItem item = transient_item(clip);
    // The same clip was just stored under its own hash, so this entry gets a different one, such
    // as x0.
    item.hash = "x" + std::to_string(r);
    platform::release_free_memory();
    timed(steps[7], [&] {
      auto d = db.lock();
      auto inserted = d->in_transaction([&]() -> Result<void> { return d->insert_item(item); });
      if (!inserted) std::printf("  insert_item failed: %s\n", inserted.error().full_text().c_str());
    });
    std::string small = "a small copy " + std::to_string(r);
    ClipContent small_clip = ClipText{small, sha256_hex(small)};
    timed(steps[8], [&] { (void)store_clip({db, max_items, changed}, small_clip); });
  }
  for (int r = 0; r < rounds; ++r) {
    platform::release_free_memory();
    timed(steps[0], [&] { (void)utf8_lossy(t); });
    // Filled by the next step and read by the one after, so those two must keep their order.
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
  std::snprintf(title, sizeof title, "5 MB text, %d rounds (ms):", rounds);
  report(title, steps);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  std::string only;
  // An option counts only with a value after it, so a trailing --rounds is ignored. atoi gives 0
  // for a word that is no number, and max raises that to 1, so report has at least one sample per
  // row.
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--only") == 0) only = argv[i + 1];
  }
  if (only.empty() || only == "pictures") {
    picture("1080p", 1920, 1080, 2, rounds);
    picture("5 MB PNG", 1600, 920, 7, rounds);
    picture("4K", 3840, 2160, 2, rounds);
  }
  if (only.empty() || only == "text") text(rounds);
}
