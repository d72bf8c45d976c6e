// The history view drawn by the program's own software renderer, as the window shows
// it: screenshots in the dark and light themes of a small history (Chinese and
// English texts, a link, a picture, a file list, a pinned entry, an entry with an AI
// result), and a sheet of every icon at two sizes. The PNGs stay in the build folder
// for people to look at.
#include <gtest/gtest.h>

#include <cfloat>
#include <filesystem>

#include "app/views/chat/chat_view.h"
#include "app/views/history/artifacts.h"
#include "app/views/history/bottom_bar.h"
#include "app/views/history/detail_panel.h"
#include "app/views/history/history.h"
#include "base/fs.h"
#include "clip/image.h"
#include "gui_history_fixture.h"
#include "gui_panels_fixture.h"
#include "platform/fake/secret_fake.h"
#include "ui/render/fonts.h"
#include "ui/render/soft_renderer.h"
#include "ui/render/textures.h"

using namespace vorrel;

namespace {

// The default window size, and also the layout size of WindowFixture::draw and the width of the
// grid in the 16-bit index test, so changing it moves all of them together.
constexpr int WIDTH = 612, HEIGHT = 780;

// The folder is created on demand at each call, and an existing one is left as it is, so any test
// can run alone or in any order.
std::filesystem::path shot_dir() {
  std::filesystem::path d = VORREL_SCREENSHOT_DIR;
  std::filesystem::create_directories(d);
  return d;
}

// An ImGui context of the window's size drawn as the program draws its window: the
// program's renderer and fonts, into the frame of pixels the window is given.
class Window {
 public:
  explicit Window(int width = WIDTH, int height = HEIGHT) : width_(width), height_(height) {
    // ImGui makes a new context current only when none is current yet. A Window therefore has to
    // be built before a fixture that brings its own context, or GetIO() and the font setup below
    // would work on the wrong one.
    ctx_ = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    // Without an ini file ImGui neither loads nor saves window state, so one run cannot influence
    // the next run's pictures.
    io.IniFilename = nullptr;
    init_soft_renderer();
    fonts_.setup(1.0f);
    upload_soft_font_texture(*io.Fonts);
  }
  ~Window() {
    // The painter holds a pointer to fonts_, which dies right after this body, so it is cleared
    // first.
    paint_with_fonts(nullptr);
    if (ctx_) ImGui::DestroyContext(ctx_);
  }
  bool ok() const { return ctx_ != nullptr; }
  ImGuiContext* context() const { return ctx_; }
  Fonts& fonts() { return fonts_; }

  // Draws `body` in a borderless full-window panel, renders it and gives the pixels.
  RgbaImage frame(const std::function<void()>& body, std::optional<ImVec2> mouse = std::nullopt) {
    ImGui::SetCurrentContext(ctx_);  // the fixture has a headless context of its own
    paint_with_fonts(&fonts_);
    // Runs before NewFrame because the atlas must not change in the middle of a frame. A rebuild
    // changes the atlas pixels, so the renderer needs them uploaded again. Characters first met in
    // one frame can thus show only in a later one, a reason why the screenshot tests draw several
    // frames.
    if (fonts_.rebuild_if_needed()) upload_soft_font_texture(*ImGui::GetIO().Fonts);
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(static_cast<float>(width_), static_cast<float>(height_));
    io.DisplayFramebufferScale = ImVec2(1, 1);
    // A fixed step instead of the real clock keeps anything timed the same from run to run.
    io.DeltaTime = 1.0f / 60;
    // ImGui takes -FLT_MAX on both axes as no pointer at all, so nothing is hovered.
    io.MousePos = mouse.value_or(ImVec2(-FLT_MAX, -FLT_MAX));
    ImGui::NewFrame();
    ImGui::SetNextWindowPos({0, 0});
    ImGui::SetNextWindowSize({static_cast<float>(width_), static_cast<float>(height_)});
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {0, 0});
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
    // The theme is read anew in each frame, so a switch between frames shows in the next one.
    // Child windows get a transparent background, which lets the panel fill show through them.
    ImGui::PushStyleColor(ImGuiCol_WindowBg, theme().panel_fill);
    ImGui::PushStyleColor(ImGuiCol_ChildBg, 0);
    ImGui::PushStyleColor(ImGuiCol_Text, theme().text);
    ImGui::Begin("main", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
    body();
    ImGui::End();
    // The counts must match the three colours and two style variables pushed above.
    ImGui::PopStyleColor(3);
    ImGui::PopStyleVar(2);
    ImGui::Render();
    render_soft_draw_data(ImGui::GetDrawData(), pixels_);
    EXPECT_EQ(pixels_.width, width_);
    EXPECT_EQ(pixels_.height, height_);
    RgbaImage img{static_cast<uint32_t>(pixels_.width), static_cast<uint32_t>(pixels_.height), {}};
    img.pixels.reserve(pixels_.pixels.size() * 4);
    for (uint32_t word : pixels_.pixels) {
      // A pixel word holds red in bits 16 to 23, green in 8 to 15 and blue in 0 to 7. The top byte
      // is dropped and alpha is written as opaque: 0x00123456 becomes 18, 52, 86, 255.
      img.pixels.insert(img.pixels.end(), {static_cast<uint8_t>(word >> 16), static_cast<uint8_t>(word >> 8),
                                           static_cast<uint8_t>(word), 255});
    }
    return img;
  }

