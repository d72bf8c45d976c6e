// One frame of the history view (entry list and bottom bar, laid out as in the window)
// over a real history.db of 5,000 entries (the largest max_items), every other one a
// picture, with the thumbnail cache full; and a scroll through the whole list, which
// must show every picture yet never hold more textures than the cache's limit.
#include <benchmark/benchmark.h>

#include "app/bottom_bar.h"
#include "app/history_ops.h"
#include "gui_history_fixture.h"

namespace {

using namespace vorrel;

constexpr int64_t ENTRIES = 5000;
constexpr float TITLE_BAR = 44;

// The fixture's history filled with ENTRIES entries: texts in Chinese and English and
// pictures whose thumbnail files are on disk, three pinned; the view holds them all.
struct Scene : test::HistoryFixture {
  int64_t pictures = 0;

  Scene() {
    const RgbaImage thumb{THUMB_MAX_SIZE.width, THUMB_MAX_SIZE.height,
                          std::vector<uint8_t>(size_t{THUMB_MAX_SIZE.width} * THUMB_MAX_SIZE.height * 4, 90)};
    const std::string png = *encode_png(thumb);
    sql("PRAGMA synchronous = OFF");  // filling only; the frames read nothing from the file
    for (int64_t i = 0; i < ENTRIES; ++i) {
      const int64_t at = 1'700'000'000 - i * 60;
      if (i % 2) {
        auto path = data.path() / "images" / (std::to_string(i) + ".png");
        std::filesystem::create_directories(thumb_path(path).parent_path());
        (void)write_file(path, png);
        (void)write_file(thumb_path(path), png);
        add(ItemKind::Image, "", at, path.string());
        ++pictures;
      } else {
        add(ItemKind::Text, "第 " + std::to_string(i) + " 条 copied text with some words 剪贴板内容", at);
      }
    }
    sql("UPDATE items SET pinned = 1 WHERE id IN (SELECT id FROM items ORDER BY created_at DESC LIMIT 3)");
    reload_history(view, *shared, ENTRIES);
    body = [this] {
      const ImVec2 screen = ImGui::GetIO().DisplaySize;
      ImGui::SetCursorScreenPos({0, TITLE_BAR});
      ImGui::BeginChild("central", {screen.x, screen.y - TITLE_BAR - BOTTOM_BAR_HEIGHT});
      history_central_panel(view, *svc);
      ImGui::EndChild();
      ImGui::SetCursorScreenPos({0, screen.y - BOTTOM_BAR_HEIGHT});
      ImGui::BeginChild("bottombar", {screen.x, BOTTOM_BAR_HEIGHT});
      bottom_panel(view, *svc);
      ImGui::EndChild();
    };
  }

  // Scrolls down through the list a few cards at a time, each step one frame, until
  // `done` says so or the list ends.
  template <class Done>
  void scroll_down(Done done) {
    for (size_t i = 0; i < view.items.size() && !done(); i += 4) {
      view.scroll_to_item = view.items[i].id;
      frame();
    }
  }
};

void BM_HistoryFrame5000(benchmark::State& state) {
  Scene s;
  if (s.view.items.size() != static_cast<size_t>(ENTRIES)) {
    state.SkipWithError("the view does not hold every entry");
    return;
  }
  // The cache full, then back at the top with the pointer on a card, so its buttons show.
  s.scroll_down([&] { return s.thumbs.size() >= THUMB_TEXTURE_LIMIT; });
  s.view.scroll_to_item = s.view.items.front().id;
  s.gui.set_mouse({300, TITLE_BAR + 100});
  for (int i = 0; i < 3; ++i) s.frame();
  const int uploads = s.gpu.uploads;
  for (auto _ : state) s.frame();
  state.counters["textures"] = static_cast<double>(s.thumbs.size());
  state.counters["uploads_while_measured"] = s.gpu.uploads - uploads;
}
BENCHMARK(BM_HistoryFrame5000)->Unit(benchmark::kMillisecond);

void BM_ScrollThrough5000(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Scene s;
    state.ResumeTiming();
    s.frame();
    s.scroll_down([] { return false; });
    state.counters["pictures"] = static_cast<double>(s.pictures);
    state.counters["pictures_shown"] = static_cast<double>(s.gpu.names.size());
    state.counters["uploads"] = s.gpu.uploads;
    state.counters["peak_textures"] = s.gpu.peak;
    if (static_cast<int64_t>(s.gpu.names.size()) != s.pictures) state.SkipWithError("not every picture was shown");
    if (s.gpu.peak > static_cast<int>(THUMB_TEXTURE_LIMIT)) state.SkipWithError("more textures than the cache holds");
  }
}
BENCHMARK(BM_ScrollThrough5000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
