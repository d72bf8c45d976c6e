// The software renderer drawing a full frame of the history window (title bar, a
// page of text and picture cards with the pointer on one, bottom bar) at 420 x 720
// points, at scale 1 and 2 with the fonts baked for the scale, as the window shows it.
// Only the drawing of the frame's draw data is timed; ImGui's own frame is bench_gui.
#include <benchmark/benchmark.h>

#include "gui_panels_fixture.h"
#include "platform/fake/secret_fake.h"
#include "ui/render/soft_renderer.h"

namespace {

using namespace vorrel;

// Builds one ImGui frame of the history window, then rasterizes its draw data again and again into
// the same pixel buffer. Scene's constructor fills the history, sets up the renderer, theme and
// fonts, and runs frames through `body`, which calls draw() to lay out the three child windows.
// The benchmark checks the recorded texture id before its loop and reports the frame's size as
// counters. No new ImGui frame may start while the loop runs, since the draw data belongs to the
// current context.
constexpr float WIDTH = 420, HEIGHT = 720;

struct Scene : test::PanelFixture {
  platform::fake::FakeSecret secret;
  TextureCache thumbs{soft_texture_backend()};
  HistoryView view;
  // Declared last, so it is destroyed before the view, thumbnails and secret store it was built
  // with.
  std::unique_ptr<HistoryServices> svc;

  explicit Scene(float scale) {
    const char* texts[] = {
        "会议纪要：下周一上午十点在三楼会议室讨论第四季度的产品路线图，请提前准备材料。",
        "https://www.example.com/docs/getting-started?lang=zh-CN",
        "The quick brown fox jumps over the lazy dog. 敏捷的棕色狐狸跳过了懒狗。",
        "SELECT id, content FROM items WHERE pinned = 1 ORDER BY created_at DESC;",
        "剪贴板历史记录的第二行\n还有第三行文字\n以及更多内容",
    };
    for (int i = 0; i < 16; ++i) {
      const int64_t at = 1'700'000'000 + i * 60;
      if (i % 3 == 1) {
        add(ItemKind::Image, "", std::string(picture("p" + std::to_string(i) + ".png", 360, 200)), at);
      } else {
        add(ItemKind::Text, texts[i % 5], std::nullopt, at);
      }
    }
    reload();
    reload_history(view, *shared, 500);
    view.scroll_to_item.reset();
    svc = std::make_unique<HistoryServices>(HistoryServices{*shared, app->entries, app->saved_config, app->config,
                                                            clipboard, input, shell, secret, thumbs});
    svc->item_artifact_files = [](const ClipItem&) { return std::vector<std::string>{}; };
    ImGui::SetCurrentContext(gui.context());
    init_soft_renderer();
    apply_theme(true);
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = {WIDTH, HEIGHT};
    // DisplaySize stays in points and only this scale changes the framebuffer: 420 x 720 at scale
    // 1, 840 x 1440 at scale 2, four times the pixels.
    io.DisplayFramebufferScale = {scale, scale};
    test::GuiHarness::fonts().set_pixels_per_point(scale);
    // The callback holds `this`, so a Scene must stay where it was built.
    body = [this] { draw(); };
    gui.set_mouse({WIDTH / 2, TITLE_BAR_HEIGHT + CARD_HEIGHT * 1.5f});
    for (int i = 0; i < 8; ++i) frame();
    upload_soft_font_texture(*io.Fonts);
    // Draw commands record the atlas's texture id as they are made, so those of the earlier frames
    // predate the upload; this frame picks up the new id.
    frame();
  }
  void draw() {
    ImGui::SetCursorScreenPos({0, 0});
    ImGui::BeginChild("titlebar", {WIDTH, TITLE_BAR_HEIGHT});
    title_bar_actions(*app);
    ImGui::EndChild();
    ImGui::SetCursorScreenPos({0, TITLE_BAR_HEIGHT});
    ImGui::BeginChild("central", {WIDTH, HEIGHT - TITLE_BAR_HEIGHT - BOTTOM_BAR_HEIGHT});
    history_central_panel(view, *svc);
    ImGui::EndChild();
    ImGui::SetCursorScreenPos({0, HEIGHT - BOTTOM_BAR_HEIGHT});
    ImGui::BeginChild("bottombar", {WIDTH, BOTTOM_BAR_HEIGHT});
    bottom_panel(view, *svc);
    ImGui::EndChild();
  }
};

void BM_SoftRenderHistoryFrame(benchmark::State& state) {
  const float scale = static_cast<float>(state.range(0));
  Scene s(scale);
  const ImDrawData* data = ImGui::GetDrawData();
  // A stale id or a font rebuild still waiting would time a different picture, so the run ends
  // with an error instead of a figure.
  if (test::GuiHarness::fonts().rebuild_pending() ||
      ImGui::GetIO().Fonts->TexID != data->CmdLists[0]->CmdBuffer[0].TextureId) {
    state.SkipWithError("the frame was not drawn with the uploaded font texture");
    return;
  }
  size_t vertices = 0, indices = 0;
  for (int n = 0; n < data->CmdListsCount; ++n) {
    vertices += data->CmdLists[n]->VtxBuffer.Size;
    indices += data->CmdLists[n]->IdxBuffer.Size;
  }
  // Kept outside the loop so that its construction is not timed and its size can be read
  // afterwards.
  PixelFrame frame;
  for (auto _ : state) {
    render_soft_draw_data(data, frame);
    benchmark::DoNotOptimize(frame.pixels.data());
  }
  state.counters["pixels"] = static_cast<double>(frame.pixels.size());
  // ImGui's index buffers hold triangle lists, three indices each: 600 indices make 200 triangles.
  state.counters["triangles"] = static_cast<double>(indices / 3);
  state.counters["vertices"] = static_cast<double>(vertices);
  state.counters["textures"] = static_cast<double>(s.thumbs.size());
}
BENCHMARK(BM_SoftRenderHistoryFrame)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