 private:
  int width_, height_;
  ImGuiContext* ctx_ = nullptr;
  Fonts fonts_;
  PixelFrame pixels_;
};

// Coordinates are not checked, so they must lie inside the image. At width 612, the pixel (5, 775)
// starts at byte (775 * 612 + 5) * 4 = 1,897,220.
Color pixel(const RgbaImage& img, int x, int y) {
  const uint8_t* p = &img.pixels[(size_t(y) * img.width + x) * 4];
  return rgb(p[0], p[1], p[2]);
}

// Colours equal within a step of rounding per channel (alpha left out).
bool near(Color a, Color b) {
  // A difference of 2 still passes and 3 does not: 30 matches 32 but not 33.
  auto d = [](int x, int y) { return std::abs(x - y) <= 2; };
  return d(red(a), red(b)) && d(green(a), green(b)) && d(blue(a), blue(b));
}

// A failed ASSERT leaves only this function. The calling test is marked as failed but goes on to
// its next checks.
void save(const RgbaImage& img, const std::string& name) {
  auto png = encode_png(img);
  ASSERT_TRUE(png);
  ASSERT_TRUE(write_file(shot_dir() / name, *png));
}

// A picture of stripes in the data folder, so a thumbnail or preview is easy to see.
std::filesystem::path write_stripes(const std::filesystem::path& data_dir) {
  // Filling with 255 sets the alpha for good, since the loop below writes only the three colour
  // channels.
  RgbaImage pic{360, 200, std::vector<uint8_t>(360 * 200 * 4, 255)};
  for (uint32_t y = 0; y < 200; ++y)
    for (uint32_t x = 0; x < 360; ++x) {
      uint8_t* p = &pic.pixels[(y * 360 + x) * 4];
      // Red climbs from 0 at the left edge to 254 at x = 359, while green switches between 60 and
      // 180 every 20 rows, starting with 60. The result is horizontal stripes over a sideways
      // ramp.
      p[0] = static_cast<uint8_t>(x * 255 / 360);
      p[1] = (y / 20) % 2 ? 180 : 60;
      p[2] = 200;
    }
  auto path = data_dir / "images" / "stripes.png";
  std::filesystem::create_directories(path.parent_path());
  EXPECT_TRUE(write_file(path, *encode_png(pic)));
  return path;
}

// The fixture history, its services drawing pictures as the renderer's textures.
struct WindowFixture : test::HistoryFixture {
  TextureCache thumbs{soft_texture_backend()};
  int64_t pinned = 0, replaced = 0;

