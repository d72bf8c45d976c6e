#include "ui/render/fonts.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>

#include "app/shell/app.h"
#include "app/threads/tray.h"
#include "base/hash.h"
#include "base/text.h"
#include "db/db.h"
#include "support/temp_dir.h"

using namespace vorrel;

namespace {

// A headless ImGui context for the life of a test.
struct GuiContextScope {
  GuiContextScope() { ImGui::CreateContext(); }
  ~GuiContextScope() { ImGui::DestroyContext(); }
};

bool has_glyph(ImFont* f, char32_t cp) { return f && f->FindGlyphNoFallback(static_cast<ImWchar>(cp)) != nullptr; }

}  // namespace

// At start only Latin, punctuation and the characters of the program's own texts are
// baked (a whole CJK range at four sizes takes seconds); other text comes on demand.
TEST(Fonts, CjkFaceFoundByFamilyAndTheInterfaceTextsBaked) {
  GuiContextScope gui;
  Fonts fonts;
  fonts.setup(1.0f);
  ASSERT_TRUE(fonts.cjk_face().has_value()) << "fonts-noto-cjk is installed by scripts/setup";
  EXPECT_EQ(fonts.cjk_face()->index, 2) << "Noto Sans CJK SC is face 2 of its collection";
  EXPECT_TRUE(ImGui::GetIO().Fonts->IsBuilt());
  std::string ui_texts = TRAY_TOOLTIP;
  for (const auto& item : tray_menu(true)) ui_texts += item.text;
  for (const auto& item : tray_menu(false)) ui_texts += item.text;
  ui_texts += "，。、：；！？（）「」“”…—é×";
  for (TextStyle s : {TextStyle::Small, TextStyle::Body, TextStyle::Button, TextStyle::Heading, TextStyle::Monospace}) {
    ImFont* f = fonts.get(s);
    ASSERT_NE(f, nullptr);
    for (size_t i = 0; i < ui_texts.size();) {
      char32_t cp = decode_utf8(ui_texts, i);
      EXPECT_TRUE(has_glyph(f, cp)) << "U+" << std::hex << static_cast<int>(cp);
    }
    EXPECT_FALSE(has_glyph(f, U'鹦')) << "a character no interface text holds waits until text shows it";
  }
  // Body and Button are one size, so one font.
  EXPECT_EQ(fonts.get(TextStyle::Body), fonts.get(TextStyle::Button));
}

TEST(Fonts, SizesFollowTheStyleTableAndTheScale) {
  GuiContextScope gui;
  Fonts fonts;
  fonts.setup(1.5f);
  for (const TextStyleSpec& s : TEXT_STYLES) {
    EXPECT_FLOAT_EQ(fonts.get(s.style)->FontSize, std::round(s.size * 1.5f * 2) / 2);
  }
  // Sizes are in points again once drawn.
  EXPECT_FLOAT_EQ(ImGui::GetIO().FontGlobalScale, 1 / 1.5f);
}

TEST(Fonts, RareCharactersAreAddedBetweenFramesOnlyOnce) {
  GuiContextScope gui;
  Fonts fonts;
  fonts.setup(1.0f);
  const char32_t rare = U'龘';  // in no interface text, inside the face
  ASSERT_FALSE(has_glyph(fonts.get(TextStyle::Body), rare));
  EXPECT_FALSE(fonts.rebuild_if_needed()) << "nothing asked for yet";

  fonts.note_text("剪贴板 龘 and ascii");
  ASSERT_TRUE(fonts.rebuild_if_needed());
  EXPECT_TRUE(has_glyph(fonts.get(TextStyle::Body), rare));
  EXPECT_TRUE(has_glyph(fonts.get(TextStyle::Heading), rare));
  EXPECT_EQ(fonts.extra_glyph_count(), 1u);

  // Known now, and a character the face does not have is tried once, not every frame.
  fonts.note_text("龘");
  EXPECT_FALSE(fonts.rebuild_if_needed());
  fonts.note_text("\xEE\x80\x80");  // U+E000, private use: no face has it
  EXPECT_TRUE(fonts.rebuild_if_needed());
  fonts.note_text("\xEE\x80\x80");
  EXPECT_FALSE(fonts.rebuild_if_needed());
  EXPECT_TRUE(has_glyph(fonts.get(TextStyle::Body), rare)) << "earlier additions survive later rebuilds";
}

TEST(Fonts, ScaleChangeRebuilds) {
  GuiContextScope gui;
  Fonts fonts;
  fonts.setup(1.0f);
  fonts.set_pixels_per_point(1.0f);
  EXPECT_FALSE(fonts.rebuild_if_needed());
  fonts.set_pixels_per_point(2.0f);
  ASSERT_TRUE(fonts.rebuild_if_needed());
  EXPECT_FLOAT_EQ(fonts.get(TextStyle::Body)->FontSize, 27.0f);
  fonts.set_pixels_per_point(0.0f);  // ignored
  EXPECT_FALSE(fonts.rebuild_if_needed());
}

