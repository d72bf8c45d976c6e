/*
 * Checks text extraction and page rendering on small PDFs that make_pdf builds in memory and the
 * tests write to a temporary folder. Extraction is compared by content, order and length;
 * rendering by the size of the PNGs and by single pixels read back through an image decoder. The
 * failure table feeds each broken or empty file to both functions, because a file that has no text
 * for one may still render with the other.
 */
#include "ai/api/pdf.h"

#include <gtest/gtest.h>
#include <stb_image.h>

#include "base/text.h"
#include "support/pdf_fixture.h"
#include "support/temp_dir.h"

using namespace vorrel;
using namespace vorrel::test;

// The PDF library's font lookup keeps one configuration for the life of the process;
// sanitizer builds would report it as a leak.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace {

class PdfTest : public ::testing::Test {
 protected:
  std::filesystem::path write(const std::string& name, const std::string& bytes) {
    auto p = dir.path() / name;
    write_all(p, bytes);
    return p;
  }
  TempDir dir;
};

// Four bytes of the pixel at (x, y) of a decoded PNG.
std::array<int, 4> pixel(const std::string& png, int x, int y) {
  // The decoder is asked for 4 channels whatever the file holds, so each pixel takes 4 bytes and
  // rows follow each other from the top. The caller must keep x and y inside the picture; they are
  // not checked.
  int w = 0, h = 0, n = 0;
  stbi_uc* px =
      stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(png.data()), static_cast<int>(png.size()), &w, &h, &n, 4);
  // No decoded channel can be negative, so a picture that fails to decode never equals an expected
  // colour.
  if (!px) return {-1, -1, -1, -1};
  const stbi_uc* p = px + (static_cast<size_t>(y) * w + x) * 4;
  // Copied out before the decoder's buffer is freed on the next line.
  std::array<int, 4> out{p[0], p[1], p[2], p[3]};
  stbi_image_free(px);
  return out;
}

TEST_F(PdfTest, TextOfATextPdf) {
  auto p = write("doc.pdf", make_pdf({{"Hello page one"}, {"second page here"}}));
  auto r = pdf_text(p);
  ASSERT_TRUE(r) << r.error().full_text();
  EXPECT_NE(r->find("Hello page one"), std::string::npos);
  EXPECT_NE(r->find("second page here"), std::string::npos);
  EXPECT_LT(r->find("Hello"), r->find("second"));
}

TEST_F(PdfTest, TextIsCutAtTheLimit) {
  // 10 pages of 50 lines × 100 characters.
  std::vector<PdfPage> pages;
  // Page i is filled with its own letter, 'a' to 'j', so the letters in the result tell which
  // pages it reached. With its 49 line breaks a page has 5049 characters, about 50000 in all.
  for (int i = 0; i < 10; ++i) {
    std::string text;
    for (int line = 0; line < 50; ++line) {
      if (line) text += '\n';
      text += std::string(99, static_cast<char>('a' + i)) + "Z";
    }
    pages.push_back({text});
  }
  auto r = pdf_text(write("long.pdf", make_pdf(pages)));
  ASSERT_TRUE(r) << r.error().full_text();
  EXPECT_EQ(char_count(*r), PDF_TEXT_LIMIT);
  EXPECT_EQ(r->substr(0, 5), "aaaaa");
  EXPECT_EQ(r->find('j'), std::string::npos);  // the last pages never make it
}

