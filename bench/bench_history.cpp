// Cost of storing captures, reading the history list and its counts (also for a
// search nearly every entry matches, and on the window's search thread), and pruning,
// on a real history.db with 500 and with 100,000 entries.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "app/model/history_list.h"
#include "app/model/shared_state.h"
#include "base/hash.h"
#include "clip/capture.h"
#include "clip/image.h"
#include "db/db.h"
#include "history_fixture.h"
#include "platform/memory.h"

namespace {

using namespace vorrel;
namespace fs = std::filesystem;

// A data dir with a history.db of `n` text entries and a SharedState on it.
struct Store {
  fs::path dir;
  std::unique_ptr<SharedState> shared;
  int64_t next = 0;

  explicit Store(int64_t n) {
    dir = fs::temp_directory_path() / ("vorrel-bench-history-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir);
    setenv("VORREL_DATA_DIR", dir.c_str(), 1);
    auto db = open_db(dir / "history.db");
    if (!db) std::abort();
    bench::fill_history(*db, n);
    Config config;
    config.max_items = static_cast<uint64_t>(n);
    shared = std::make_unique<SharedState>(config, std::move(*db));
    next = n;
  }
  ~Store() {
    shared.reset();
    unsetenv("VORREL_DATA_DIR");
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  ClipText new_text() {
    std::string s = "copied text number " + std::to_string(next++);
    return ClipText{s, sha256_hex(s)};
  }
};

RgbaImage sample_picture(uint32_t w, uint32_t h) {
  RgbaImage img{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4)};
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = &img.pixels[(static_cast<size_t>(y) * w + x) * 4];
      p[0] = static_cast<uint8_t>(x);
      p[1] = static_cast<uint8_t>(y);
      p[2] = static_cast<uint8_t>((x / 64 + y / 64) * 40);
      p[3] = 255;
    }
  }
  return img;
}

