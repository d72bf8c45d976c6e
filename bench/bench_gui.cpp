// The history window's frames as the program runs them: the whole App::update (title
// bar, bottom bar, navigation pass with keyboard navigation on, entry list) over a real
// history.db of 500, 5,000 and 100,000 entries, the list as start-up and the capture
// reloads leave it. Timed: a scrolling frame, the hotkey's first frame (hidden, then
// shown with navigation opened), a search key typed into the field until its first
// results show (with the longest frame meanwhile), and the read start-up does before
// the first frame. Every benchmark reports its longest frame as max_ms.
//
// Also one frame of the entry list over 5,000 entries, every other one a picture, with
// the thumbnail cache full, and a scroll through the whole list, which must show every
// picture yet never hold more textures than the cache's limit.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "app/model/history_list.h"
#include "app/shell/app.h"
#include "app/shell/pump.h"
#include "app/views/history/bottom_bar.h"
#include "app_view_fixture.h"
#include "history_fixture.h"
#include "support/gui_harness.h"
#include "support/resident.h"
#include "ui/render/fonts.h"
#include "ui/widgets/widgets.h"
#include "ui/widgets/wrap.h"

namespace {

using namespace vorrel;
using Clock = std::chrono::steady_clock;

constexpr float TITLE_BAR = 44;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Repaint requests, which a waiting benchmark wakes on.
struct WakingGui : GuiContext {
  void request_repaint() override {
    std::lock_guard lk(mu);
    ++count;
    cv.notify_all();
  }
  // Waits up to `d` for a request after the last one seen.
  void wait(std::chrono::milliseconds d) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, d, [&] { return count != seen; });
    seen = count;
  }
  std::mutex mu;
  std::condition_variable cv;
  uint64_t count = 0, seen = 0;
};

// The App over a history of `n` text entries (bench::fill_history: one in a hundred
// holds "needle", one in 5,000 is pinned) that keeps them all, keyboard navigation on,
// the window shown; the list read as at start.
struct AppScene : test::AppViewFixture {
  std::shared_ptr<WakingGui> waker;
  double longest = 0;

  explicit AppScene(int64_t n) : AppScene(n, std::make_shared<WakingGui>()) {}
  AppScene(int64_t n, std::shared_ptr<WakingGui> gui_ctx) : AppViewFixture(gui_ctx), waker(std::move(gui_ctx)) {
    {
      auto db = shared->db.lock();
      test::exec_sql(*db, "PRAGMA synchronous = OFF");  // filling only
      bench::fill_history(*db, n);
    }
    saved.max_items = static_cast<uint64_t>(n);
    saved.kb_nav = true;
    shared->max_items = n;
    app->saved_config = saved;
    app->config = saved;
    reload_history(app->history, *shared, n);
    gui.set_mouse({300, TITLE_BAR + 200});
    frame();
    frame();
  }

  // One whole frame; gives its time in ms and keeps the longest.
  double frame() {
    const auto t0 = Clock::now();
    AppViewFixture::frame();
    const double ms = ms_since(t0);
    longest = std::max(longest, ms);
    return ms;
  }
  void wheel(float notches) {
    ImGui::SetCurrentContext(gui.context());
    ImGui::GetIO().MouseWheel = notches;
  }
  // Whether the list on show is the one for `text` (its first stretch at least).
  bool shows_results_for(const std::string& text) {
    return app->history.search_text == text && !app->history.reading();
  }
};

void report(benchmark::State& state, const AppScene& s) {
  state.counters["max_ms"] = s.longest;
  state.counters["entries"] = static_cast<double>(s.app->history.total_count);
}

