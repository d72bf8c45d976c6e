// A text style's size is the height of its line, as the toolkit measures a font (the
// face's ascender to its descender), not the face's em: the windows' fixed widths
// were made for text of that size. At an em of the style's size the tightest of them
// (a page name of the settings list, the protocol box of a model card) cut their text.
#include <ft2build.h>
#include FT_FREETYPE_H
#include <gtest/gtest.h>
#include <imgui.h>

#include <cmath>
#include <cstdio>

#include "support/gui_harness.h"
#include "ui/paint/painter.h"
#include "ui/render/fonts.h"
#include "ui/widgets/widgets.h"

using namespace vorrel;
using test::GuiHarness;

namespace {

// The face's line height (ascender less descender) in ems.
double line_per_em(const platform::FontFace& face) {
  FT_Library lib = nullptr;
  FT_Face f = nullptr;
  EXPECT_EQ(FT_Init_FreeType(&lib), 0);
  EXPECT_EQ(FT_New_Face(lib, face.file.c_str(), face.index, &f), 0) << face.file;
  double ratio = 0;
  if (f) {
    ratio = static_cast<double>(f->ascender - f->descender) / f->units_per_EM;
    FT_Done_Face(f);
  }
  FT_Done_FreeType(lib);
  return ratio;
}

}  // namespace

TEST(TextSize, AStylesSizeIsTheHeightOfItsLine) {
  GuiHarness gui;
  Fonts& fonts = GuiHarness::fonts();
  ASSERT_TRUE(fonts.cjk_face()) << "the CJK face is installed (fonts-noto-cjk)";
  ASSERT_FLOAT_EQ(fonts.pixels_per_point(), 1.0f);
  const double per_em = line_per_em(*fonts.cjk_face());
  ASSERT_GT(per_em, 1.0);
  for (const TextStyleSpec& s : TEXT_STYLES) {
    if (s.monospace) continue;
    ImFont* font = fonts.get(s.style);
    ASSERT_TRUE(font);
    // Lines are laid out at the style's size; the glyphs are baked at whole pixels.
    EXPECT_FLOAT_EQ(font->FontSize, s.size) << s.size << " pt";
    EXPECT_NEAR(font->Ascent - font->Descent, s.size, 1.0) << s.size << " pt";
    // A full-width character advances by one em: the line's share of it.
    const ImFontGlyph* wide = font->FindGlyphNoFallback(static_cast<ImWchar>(U'置'));
    ASSERT_TRUE(wide);
    std::printf("%4.1f pt: line %5.2f px, em %5.2f px\n", s.size, font->Ascent - font->Descent, wide->AdvanceX);
    EXPECT_NEAR(wide->AdvanceX, s.size / per_em, 0.75) << s.size << " pt";
  }
}

TEST(TextSize, TheTightestFixedWidthsHoldTheirText) {
  GuiHarness gui;
  struct Case {
    const char* what;
    float size;
    const char* text;
    float room;
  } cases[] = {
      // A settings page entry: the list is 104 wide, inset 6 on each side, its label
      // 10 from the entry's left edge.
      {"settings page", 14.0f, "快速执行任务", 104 - 2 * 6 - 10},
      // A model card's protocol box, 96 wide: the arrow (a square of the box's height)
      // and the text's left padding take their share.
      {"protocol box", BODY_TEXT, "OpenAI 兼容", 96 - (BODY_TEXT + 2 * 5) - 10},
      {"protocol box", BODY_TEXT, "Anthropic", 96 - (BODY_TEXT + 2 * 5) - 10},
  };
  gui.frame([&] {
    for (const Case& c : cases) EXPECT_LE(text_size(c.size, c.text).x, c.room) << c.what << ": " << c.text;
  });
}

TEST(TextSize, PainterAndLabelsUseTheSameSize) {
  GuiHarness gui;
  // A painted text and a label of the body style take one line of the same height.
  gui.frame([] { Painter::current().text({10, 10}, BODY_TEXT, IM_COL32_WHITE, "置H"); });
  const PaintOp* painted = gui.record().find_text("置H");
  ASSERT_TRUE(painted);
  EXPECT_NEAR(painted->rect.height(), ImGui::GetFontSize(), 0.01);
}