// A new text at the top of a full history: the oldest unpinned entry is pruned.
void BM_StoreClipText(benchmark::State& state) {
  Store s(state.range(0));
  for (auto _ : state) {
    auto item = store_clip({s.shared->db, s.shared->max_items, s.shared->history_changed}, s.new_text());
    if (!item) state.SkipWithError("store failed");
  }
}
BENCHMARK(BM_StoreClipText)->Arg(500)->Arg(100'000)->Unit(benchmark::kMillisecond);

// The same with room left in the history: nothing to prune.
void BM_StoreClipTextWithRoom(benchmark::State& state) {
  Store s(state.range(0));
  s.shared->max_items = 10'000'000;
  for (auto _ : state) {
    auto item = store_clip({s.shared->db, s.shared->max_items, s.shared->history_changed}, s.new_text());
    if (!item) state.SkipWithError("store failed");
  }
}
BENCHMARK(BM_StoreClipTextWithRoom)->Arg(500)->Arg(100'000)->Unit(benchmark::kMillisecond);

// A 5 MB text, new each time, into a history of 500 entries that keeps them all (the
// file grows by the text each round) and into a full one (each store also prunes the
// oldest big text). The data folder lies under TMPDIR: on a disk the syncs count. The
// memory is handled as in the program: big blocks are mappings of their own, and free
// memory goes back to the system after each big capture.
void BM_StoreClipBigText(benchmark::State& state) {
  platform::tune_allocator();
  Store s(500);
  bool full = state.range(0) != 0;
  s.shared->max_items = full ? 520 : 10'000'000;
  std::string text;
  for (int64_t line = 0; text.size() < 5'000'000; ++line)
    text += "2026-12-15 12:00 INFO request " + std::to_string(line) + " handled in 12 ms, 剪贴板内容已保存\n";
  text.resize(5'000'000);
  // In the full history the big texts pruned are big texts too.
  int64_t n = 0;
  auto next = [&] {
    std::string t = text;
    t.replace(0, 16, "round " + std::to_string(n++) + "          ");
    std::string hash = sha256_hex(t);
    return ClipText{std::move(t), std::move(hash)};
  };
  if (full) {
    for (int i = 0; i < 20; ++i)
      (void)store_clip({s.shared->db, s.shared->max_items, s.shared->history_changed}, next());
  }
  for (auto _ : state) {
    state.PauseTiming();
    ClipContent clip = next();
    platform::release_free_memory();
    state.ResumeTiming();
    auto item = store_clip({s.shared->db, s.shared->max_items, s.shared->history_changed}, std::move(clip));
    if (!item) state.SkipWithError("store failed");
  }
}
BENCHMARK(BM_StoreClipBigText)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(3);

// A 1920×1080 screenshot: its PNG and thumbnail files are written, then the entry.
void BM_StoreClipPicture(benchmark::State& state) {
  Store s(state.range(0));
  auto encoded = encode_clip_image(sample_picture(1920, 1080));
  if (!encoded) {
    state.SkipWithError(encoded.error().full_text().c_str());
    return;
  }
  int64_t n = 0;
  for (auto _ : state) {
    // A fresh hash each time, so the files are written as for a new picture.
    ClipImage img{encoded->png, encoded->thumb_png, sha256_hex("picture " + std::to_string(n++))};
    auto item = store_clip({s.shared->db, s.shared->max_items, s.shared->history_changed}, img);
    if (!item) state.SkipWithError("store failed");
  }
  state.counters["png_bytes"] = static_cast<double>(encoded->png.size());
}
BENCHMARK(BM_StoreClipPicture)->Arg(500)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_EncodeClipImage(benchmark::State& state) {
  RgbaImage img = sample_picture(1920, 1080);
  for (auto _ : state) {
    auto encoded = encode_clip_image(img);
    benchmark::DoNotOptimize(encoded);
  }
}
BENCHMARK(BM_EncodeClipImage)->Unit(benchmark::kMillisecond);

// The first page of the list (500 entries), without and with a search text.
void BM_ListItems(benchmark::State& state, const char* search) {
  Store s(state.range(0));
  for (auto _ : state) {
    auto db = s.shared->db.lock();
    auto items = db->list_items(search, 500);
    if (!items) state.SkipWithError("list failed");
    benchmark::DoNotOptimize(items);
  }
}
BENCHMARK_CAPTURE(BM_ListItems, all, "")->Arg(500)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ListItems, search, "needle")->Arg(500)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_CountItems(benchmark::State& state, const char* search) {
  Store s(state.range(0));
  for (auto _ : state) {
    auto db = s.shared->db.lock();
    auto counts = db->count_items(search);
    if (!counts) state.SkipWithError("count failed");
    benchmark::DoNotOptimize(counts);
  }
}
BENCHMARK_CAPTURE(BM_CountItems, all, "")->Arg(500)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CountItems, search, "needle")->Arg(500)->Arg(100'000)->Unit(benchmark::kMillisecond);

// What the history window does for a typed search: the first page and both counts.
void BM_ReloadHistory(benchmark::State& state, const char* search) {
  Store s(state.range(0));
  HistoryList list;
  list.search_text = search;
  for (auto _ : state) reload_history(list, *s.shared, 500);
  state.counters["matched"] = static_cast<double>(list.matched_count);
}
BENCHMARK_CAPTURE(BM_ReloadHistory, all, "")->Arg(500)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReloadHistory, search, "needle")->Arg(500)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReloadHistory, no_match, "no such text")->Arg(500)->Arg(100'000)->Unit(benchmark::kMillisecond);
// A search nearly every entry matches ("e").
BENCHMARK_CAPTURE(BM_ReloadHistory, nearly_all, "e")->Arg(500)->Arg(100'000)->Unit(benchmark::kMillisecond);

// The window's search: asked of the search thread, timed to its first stretch handed
// over and to the whole list with its counts; meanwhile another thread takes the db
// lock every millisecond as the window does, and the longest wait for it is reported.
void BM_SearchThread(benchmark::State& state, const char* search) {
  Store s(state.range(0));
  HistoryList list;
  list.search = HistorySearch::start(*s.shared, nullptr);
  std::atomic<bool> done{false};
  std::atomic<int64_t> longest_wait_us{0};
  std::thread prober([&] {
    while (!done) {
      const auto t0 = std::chrono::steady_clock::now();
      { auto db = s.shared->db.lock(); }
      const auto us =
          std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
      if (us > longest_wait_us) longest_wait_us = us;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  double first_ms = 0;
  for (auto _ : state) {
    list.search_text = search;
    const auto t0 = std::chrono::steady_clock::now();
    reload_history(list, *s.shared, -1);
    bool first = false;
    while (list.reading() || list.partial) {
      if (!list.search->wait(std::chrono::seconds(30))) break;
      take_history_reads(list, *s.shared);
      if (!first) {
        first = true;
        first_ms = std::max(first_ms,
                            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      }
    }
  }
  done = true;
  prober.join();
  state.counters["first_results_ms"] = first_ms;
  state.counters["longest_lock_wait_ms"] = static_cast<double>(longest_wait_us.load()) / 1000.0;
  state.counters["matched"] = static_cast<double>(list.matched_count);
}
BENCHMARK_CAPTURE(BM_SearchThread, nearly_all, "e")->Arg(500)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SearchThread, needle, "needle")->Arg(500)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SearchThread, no_match, "no such text")->Arg(500)->Arg(100'000)->Unit(benchmark::kMillisecond);

// One entry over the limit, pruned.
void BM_PruneOne(benchmark::State& state) {
  Store s(state.range(0));
  auto max = state.range(0);
  for (auto _ : state) {
    state.PauseTiming();
    {
      auto db = s.shared->db.lock();
      ClipText t = s.new_text();
      ClipItem it;
      it.content = t.text;
      it.hash = t.hash;
      (void)db->insert_item(it);
    }
    state.ResumeTiming();
    auto db = s.shared->db.lock();
    if (!db->prune_items(max)) state.SkipWithError("prune failed");
  }
}
BENCHMARK(BM_PruneOne)->Arg(500)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
