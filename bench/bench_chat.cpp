// One frame of the detail panel: the chat view of a 2,000-line conversation holding
// 200 KB of Markdown (scrolled to its end, as it opens), and the 剪贴板 tab of a 5 MB
// text entry. Each also as the program's whole frame: App::update with the history
// list and the panel at the window's width with the panel open, and then that frame's
// drawing by the software renderer (the picture the window shows).
#include <benchmark/benchmark.h>

#include <chrono>

#include "app/shell/app.h"
#include "app/views/chat/chat_view.h"
#include "app/views/history/detail_panel.h"
#include "app_view_fixture.h"
#include "gui_panels_fixture.h"
#include "ui/render/soft_renderer.h"

namespace {

using namespace vorrel;

struct Scene : test::PanelFixture {
  int64_t id = 0;
  explicit Scene(int tab) {
    app->panel.hooks.draw_item_chat = [this](const ClipItem& e) { draw_item_chat(*app, app->chat, e); };
    body = [this] { detail_body(); };
    app->history.detail_open = true;
    app->history.detail_tab = tab;
  }
  void show(const std::string& content) {
    id = add(ItemKind::Text, content);
    reload();
    app->history.detail_item = id;
  }
};

// 2,000 lines: user questions, Markdown replies of about 200 bytes each (with lists,
// code and a table now and then), tool rows, thinking and notes.
std::vector<ChatLine> long_conversation(size_t& markdown_bytes) {
  std::vector<ChatLine> lines;
  markdown_bytes = 0;
  for (int i = 0; lines.size() < 2000; ++i) {
    lines.emplace_back(ChatLine::User{"第 " + std::to_string(i) + " 个问题：请解释这段代码的作用"});
    std::string md =
        "## 第 " + std::to_string(i) + " 段\n\n这段代码读取 **配置** 并写入 `history.db`：\n\n- 第一步\n- 第二步\n\n";
    if (i % 5 == 0) md += "| 项 | 值 |\n|---|---|\n| a | 1 |\n| b | 2 |\n\n";
    if (i % 3 == 0) md += "```\nint main() { return 0; }\n```\n";
    while (md.size() < 400) md += "更多的说明文字 more words. ";
    markdown_bytes += md.size();
    lines.emplace_back(ChatLine::Assistant{std::move(md)});
    if (i % 2 == 0)
      lines.emplace_back(ChatLine::Tool{"t", "Read", "src/file_" + std::to_string(i) + ".cpp", ToolState::Ok});
    if (i % 4 == 0) lines.emplace_back(ChatLine::Thinking{"想一想"});
    if (i % 7 == 0) lines.emplace_back(ChatLine::Note{"对话已更新"});
  }
  return lines;
}

std::string five_mb_text() {
  std::string text;
  while (text.size() < 5u << 20)
    text += "剪贴板里的一行很长的文字 with some English words, 第 " + std::to_string(text.size()) + " 字节\n";
  return text;
}

void BM_ChatFrame2000Lines(benchmark::State& state) {
  Scene s(1);
  s.show("问题");
  size_t bytes = 0;
  s.app->entries[s.id].chat_lines = long_conversation(bytes);
  for (int i = 0; i < 4; ++i) s.frame();  // opened, laid out once, scrolled to the end
  for (auto _ : state) s.frame();
  state.counters["lines"] = static_cast<double>(s.app->entries[s.id].chat_lines->size());
  state.counters["markdown_kb"] = static_cast<double>(bytes) / 1024;
}
BENCHMARK(BM_ChatFrame2000Lines)->Unit(benchmark::kMillisecond);

void BM_DetailPanelText5MB(benchmark::State& state) {
  Scene s(0);
  s.show(five_mb_text());
  for (int i = 0; i < 3; ++i) s.frame();
  for (auto _ : state) s.frame();
}
BENCHMARK(BM_DetailPanelText5MB)->Unit(benchmark::kMillisecond);

struct NoRepaint : GuiContext {
  void request_repaint() override {}
};

// The program's frame with the detail panel open on entry `id`'s tab `tab`, the window
// as wide as the panel makes it.
struct WholeFrame : test::AppViewFixture {
  static constexpr float W = 612 + 460, H = 780;
  int64_t id = 0;
  PixelFrame pixels;
  WholeFrame(const std::string& content, int tab) : AppViewFixture(std::make_shared<NoRepaint>()) {
    id = add(ItemKind::Text, content, 1'700'000'000);
    reload_history(app->history, *shared, 100);
    app->history.detail_open = true;
    app->history.detail_item = id;
    app->history.detail_tab = tab;
    ImGui::SetCurrentContext(gui.context());
    ImGui::GetIO().DisplaySize = {W, H};
    init_soft_renderer();
    gui.set_mouse({W - 200, H / 2});
  }
  void update() {
    FrameRequests out;
    gui.frame([&] { app->update(FrameInput{false, W, H, 1}, out); });
  }
  void settle() {
    for (int i = 0; i < 4; ++i) update();
    upload_soft_font_texture(*ImGui::GetIO().Fonts);
    update();
  }
  void render() { render_soft_draw_data(ImGui::GetDrawData(), pixels); }
};

// Laid out and drawn in software, and the longest of them.
void run_whole(benchmark::State& state, WholeFrame& f) {
  double longest = 0, render_ms = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    f.update();
    const auto t1 = std::chrono::steady_clock::now();
    f.render();
    const auto t2 = std::chrono::steady_clock::now();
    longest = std::max(longest, std::chrono::duration<double, std::milli>(t2 - t0).count());
    render_ms += std::chrono::duration<double, std::milli>(t2 - t1).count();
    benchmark::DoNotOptimize(f.pixels.pixels.data());
  }
  size_t vertices = 0;
  const ImDrawData* data = ImGui::GetDrawData();
  for (int n = 0; data && n < data->CmdListsCount; ++n)
    vertices += static_cast<size_t>(data->CmdLists[n]->VtxBuffer.Size);
  state.counters["vertices"] = static_cast<double>(vertices);
  state.counters["max_ms"] = longest;
  state.counters["render_ms"] = render_ms / static_cast<double>(std::max<int64_t>(state.iterations(), 1));
}

void BM_WholeFrameChat2000Lines(benchmark::State& state) {
  WholeFrame f("问题", 1);
  size_t bytes = 0;
  f.app->entries[f.id].chat_lines = long_conversation(bytes);
  f.settle();
  run_whole(state, f);
  state.counters["markdown_kb"] = static_cast<double>(bytes) / 1024;
}
BENCHMARK(BM_WholeFrameChat2000Lines)->Unit(benchmark::kMillisecond);

void BM_WholeFrameText5MB(benchmark::State& state) {
  WholeFrame f(five_mb_text(), 0);
  f.settle();
  run_whole(state, f);
}
BENCHMARK(BM_WholeFrameText5MB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