  WindowFixture() {
    // The services are built anew here so that they take this struct's thumbs, whose textures the
    // software renderer can draw.
    svc = std::make_unique<HistoryServices>(
        HistoryServices{*shared, entries, saved, config, clipboard, input, shell, secret, thumbs});
    // The lambda captures this and reads replaced when it is called, so it can be set up before
    // the entry exists and has its id.
    svc->item_artifact_files = [this](const ClipItem& e) {
      return e.id == replaced ? std::vector<std::string>{"/home/me/报告.md"} : std::vector<std::string>{};
    };
    const auto path = write_stripes(data.path());
    add(ItemKind::Text, "The quick brown fox jumps over the lazy dog", 1'700'000'000);
    add(ItemKind::Text, "https://www.example.com/docs/start", 1'700'000'100);
    add(ItemKind::Image, "", 1'700'000'200, path.string());
    add(ItemKind::Files, "/home/me/文档/季度报告.pdf\n/home/me/图片/截图.png", 1'700'000'300);
    replaced = add(ItemKind::Text, "原始内容：请翻译这段话", 1'700'000'400);
    {
      // The inner scope releases the database lock before the calls below go back to the same
      // store.
      auto db = shared->db.lock();
      ClipItem former{.kind = ItemKind::Text, .content = "原始内容：请翻译这段话"};
      EXPECT_TRUE(db->replace_with_result(replaced, "Translation: please translate this passage", "ai:1", former,
                                          std::nullopt));
      EXPECT_TRUE(db->set_ai_result(replaced, "Translation: please translate this passage", std::nullopt));
    }
    pinned = add(ItemKind::Text, "置顶的中文条目：会议纪要与待办事项", 1'700'000'500);
    // The pin is written straight to the database, so reload() has to follow for the view to see
    // it.
    sql("UPDATE items SET pinned = 1 WHERE id = " + std::to_string(pinned));
    reload();
    // Dropping the pending scroll keeps the list at its top, where the pixel check expects the
    // pinned card.
    view.scroll_to_item.reset();
  }

  // The two children split the window's height exactly: the list takes what the bottom bar leaves.
  // Each is placed by screen position, and the first starts at the origin because frame() pushes
  // zero window padding.
  void draw() {
    ImGui::BeginChild("central", {WIDTH, HEIGHT - BOTTOM_BAR_HEIGHT});
    history_central_panel(view, *svc);
    ImGui::EndChild();
    ImGui::SetCursorScreenPos({0, HEIGHT - BOTTOM_BAR_HEIGHT});
    ImGui::BeginChild("bottombar", {WIDTH, BOTTOM_BAR_HEIGHT});
    bottom_panel(view, *svc);
    ImGui::EndChild();
  }
};

}  // namespace

TEST(HistoryWindow, ScreenshotsInBothThemes) {
  Window w;
  ASSERT_TRUE(w.ok());
  WindowFixture f;
  for (bool dark : {true, false}) {
    // Building the fixture may have left another context current, and frame() selects the window's
    // own only later, after apply_theme has run.
    ImGui::SetCurrentContext(w.context());
    apply_theme(dark);
    f.saved.dark_theme = dark;
    // The pointer rests on the second card so its buttons show.
    const ImVec2 mouse{300, CARD_HEIGHT * 1.5f};
    RgbaImage img;
    // Only the last of the four frames is kept. ImGui works out what is hovered from the windows
    // of the frame before, and new characters need a later frame too, so the first image would
    // lack both.
    for (int i = 0; i < 4; ++i) img = w.frame([&] { f.draw(); }, mouse);
    save(img, dark ? "history_dark.png" : "history_light.png");
    // The first card is the pinned one, filled with the faint background; the bottom
    // bar is the extreme background.
    EXPECT_TRUE(near(pixel(img, 300, 2), theme().faint_bg)) << dark;
    EXPECT_TRUE(near(pixel(img, 5, HEIGHT - 5), theme().extreme_bg)) << dark;
  }
  // The theme is global to the test program, so the dark colours are put back for the tests that
  // follow.
  use_theme_colors(true);
}

TEST(HistoryWindow, IconSheetAtTwoSizes) {
  Window w;
  ASSERT_TRUE(w.ok());
  use_theme_colors(true);
  RgbaImage img = w.frame([] {
    Painter p = Painter::current();
    for (int i = 0; i < ICON_COUNT; ++i) {
      // Eight tiles go in a row, 74 apart, with rows 120 apart. Icon 10 is in column 2 of row 1,
      // at (160, 132). The last column ends at 594 of 612 and the sixth row at 724 of 780, so 48
      // icons fit in the window.
      const float x = 12 + static_cast<float>(i % 8) * 74.0f, y = 12 + static_cast<float>(i / 8) * 120.0f;
      p.rect_filled({{x, y}, {x + 64, y + 112}}, theme().extreme_bg);
      // The 16-point and 48-point drawings share the tile's centre line at x + 32. Both are told
      // the tile's own fill as their background.
      paint_icon(p, {{x + 24, y + 6}, {x + 40, y + 22}}, static_cast<Icon>(i), theme().text, theme().extreme_bg);
      paint_icon(p, {{x + 8, y + 30}, {x + 56, y + 78}}, static_cast<Icon>(i), theme().hyperlink, theme().extreme_bg);
      std::string n = std::to_string(i);
      p.text({x + 32 - text_size(13, n).x / 2, y + 88}, 13, theme().weak_text, n);
    }
  });
  save(img, "icons.png");
  // The 48-point Close icon of the sheet crosses its centre in the accent colour.
  const float x = 12 + 2 * 74.0f, y = 12;
  // The tile is column 2 of row 0, so the check depends on the icon's place in the Icon order. The
  // large drawing spans 8 to 56 across and 30 to 78 down, which puts its centre at pixel (192,
  // 66).
  EXPECT_TRUE(near(pixel(img, static_cast<int>(x + 32), static_cast<int>(y + 54)), theme().hyperlink));
}

namespace {

// The whole history view with the detail panel open: the App's title bar and detail
// panel, the list and bottom bar drawn over the same store.
struct PanelsShot : test::PanelFixture {
  static constexpr int W = 1212, H = 780;
  // Leaves 1212 - 460 = 752 points for the list on the left.
  static constexpr float PANEL_W = 460;
  platform::fake::FakeSecret secret;
  TextureCache thumbs{soft_texture_backend()};
  // The list draws from this view while the detail panel draws from app->history, so sync() has to
  // bring the two into step.
  HistoryView view;
  std::unique_ptr<HistoryServices> svc;

  PanelsShot() {
    // Previews get a texture cache on the software renderer, with its own limit and loader, apart
    // from the thumbnails' cache.
    app->panel.preview_textures =
        std::make_unique<TextureCache>(soft_texture_backend(), PREVIEW_TEXTURE_LIMIT, load_full_image);
    svc = std::make_unique<HistoryServices>(HistoryServices{*shared, app->entries, app->saved_config, app->config,
                                                            clipboard, input, shell, secret, thumbs});
    svc->item_artifact_files = [this](const ClipItem& e) { return item_artifact_files(*app, e); };
    app->history.detail_open = true;
  }
  // Call this after setting app->history.detail_item and before drawing. It reloads the app's data
  // and this view's, then copies the selected item so that list and panel agree on it.
  void sync() {
    reload();
    reload_history(view, *shared, 500);
    view.scroll_to_item.reset();
    view.detail_open = true;
    view.detail_item = app->history.detail_item;
  }
  void draw(Fonts& fonts) {
    ImGui::PushFont(fonts.get(TextStyle::Body));
    ImGui::SetCursorScreenPos({0, 0});
    ImGui::BeginChild("titlebar", {W, TITLE_BAR_HEIGHT});
    title_bar_actions(*app);
    ImGui::EndChild();
    ImGui::SetCursorScreenPos({0, TITLE_BAR_HEIGHT});
    ImGui::BeginChild("central", {W - PANEL_W, H - TITLE_BAR_HEIGHT - BOTTOM_BAR_HEIGHT});
    history_central_panel(view, *svc);
    ImGui::EndChild();
    ImGui::SetCursorScreenPos({W - PANEL_W, TITLE_BAR_HEIGHT});
    // A child window takes its padding and background at BeginChild, so both are popped straight
    // after it and do not reach the windows opened inside the panel.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {DETAIL_PANEL_MARGIN_X, DETAIL_PANEL_MARGIN_Y});
    ImGui::PushStyleColor(ImGuiCol_ChildBg, theme().panel_fill);
    // ImGui ignores the window padding of a child without a border unless the flag below is given.
    ImGui::BeginChild("detail_panel", {PANEL_W, H - TITLE_BAR_HEIGHT - BOTTOM_BAR_HEIGHT}, false,
                      ImGuiWindowFlags_AlwaysUseWindowPadding);
    ImGui::PopStyleColor();
    ImGui::PopStyleVar();
    // The panel may ask to be closed through this flag. The answer is dropped, so the panel stays
    // open for all frames.
    bool close = false;
    draw_detail_panel(*app, app->detail, close);
    ImGui::EndChild();
    ImGui::SetCursorScreenPos({0, H - BOTTOM_BAR_HEIGHT});
    ImGui::BeginChild("bottombar", {W, BOTTOM_BAR_HEIGHT});
    bottom_panel(view, *svc);
    ImGui::EndChild();
    ImGui::PopFont();
  }
};

// Draws the same body six times and returns the last image, so that hover, layout and newly met
// characters have had earlier frames to settle in.
RgbaImage settle(Window& w, const std::function<void()>& body, ImVec2 mouse) {
  RgbaImage img;
  for (int i = 0; i < 6; ++i) img = w.frame(body, mouse);
  return img;
}

}  // namespace

TEST(HistoryWindow, DetailPanelScreenshotsInBothThemes) {
  Window w(PanelsShot::W, PanelsShot::H);
  ASSERT_TRUE(w.ok());
  Fonts& fonts = w.fonts();
  PanelsShot f;
  const auto pic_path = write_stripes(f.data.path());
  test::TempDir docs;
  std::filesystem::create_directories(docs.path() / "图片");
  ASSERT_TRUE(write_file(docs.path() / "季度报告.pdf", "x"));
  const int64_t text = f.add(ItemKind::Text,
                             "会议纪要：下周一上午十点在三楼会议室讨论第四季度的预算安排。\n"
                             "Attendees: product, design and engineering.\n请各部门提前准备材料。",
                             std::nullopt, 1'700'000'100);
  const int64_t image = f.add(ItemKind::Image, "", pic_path.string(), 1'700'000'200);
  // The first path is a file and the second a folder, both created in the temporary directory. The
  // third is not created by the test, so the list also has a path with nothing made for it.
  const int64_t files = f.add(
      ItemKind::Files,
      (docs.path() / "季度报告.pdf").string() + "\n" + (docs.path() / "图片").string() + "\n/home/me/已删除的文件.txt",
      std::nullopt, 1'700'000'300);
  const int64_t result = f.add(ItemKind::Text, "请把这段话翻译成英文", std::nullopt, 1'700'000'400);
  // The result mixes a heading, emphasis, a nested list, a table with a right-aligned column, a
  // quote, a code block and a link, so one picture shows how each is laid out.
  ASSERT_TRUE(f.shared->db.lock()->set_ai_result(
      result,
      "## 翻译结果\n\nPlease translate this passage into **English**, keeping *the tone*.\n\n"
      "- 共 1 段，`2` 个术语\n  - 嵌套的一项\n- 用时 2 秒\n\n"
      "| 原文 | 译文 | 次数 |\n|---|---|--:|\n| 剪贴板 | clipboard | 3 |\n| 历史记录 | history | 12 |\n\n"
      "> 提示：可在设置中切换模型。\n\n```\nvorrel --version\n```\n\n详见 [文档](https://example.com/docs)。",
      std::nullopt));
  // The workspace folder follows from the entry's id, so it can be filled only after the entry is
  // added. One file lies in a subfolder, to have a nested path among the artifacts.
  const auto ws = workspace_dir(result);
  std::filesystem::create_directories(ws / "out");
  ASSERT_TRUE(write_file(ws / "translation.md", "x"));
  ASSERT_TRUE(write_file(ws / "out" / "glossary.csv", "x"));
  f.pin(text);
  f.app->update_notice = VersionFile{"1.1.0", "新功能"};

  struct Shot {
    const char* name;
    int64_t id;
    int tab;
  };
  // The tab number goes with the entry: 2 is used for the one with workspace files, and the chat
  // test below uses 1.
  const Shot shots[] = {{"detail_text", text, 0},
                        {"detail_picture", image, 0},
                        {"detail_files", files, 0},
                        {"detail_artifacts", result, 2}};
  for (bool dark : {true, false}) {
    use_theme_colors(dark);
    apply_theme(dark);
    for (const Shot& s : shots) {
      f.app->history.detail_item = s.id;
      f.app->history.detail_tab = s.tab;
      f.sync();
      // The pointer rests on the first file row for the file list, elsewhere off the panel.
      const ImVec2 mouse = s.id == files ? ImVec2{PanelsShot::W - 200, 180} : ImVec2{-10, -10};
      RgbaImage img = settle(
          w, [&] { f.draw(fonts); }, mouse);
      save(img, std::string(s.name) + (dark ? "_dark.png" : "_light.png"));
      // The panel's child covers x from 752 to 1212, so this samples a point 5 pixels inside its
      // right edge.
      EXPECT_TRUE(near(pixel(img, PanelsShot::W - 5, 400), theme().panel_fill)) << s.name << dark;
    }
  }
  use_theme_colors(true);
}

TEST(HistoryWindow, QuickPopupScreenshotsInBothThemes) {
  // The window has exactly the popup's size, so the popup fills the whole picture.
  Window w(QUICK_POPUP_WIDTH, QUICK_POPUP_HEIGHT);
  ASSERT_TRUE(w.ok());
  Fonts& fonts = w.fonts();
  test::PanelFixture f;
  f.app->saved_config.tasks = {test::make_task("翻译成英文", TaskKind::Text),
                               test::make_task("总结要点", TaskKind::Text), test::make_task("识图", TaskKind::Image),
                               test::make_task("解释代码", TaskKind::Text)};
  // Tasks are changed by index, so these two lines depend on the order of the list above.
  f.app->saved_config.tasks[3].executor = Executor::Claude;
  f.app->saved_config.tasks[1].color = TaskColor::Green;
  const int64_t id = f.add(ItemKind::Text, "Vorrel 会在复制之后弹出这个小窗口，列出适用于内容的任务。");
  // The popup takes its state from the shared data: the entry it is for, the quick mode and,
  // below, a pending rule's task, whose name matches the second task in the list.
  f.shared->last_item_id = id;
  f.shared->quick_mode = true;
  *f.shared->pending_rule_task.lock() = "总结要点";
  for (bool dark : {true, false}) {
    use_theme_colors(dark);
    apply_theme(dark);
    RgbaImage img = settle(
        w,
        [&] {
          ImGui::PushFont(fonts.get(TextStyle::Body));
          quick_popup_frame(*f.app, QUICK_POPUP_WIDTH, QUICK_POPUP_HEIGHT);
          ImGui::PopFont();
        },
        ImVec2{180, 150});
    save(img, dark ? "quick_popup_dark.png" : "quick_popup_light.png");
    EXPECT_TRUE(near(pixel(img, 5, 5), theme().extreme_bg)) << dark;
    // Drawing alone must not end the quick mode. If it did, the second theme's picture would start
    // from a different state.
    EXPECT_TRUE(f.shared->quick_mode.load());
  }
  use_theme_colors(true);
}

// Text through the renderer keeps the glyphs' shapes: a font texture the renderer
// samples wrongly draws every glyph as a filled block, which a background check misses.
TEST(HistoryWindow, TextShowsGlyphShapesNotBlocks) {
  Window w;
  ASSERT_TRUE(w.ok());
  use_theme_colors(true);
  const Rect box{{20, 20}, {420, 120}};
  RgbaImage img = w.frame([&] {
    Painter p = Painter::current();
    // White on pure black makes the green channel alone enough to tell a stroke from the
    // background.
    p.rect_filled(box, rgb(0, 0, 0));
    p.text({box.min.x + 10, box.min.y + 20}, TEXT_STYLES[4].size, rgb(255, 255, 255), "会议纪要 Vorrel");
  });
  save(img, "glyphs.png");
  const ImVec2 size = text_size(TEXT_STYLES[4].size, "会议纪要 Vorrel");
  // Guards the counts below: a text measured as nearly empty would give them no pixels to judge.
  ASSERT_GT(size.x, 50);
  int bright = 0, dark = 0, total = 0;
  // The scan starts at the same offset of 10 and 20 from the box's corner as the text and covers
  // its measured size.
  for (int y = static_cast<int>(box.min.y) + 20; y < static_cast<int>(box.min.y + 20 + size.y); ++y) {
    for (int x = static_cast<int>(box.min.x) + 10; x < static_cast<int>(box.min.x + 10 + size.x); ++x) {
      const Color c = pixel(img, x, y);
      ++total;
      // Smoothed glyph edges fall between 40 and 200 and count only towards the total. Solid
      // blocks would leave hardly any dark pixels, and missing text no bright ones, so the two
      // checks below catch opposite failures.
      if (green(c) > 200) ++bright;
      if (green(c) < 40) ++dark;
    }
  }
  // Strokes cover a part of the text's box, the rest stays background.
  EXPECT_GT(bright, total / 20);
  EXPECT_GT(dark, total / 3);
}

// A list of more vertices than 16-bit indices reach is drawn in pieces, each from its
// own first vertex: the rectangles past the 65,536th vertex land where they belong.
TEST(HistoryWindow, ListsPastSixteenBitIndicesDrawInPlace) {
  Window w;
  ASSERT_TRUE(w.ok());
  // 612 / 4 gives 153 columns, and 150 rows make 22,950 rectangles. They take 600 of the window's
  // 780 points in height, so none is cut off.
  constexpr int CELL = 4, COLUMNS = WIDTH / CELL, ROWS = 150;
  // At four vertices a rectangle there are 91,800, above 65,536 + 12,240 = 77,776. More than 20
  // rows therefore lie past the limit, which keeps the sample ten rows beyond it inside the grid.
  static_assert(COLUMNS * ROWS * 4 > 65536 + 4 * COLUMNS * 20);
  RgbaImage img = w.frame([&] {
    Painter p = Painter::current();
    for (int i = 0; i < COLUMNS * ROWS; ++i) {
      // The division is done in integers before the multiplication, giving whole rows. Rectangle
      // 16,383 is in column 12 of row 107, at (48, 428).
      const float x = static_cast<float>(i % COLUMNS * CELL), y = static_cast<float>(i / COLUMNS * CELL);
      // Red while the list's vertices still fit 16 bits, green after.
      p.rect_filled({{x, y}, {x + CELL - 1, y + CELL - 1}}, i * 4 < 65536 ? rgb(255, 0, 0) : rgb(0, 255, 0));
    }
  });
  // The colour changes at rectangle 65,536 / 4 = 16,384. This value is 16,385, so first_green - 2
  // below is 16,383, the last red one.
  const int first_green = 65536 / 4 + 1;
  for (int i : {0, first_green - 2, first_green + COLUMNS * 10, COLUMNS * ROWS - 1}) {
    const Color expected = i * 4 < 65536 ? rgb(255, 0, 0) : rgb(0, 255, 0);
    // Each rectangle is 3 pixels wide and high with a gap of one, so adding 1 samples its middle.
    EXPECT_TRUE(near(pixel(img, i % COLUMNS * CELL + 1, i / COLUMNS * CELL + 1), expected)) << "rectangle " << i;
  }
}

// Every kind of chat line and both cards, in a conversation of the detail panel.
TEST(HistoryWindow, ChatViewScreenshotsInBothThemes) {
  Window w(PanelsShot::W, PanelsShot::H);
  ASSERT_TRUE(w.ok());
  Fonts& fonts = w.fonts();
  PanelsShot f;
  // The panel reaches the chat through this hook. It holds the fixture by reference, so it must
  // not be called after f is gone.
  f.app->panel.hooks.draw_item_chat = [&f](const ClipItem& e) { draw_item_chat(*f.app, f.app->chat, e); };
  const int64_t lines = f.add(ItemKind::Text, "帮我整理 notes.md 里的待办事项", std::nullopt, 1'700'000'100);
  const int64_t cards = f.add(ItemKind::Text, "清理构建目录", std::nullopt, 1'700'000'200);
  PermissionPrompt ask;
  ask.request_id = "r1";
  ask.tool = "Bash";
  ask.description = "列出当前目录的文件";
  ask.brief = "ls -la";
  ask.suggestions = {PermissionSuggestion{"添加白名单: Bash ls", nlohmann::json::object()}};
  PermissionPrompt danger;
  danger.request_id = "perm-2";
  danger.tool = "Bash";
  danger.brief = "rm -rf build";
  danger.dangerous = true;
  PermissionPrompt question;
  question.request_id = "q1";
  question.tool = "AskUserQuestion";
  question.questions = {UserQuestion{"用哪种语言回答？", "语言", {{"中文", ""}, {"English", "英文回答"}}, false},
                        UserQuestion{"需要哪些部分", "", {{"摘要", ""}, {"要点", ""}}, true}};
  // Answers stand in the same order as the questions. The first has a choice and the second is
  // empty, so both states appear on one card.
  question.answers = {QuestionAnswer{{1}, ""}, QuestionAnswer{{}, ""}};
  // Copied once ask is complete, then given its own id and an allowed state, to show the same
  // request after it was answered.
  PermissionPrompt done = ask;
  done.request_id = "r0";
  done.state = PermissionState::Allowed;
  f.app->entries[lines].chat_lines = std::vector<ChatLine>{
      ChatLine::User{"帮我整理 notes.md 里的待办事项"},
      ChatLine::Thinking{"先读文件"},
      ChatLine::Tool{"t1", "Read", "notes.md", ToolState::Ok},
      ChatLine::Tool{"t2", "Bash", "grep -n TODO notes.md", ToolState::Failed},
      ChatLine::Tool{"t3", "Edit", "notes.md", ToolState::Running},
      ChatLine::Assistant{"## 待办\n\n- **周一**：预算会议\n- 回复邮件\n\n| 项 | 状态 |\n|---|---|\n| 预算 | 进行中 |"},
      ChatLine::Note{"已中断"},
      done};
  // Together with the tool line still running, this draws the conversation as one in progress.
  f.app->entries[lines].chat_busy = true;
  f.app->entries[lines].thinking_estimate = 1200;
  // These three prompts keep their default state, unlike done above, so they are drawn as cards.
  f.app->entries[cards].chat_lines = std::vector<ChatLine>{ChatLine::User{"清理构建目录"}, ask, danger, question};
  for (bool dark : {true, false}) {
    use_theme_colors(dark);
    apply_theme(dark);
    for (int64_t id : {lines, cards}) {
      f.app->history.detail_item = id;
      f.app->history.detail_tab = 1;
      f.sync();
      RgbaImage img = settle(
          w, [&] { f.draw(fonts); }, ImVec2{-10, -10});
      // No pixel is compared here. The test fails only if drawing, the image size or saving goes
      // wrong, and the look is left to people.
      save(img, std::string(id == lines ? "chat_lines" : "chat_cards") + (dark ? "_dark.png" : "_light.png"));
    }
  }
  use_theme_colors(true);
}
