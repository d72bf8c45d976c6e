#include "ai/api/pdf.h"

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-image.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "base/fs.h"
#include "base/text.h"
#include "clip/image.h"

namespace vorrel {

namespace {

std::mutex& poppler_mutex() {
  static std::mutex mu;
  return mu;
}

// Poppler reports damaged files on stderr by default; the caller gets our error instead.
void quiet_poppler() {
  static std::once_flag once;
  std::call_once(once, [] { poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr); });
}

std::string utf8_of(const poppler::ustring& s) {
  auto bytes = s.to_utf8();
  return std::string(bytes.begin(), bytes.end());
}

bool blank(std::string_view s) { return trim_unicode(s).empty(); }

const char* OPEN_REASON = "文件不是 PDF 或已损坏";

Result<std::unique_ptr<poppler::document>> open_bytes(const std::string& bytes) {
  if (bytes.size() > static_cast<size_t>(INT32_MAX)) return fail("PDF 打开失败: 文件过大");
  std::unique_ptr<poppler::document> doc(
      poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
  if (!doc) return fail(std::string("PDF 打开失败: ") + OPEN_REASON);
  if (doc->is_locked()) return fail("PDF 打开失败: 文档已加密");
  return doc;
}

// The text of every page, through the document's own extraction, stopping once the limit is reached.
std::optional<std::string> whole_document_text(const std::filesystem::path& path) {
  std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(path.string()));
  if (!doc || doc->is_locked()) return std::nullopt;
  std::string out;
  const int pages = doc->pages();
  for (int i = 0; i < pages && char_count(out) < PDF_TEXT_LIMIT; ++i) {
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    if (!page) continue;
    if (i > 0) out += '\n';
    out += utf8_of(page->text());
  }
  if (blank(out)) return std::nullopt;
  return out;
}

// The glyphs of each page in drawing order, nothing between them.
std::string glyph_text(poppler::document& doc) {
  std::string out;
  size_t chars = 0;
  const int pages = doc.pages();
  for (int i = 0; i < pages && chars < PDF_TEXT_LIMIT; ++i) {
    std::unique_ptr<poppler::page> page(doc.create_page(i));
    if (!page) continue;
    for (const auto& box : page->text_list()) {
      std::string t = utf8_of(box.text());
      chars += char_count(t);
      out += t;
    }
  }
  return out;
}

// The resolution that renders the page at the render scale, lowered so that the
// picture stays within the pixel cap and 65535 pixels a side.
double render_dpi(const poppler::page& page) {
  const double base = 72.0 * PDF_RENDER_SCALE;
  auto rect = page.page_rect();
  double w = std::abs(rect.width()) * PDF_RENDER_SCALE;
  double h = std::abs(rect.height()) * PDF_RENDER_SCALE;
  if (!(w > 0) || !(h > 0) || !std::isfinite(w) || !std::isfinite(h)) return base;
  double factor = 1.0;
  double pixels = w * h;
  if (pixels > static_cast<double>(PDF_RENDER_MAX_PIXELS)) {
    factor = std::sqrt(static_cast<double>(PDF_RENDER_MAX_PIXELS) / pixels);
  }
  double side = std::max(w, h) * factor;
  if (side > 65535.0) factor *= 65535.0 / side;
  // Rounding up a fractional side could still pass the cap; keep a small margin.
  if (factor < 1.0) factor *= 0.999;
  return base * factor;
}

}  // namespace

Result<std::string> pdf_text(const std::filesystem::path& path) {
  std::lock_guard lk(poppler_mutex());
  quiet_poppler();
  std::string text;
  if (auto whole = whole_document_text(path)) {
    text = std::move(*whole);
  } else {
    auto bytes = read_file(path, PDF_MAX_BYTES);
    if (!bytes) {
      const auto& e = bytes.error();
      return fail(Error::with_cause("读取 PDF 失败", e.causes.empty() ? e.message : e.causes.back()));
    }
    auto doc = open_bytes(*bytes);
    if (!doc) return fail(doc.error());
    text = glyph_text(**doc);
  }
  text = cut_chars(text, PDF_TEXT_LIMIT);
  if (blank(text)) return fail("PDF 中未提取到文本（可能是扫描件）");
  return text;
}

Result<std::vector<std::string>> pdf_pages_to_png(const std::filesystem::path& path, unsigned max_pages) {
  auto bytes = read_file(path, PDF_MAX_BYTES);
  if (!bytes) return fail(bytes.error());
  std::lock_guard lk(poppler_mutex());
  quiet_poppler();
  auto doc = open_bytes(*bytes);
  if (!doc) return fail(doc.error());

  poppler::page_renderer renderer;
  renderer.set_paper_color(0xffffffff);
  renderer.set_render_hint(poppler::page_renderer::antialiasing, true);
  renderer.set_render_hint(poppler::page_renderer::text_antialiasing, true);
  renderer.set_image_format(poppler::image::format_argb32);

  std::vector<std::string> out;
  const int pages = (*doc)->pages();
  for (int i = 0; i < pages && out.size() < max_pages; ++i) {
    std::unique_ptr<poppler::page> page((*doc)->create_page(i));
    if (!page) return fail("渲染缓冲尺寸不匹配");
    double dpi = render_dpi(*page);
    poppler::image img = renderer.render_page(page.get(), dpi, dpi);
    const int w = img.width();
    const int h = img.height();
    const int stride = img.bytes_per_row();
    if (!img.is_valid() || w <= 0 || h <= 0 || w > 65535 || h > 65535 || stride < w * 4 || !img.const_data()) {
      return fail("渲染缓冲尺寸不匹配");
    }
    // ARGB32 is one native 32-bit word per pixel: 0xAARRGGBB.
    RgbaImage rgba{static_cast<uint32_t>(w), static_cast<uint32_t>(h), {}};
    rgba.pixels.resize(static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
    const char* src = img.const_data();
    for (int y = 0; y < h; ++y) {
      const char* row = src + static_cast<size_t>(y) * static_cast<size_t>(stride);
      uint8_t* dst = rgba.pixels.data() + static_cast<size_t>(y) * static_cast<size_t>(w) * 4;
      for (int x = 0; x < w; ++x) {
        uint32_t px;
        std::memcpy(&px, row + static_cast<size_t>(x) * 4, 4);
        dst[x * 4 + 0] = static_cast<uint8_t>(px >> 16);
        dst[x * 4 + 1] = static_cast<uint8_t>(px >> 8);
        dst[x * 4 + 2] = static_cast<uint8_t>(px);
        dst[x * 4 + 3] = static_cast<uint8_t>(px >> 24);
      }
    }
    auto png = encode_png(rgba);
    if (!png) return fail(png.error());
    out.push_back(std::move(*png));
  }
  if (out.empty()) return fail("PDF 没有可渲染的页面");
  return out;
}

}  // namespace vorrel
