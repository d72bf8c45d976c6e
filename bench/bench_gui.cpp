// One frame of the history view with 5,000 entries (the largest max_items), half of
// them pictures whose thumbnails are cached, drawn headless; and a scroll through the
// whole list, which must never hold more textures than the cache's limit.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>

#include "app/history.h"
#include "base/fs.h"
#include "base/hash.h"
#include "clip/image.h"
#include "config/paths.h"
#include "platform/fake/clipboard_fake.h"
#include "platform/fake/desktop_fake.h"
#include "platform/fake/input_fake.h"
#include "platform/fake/secret_fake.h"
#include "support/gui_harness.h"
#include "support/temp_dir.h"

namespace {

using namespace vorrel;

struct LiveTextures : TextureBackend {
  int64_t uploads = 0, releases = 0, peak = 0;
  std::optional<ImTextureID> upload(const RgbaImage&, const std::string&) override {
    ++uploads;
    peak = std::max(peak, uploads - releases);
    return reinterpret_cast<ImTextureID>(static_cast<intptr_t>(uploads));
  }
  void release(ImTextureID) override { ++releases; }
};

struct Scene {
  test::TempDataDir data;
  std::unique_ptr<SharedState> shared;
  Config saved, config;
  platform::fake::FakeClipboard clipboard;
  platform::fake::FakeInput input;
  platform::fake::FakeShell shell;
  platform::fake::FakeSecret secret;
  LiveTextures gpu;
  TextureCache thumbs{gpu};
  HistoryView view;
  std::unique_ptr<HistoryServices> svc;
  test::GuiHarness gui{{612, 780}};

  Scene() {
    auto db = open_db(data.path() / "history.db");
    shared = std::make_unique<SharedState>(saved, std::move(*db));
    svc = std::make_unique<HistoryServices>(
        HistoryServices{*shared, saved, config, clipboard, input, shell, secret, thumbs});
    const std::string thumb_png = *encode_png(RgbaImage{240, 88, std::vector<uint8_t>(240 * 88 * 4, 90)});
    for (int64_t i = 0; i < 5000; ++i) {
      ClipItem it;
      it.id = 5000 - i;
      it.created_at = 1'700'000'000 - i * 60;
      it.pinned = i < 3;
      if (i % 2) {
        it.kind = ItemKind::Image;
        auto path = data.path() / "images" / (std::to_string(i) + ".png");
        std::filesystem::create_directories(thumb_path(path).parent_path());
        (void)write_file(thumb_path(path), thumb_png);
        it.image_path = path.string();
      } else {
        it.content = "第 " + std::to_string(i) + " 条 copied text with some words 剪贴板内容";
      }
      it.hash = sha256_hex(std::to_string(i));
      view.items.push_back(std::move(it));
    }
    view.total_count = view.matched_count = 5000;
  }
  void frame() {
    gui.frame([&] { history_central_panel(view, *svc); });
  }
};

void BM_HistoryFrame5000(benchmark::State& state) {
  Scene s;
  s.gui.set_mouse({300, 200});  // the pointer on a card, so its buttons show
  for (int i = 0; i < 3; ++i) s.frame();
  for (auto _ : state) s.frame();
  state.counters["textures"] = static_cast<double>(s.thumbs.size());
}
BENCHMARK(BM_HistoryFrame5000)->Unit(benchmark::kMillisecond);

void BM_ScrollThrough5000(benchmark::State& state) {
  for (auto _ : state) {
    Scene s;
    s.frame();
    for (size_t i = 0; i < s.view.items.size(); i += 8) {
      s.view.scroll_to_item = s.view.items[i].id;
      s.frame();
    }
    state.counters["uploads"] = static_cast<double>(s.gpu.uploads);
    state.counters["peak_textures"] = static_cast<double>(s.gpu.peak);
    if (s.gpu.peak > static_cast<int64_t>(THUMB_TEXTURE_LIMIT))
      state.SkipWithError("more textures than the cache holds");
  }
}
BENCHMARK(BM_ScrollThrough5000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