TEST(Theme, BothThemesShareSizesAndRadii) {
  GuiContextScope gui;
  ImGuiStyle& style = ImGui::GetStyle();
  apply_theme(true);
  apply_style_settings(style);
  ImVec4 dark_text = style.Colors[ImGuiCol_Text];
  apply_theme(false);
  EXPECT_NE(style.Colors[ImGuiCol_Text].x, dark_text.x) << "light text differs from dark";
  EXPECT_FLOAT_EQ(style.ItemSpacing.x, 10);
  EXPECT_FLOAT_EQ(style.ItemSpacing.y, 8);
  EXPECT_FLOAT_EQ(style.FramePadding.x, 10);
  EXPECT_FLOAT_EQ(style.FramePadding.y, 5);
  EXPECT_FLOAT_EQ(style.WindowPadding.x, 14);
  EXPECT_FLOAT_EQ(style.ScrollbarSize, 10);
  EXPECT_FLOAT_EQ(style.FrameRounding, 4);
  EXPECT_FLOAT_EQ(style.WindowRounding, 4);
  EXPECT_FLOAT_EQ(style.PopupRounding, 8);
}

TEST(Theme, ZoomFromUiScale) {
  struct Case {
    float ui_scale, zoom;
  } cases[] = {
      {1.0f, 1.0f},
      {1.25f, 1.25f},
      {1.0f + std::numeric_limits<float>::epsilon(), 1.0f},
      {1.0f + 2 * std::numeric_limits<float>::epsilon(), 1.0f + 2 * std::numeric_limits<float>::epsilon()},
      {std::numeric_limits<float>::quiet_NaN(), 1.0f},
      {0.8f, 0.8f},
  };
  for (const Case& c : cases) EXPECT_EQ(zoom_from_ui_scale(c.ui_scale), c.zoom) << c.ui_scale;
}

TEST(Fonts, CharactersNotedBeforeSetupAreInTheFirstBake) {
  GuiContextScope gui;
  Fonts fonts;
  // The first page's texts are noted before the bake at start: one bake, no rebuild.
  fonts.note_text("龘 entry");
  fonts.setup(1.0f);
  EXPECT_TRUE(has_glyph(fonts.get(TextStyle::Body), U'龘'));
  EXPECT_FALSE(fonts.rebuild_if_needed());
}

// The program bakes on a start-up thread while its window starts, with no ImGui
// context anywhere yet; the context is then made with that atlas, and later
// additions rebuild it in place.
TEST(Fonts, DetachedBakeOnAnotherThreadServesTheContextMadeWithIt) {
  ASSERT_EQ(ImGui::GetCurrentContext(), nullptr);
  Fonts fonts;
  fonts.set_cache_dir(std::nullopt);  // the user's cache is not the test's
  std::thread bake([&] {
    fonts.note_text("龘 entry");
    fonts.setup_detached(1.5f);
  });
  bake.join();
  ASSERT_NE(fonts.atlas(), nullptr);
  EXPECT_TRUE(fonts.atlas()->IsBuilt());
  EXPECT_TRUE(has_glyph(fonts.get(TextStyle::Body), U'龘'));

  ImGui::CreateContext(fonts.atlas());
  fonts.apply_to_context();
  EXPECT_EQ(ImGui::GetIO().Fonts, fonts.atlas());
  EXPECT_EQ(ImGui::GetIO().FontDefault, fonts.get(TextStyle::Body));
  EXPECT_FLOAT_EQ(ImGui::GetIO().FontGlobalScale, 1 / 1.5f);

  fonts.note_text("麒");
  ASSERT_TRUE(fonts.rebuild_if_needed());
  EXPECT_TRUE(has_glyph(fonts.get(TextStyle::Body), U'麒'));
  EXPECT_EQ(ImGui::GetIO().FontDefault, fonts.get(TextStyle::Body)) << "the context follows the rebuild";
  // The context does not own the atlas: it goes with the fonts.
  ImGui::DestroyContext();
}

// At start the bake runs beside the store's opening, before the first page is known:
// the first entries' characters it lacks are baked in before the first frame, and the
// next start, whose first page is the same, takes the whole bake from the cache.
TEST(Fonts, ABakeMadeBeforeTheFirstPageGetsItsCharactersBeforeTheFirstFrame) {
  ASSERT_EQ(ImGui::GetCurrentContext(), nullptr);
  vorrel::test::TempDataDir data;
  auto db = open_db(data.path() / "history.db");
  ASSERT_TRUE(db) << db.error().full_text();
  for (const char* text : {"龘 first", "麒 second"}) {
    ClipItem item;
    item.content = text;
    item.hash = sha256_hex(text);
    ASSERT_TRUE(db->insert_item(item));
  }
  struct Case {
    const char* name;
    bool from_cache_before, from_cache_after;
  };
  // The first start bakes twice (without, then with the entries' characters); the
  // second finds all of them in the cache, once.
  const Case cases[] = {{"first start", false, false}, {"second start", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fonts fonts;
    fonts.set_cache_dir(data.path() / "cache");
    std::thread bake([&] { fonts.setup_detached(1.5f); });
    bake.join();
    EXPECT_EQ(fonts.baked_from_cache(), c.from_cache_before);
    AppPrelude prelude = prepare_app(*db, Config{}, std::move(fonts), 1.5f);
    EXPECT_EQ(prelude.history.size(), 2u);
    EXPECT_FALSE(prelude.fonts.rebuild_pending());
    EXPECT_EQ(prelude.fonts.baked_from_cache(), c.from_cache_after);
    EXPECT_TRUE(has_glyph(prelude.fonts.get(TextStyle::Body), U'龘'));
    EXPECT_TRUE(has_glyph(prelude.fonts.get(TextStyle::Body), U'麒'));
    EXPECT_FLOAT_EQ(prelude.fonts.pixels_per_point(), 1.5f);
  }
}