TEST_F(PdfTest, Failures) {
  // An empty pages_error means that rendering must succeed, as for the scan: it has no text but
  // two pages to draw.
  struct Case {
    const char* name;
    std::string bytes;  // empty name below: the file is not written
    bool write_file;
    std::string text_error;   // whole text, or a prefix ending in ": "
    std::string pages_error;  // same
  };
  const Case cases[] = {
      {"scan", make_pdf({{""}, {""}}), true, "PDF 中未提取到文本（可能是扫描件）", ""},
      {"no pages", make_pdf({}), true, "PDF 中未提取到文本（可能是扫描件）", "PDF 没有可渲染的页面"},
      {"not a pdf", "just some text, no PDF at all", true, "PDF 打开失败: 文件不是 PDF 或已损坏",
       "PDF 打开失败: 文件不是 PDF 或已损坏"},
      {"truncated pdf", make_pdf({{"abc"}}).substr(0, 40), true, "PDF 打开失败: 文件不是 PDF 或已损坏",
       "PDF 打开失败: 文件不是 PDF 或已损坏"},
      {"missing", "", false, "读取 PDF 失败: ", "无法读取 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = dir.path() / (std::string(c.name) + ".pdf");
    // The missing case skips this, so both functions meet a path with no file behind it.
    if (c.write_file) write_all(path, c.bytes);
    auto t = pdf_text(path);
    ASSERT_FALSE(t);
    if (c.text_error.ends_with(": ")) {
      EXPECT_TRUE(t.error().full_text().starts_with(c.text_error)) << t.error().full_text();
    } else {
      EXPECT_EQ(t.error().full_text(), c.text_error);
    }
    auto pages = pdf_pages_to_png(path, 4);
    if (c.pages_error.empty()) {
      EXPECT_TRUE(pages) << pages.error().full_text();
      continue;
    }
    ASSERT_FALSE(pages);
    // For rendering, a blank at the end marks a prefix: "无法读取 " is followed by details that the
    // table does not fix.
    if (c.pages_error.ends_with(" ")) {
      EXPECT_TRUE(pages.error().full_text().starts_with(c.pages_error)) << pages.error().full_text();
    } else {
      EXPECT_EQ(pages.error().full_text(), c.pages_error);
    }
  }
}

TEST_F(PdfTest, PagesRenderAtScaleTwoOnWhite) {
  auto p = write("scan.pdf", make_pdf({{""}, {"text page"}}));
  auto r = pdf_pages_to_png(p, 4);
  ASSERT_TRUE(r) << r.error().full_text();
  ASSERT_EQ(r->size(), 2u);
  // The page is 595 × 842 units, doubled in both directions.
  EXPECT_EQ(png_size((*r)[0]), (std::pair<unsigned, unsigned>(1190, 1684)));
  // Nothing is drawn in this corner; it has to be opaque white rather than transparent.
  EXPECT_EQ(pixel((*r)[0], 5, 5), (std::array<int, 4>{255, 255, 255, 255}));
  // The red square at (50..250, 50..250) in PDF units, y counted from the bottom.
  EXPECT_EQ(pixel((*r)[0], 300, 1684 - 300), (std::array<int, 4>{255, 0, 0, 255}));

  // The second argument caps the number of pages. A cap of 0 leaves nothing to render and is
  // reported like a PDF without pages.
  auto one = pdf_pages_to_png(p, 1);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1u);
  auto none = pdf_pages_to_png(p, 0);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().full_text(), "PDF 没有可渲染的页面");
}

TEST_F(PdfTest, HugePagesAreRenderedWithinThePixelCap) {
  // 28800 × 28800 pixels at scale 2, and a strip 80000 pixels wide.
  auto p = write("huge.pdf", make_pdf({{"", 14400, 14400}, {"", 40000, 10}}));
  auto r = pdf_pages_to_png(p, 4);
  ASSERT_TRUE(r) << r.error().full_text();
  ASSERT_EQ(r->size(), 2u);
  for (const auto& png : *r) {
    auto [w, h] = png_size(png);
    // The strip is only 20 pixels high at scale 2, so shrinking it must not round its height down
    // to nothing.
    EXPECT_GT(w, 0u);
    EXPECT_GT(h, 0u);
    // Widened before multiplying: in 32 bits a product such as 65536 × 65536 would wrap to 0 and
    // pass.
    EXPECT_LE(uint64_t{w} * h, PDF_RENDER_MAX_PIXELS);
    // The strip's 80000 × 20 pixels are 1.6 million, fewer than the ordinary page above gets, so
    // the pixel cap alone would not hold back its width.
    EXPECT_LE(w, 65535u);
  }
  auto [w0, h0] = png_size((*r)[0]);
  // Rounding may move either side by a pixel, hence the tolerance.
  EXPECT_NEAR(static_cast<double>(w0), static_cast<double>(h0), 1.0);  // the shape is kept
}

}  // namespace