// The wheel over the list, one notch a frame, back to the top now and then.
void BM_ScrollFrame(benchmark::State& state) {
  AppScene s(state.range(0));
  s.longest = 0;
  int64_t n = 0;
  for (auto _ : state) {
    s.wheel(++n % 200 == 0 ? 200.0f : -1.0f);
    s.frame();
  }
  report(state, s);
}
BENCHMARK(BM_ScrollFrame)->Arg(500)->Arg(5000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// Hidden, then the navigation hotkey: the window shown with navigation opened and the
// first frame drawn, then a Down key from the hook in the next.
void BM_HotkeyFirstFrame(benchmark::State& state) {
  AppScene s(state.range(0));
  double down_longest = 0;
  for (auto _ : state) {
    state.PauseTiming();
    s.window.visible = false;
    s.frame();
    s.longest = 0;
    state.ResumeTiming();
    s.window.visible = true;
    s.shared->nav_active = true;
    s.shared->nav_opened = true;
    s.frame();
    state.PauseTiming();
    s.shared->nav_keys.with([](std::vector<NavKey>& q) { q.push_back(nav_key::Down{}); });
    down_longest = std::max(down_longest, s.frame());
    state.ResumeTiming();
  }
  report(state, s);
  state.counters["down_key_ms"] = down_longest;
}
BENCHMARK(BM_HotkeyFirstFrame)->Arg(500)->Arg(5000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// A key typed into the search field ("e", which nearly every entry holds, or "needle",
// one in a hundred: the search text changes in a frame, as the bottom bar changes it)
// until the list shows its results; frames come as the program draws them, on input
// and on repaint requests. count_ms: until the count is in too.
void BM_SearchKey(benchmark::State& state, std::string text) {
  AppScene s(state.range(0));
  double search_longest = 0, count_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    s.app->history.search_text = text.substr(0, text.size() - 1);
    reload_history(s.app->history, *s.shared, s.shared->max_items.load());
    for (int i = 0; (s.app->history.reading() || s.app->history.partial) && i < 100'000; ++i) {
      s.waker->wait(std::chrono::milliseconds(5));
      s.frame();
    }
    s.frame();
    s.longest = 0;
    state.ResumeTiming();
    // The last character is the key.
    const auto t0 = Clock::now();
    // The key's frame: the search text changes and the list is read as the bottom
    // bar has it read.
    {
      const auto f0 = Clock::now();
      FrameRequests out;
      s.gui.frame([&] {
        s.app->history.search_text = text;
        request_history(s.app->history, *s.shared, s.shared->max_items.load());
        s.app->update(FrameInput{false, 612, 780, 1}, out);
      });
      s.longest = std::max(s.longest, ms_since(f0));
    }
    for (int i = 0; !s.shows_results_for(text) && i < 100'000; ++i) {
      s.waker->wait(std::chrono::milliseconds(5));
      s.frame();
    }
    search_longest = std::max(search_longest, s.longest);
    if (!s.shows_results_for(text)) state.SkipWithError("no results");
    // The count follows when the whole list is read (not timed as the key's results).
    state.PauseTiming();
    for (int i = 0; s.app->history.partial && i < 100'000; ++i) {
      s.waker->wait(std::chrono::milliseconds(5));
      s.frame();
    }
    count_ms = std::max(count_ms, ms_since(t0));
    search_longest = std::max(search_longest, s.longest);
    state.ResumeTiming();
  }
  s.longest = search_longest;
  report(state, s);
  state.counters["count_ms"] = count_ms;
  state.counters["matched"] = static_cast<double>(s.app->history.matched_count);
}
BENCHMARK_CAPTURE(BM_SearchKey, nearly_all, std::string("e"))
    ->Arg(500)
    ->Arg(5000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SearchKey, needle, std::string("needle"))
    ->Arg(500)
    ->Arg(5000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond);

// What start-up reads before the first frame can be drawn (the list and its counts),
// then that first frame; and the process's resident memory it leaves behind.
void BM_StartupRead(benchmark::State& state) {
  AppScene s(state.range(0));
  const long rss_before = test::rss_kib();
  for (auto _ : state) {
    state.PauseTiming();
    s.app->history = HistoryView{};
    s.longest = 0;
    state.ResumeTiming();
    // As prepare_app reads it.
    read_history(s.app->history, *s.shared->db.lock(), s.shared->max_items.load());
    s.frame();
  }
  report(state, s);
  state.counters["rss_growth_mb"] = static_cast<double>(test::rss_kib() - rss_before) / 1024.0;
}
BENCHMARK(BM_StartupRead)->Arg(500)->Arg(5000)->Arg(100'000)->Unit(benchmark::kMillisecond);

constexpr int64_t PICTURE_ENTRIES = 5000;

// The fixture's history filled with PICTURE_ENTRIES entries: texts in Chinese and
// English and pictures whose thumbnail files are on disk, three pinned.
struct PictureScene : test::HistoryFixture {
  int64_t pictures = 0;

  PictureScene() {
    const RgbaImage thumb{THUMB_MAX_SIZE.width, THUMB_MAX_SIZE.height,
                          std::vector<uint8_t>(size_t{THUMB_MAX_SIZE.width} * THUMB_MAX_SIZE.height * 4, 90)};
    const std::string png = *encode_png(thumb);
    sql("PRAGMA synchronous = OFF");  // filling only; the frames read nothing from the file
    for (int64_t i = 0; i < PICTURE_ENTRIES; ++i) {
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
    reload_history(view, *shared, PICTURE_ENTRIES);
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
    for (size_t i = 0; i < view.size() && !done(); i += 4) {
      view.scroll_to_item = view.ids[i];
      frame();
    }
  }
};

void BM_HistoryFrame5000(benchmark::State& state) {
  PictureScene s;
  if (s.view.size() != static_cast<size_t>(PICTURE_ENTRIES)) {
    state.SkipWithError("the view does not hold every entry");
    return;
  }
  // The cache full, then back at the top with the pointer on a card, so its buttons show.
  s.scroll_down([&] { return s.thumbs.size() >= THUMB_TEXTURE_LIMIT; });
  s.view.scroll_to_item = s.view.ids.front();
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
    PictureScene s;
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

// Breaking `n` bytes of Chinese text with Latin words and addresses into lines 600
// points wide, as a long entry's text is wrapped in every frame that shows it: the
// program's line breaks (`ours`) against the toolkit measuring its own wrapping of the
// same text.
void wrap_text(benchmark::State& state, bool ours) {
  const std::string piece =
      "只监听 127.0.0.1:8996，仅官网与本机开发页面能提交；详见 https://example.com/docs?id=42 。"
      "The quick brown fox jumps over the lazy dog. ";
  std::string text;
  while (text.size() < static_cast<size_t>(state.range(0))) text += piece;
  test::GuiHarness gui({612, 780});
  ImFont* font = test::GuiHarness::fonts().get(TextStyle::Body);
  size_t lines = 0;
  for (auto _ : state) {
    if (ours) {
      lines = wrap_lines(font, BODY_TEXT, text, 600).size();
    } else {
      const ImVec2 size = font->CalcTextSizeA(BODY_TEXT, FLT_MAX, 600, text.data(), text.data() + text.size());
      lines = static_cast<size_t>(size.y / BODY_TEXT);
    }
    benchmark::DoNotOptimize(lines);
  }
  state.counters["lines"] = static_cast<double>(lines);
}
void BM_WrapLines(benchmark::State& state) { wrap_text(state, true); }
void BM_ToolkitWrap(benchmark::State& state) { wrap_text(state, false); }
BENCHMARK(BM_WrapLines)->Arg(1000)->Arg(100'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ToolkitWrap)->Arg(1000)->Arg(100'000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
