/*
 * Extracts a PDF's text, or renders its first pages to PNG, through a library module loaded on
 * first use. Both entry points take one process-wide mutex before they touch the library and keep
 * it until their documents are destroyed. Text is first read by path with the library's page
 * layout; if that gives nothing, the file is read into memory and its glyph runs are joined
 * instead. Pictures are made from the bytes in memory, each page at a resolution bounded by the
 * size limits.
 */
#include "ai/api/pdf.h"

#include <cmath>
#include <memory>
#include <mutex>
#include <optional>

#include "ai/api/pdf_library.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/text.h"
#include "clip/image.h"
#include "platform/library.h"

namespace vorrel {

namespace {

std::mutex& pdf_mutex() {
  static std::mutex mu;
  return mu;
}

// The PDF module, loaded by the first call (under the mutex), or why it is missing
// (logged once; every PDF read fails with it).
Result<PdfLibrary*> pdf_library() {
  // The static initialiser runs once and keeps its result, failure included: a module that could
  // not be loaded is not tried again while the program runs.
  static const Result<PdfLibrary*> loaded = []() -> Result<PdfLibrary*> {
    auto fail_with = [](const Error& e) -> Result<PdfLibrary*> {
      Error out = Error::wrap("PDF 功能不可用", e);
      log_error(out.full_text());
      return fail(out);
    };
    auto module = platform::load_program_module(PDF_MODULE);
    if (!module) return fail_with(module.error());
    auto entry = module->symbol(PDF_MODULE_ENTRY);
    if (!entry) return fail_with(entry.error());
    // The cast must match the signature of vorrel_pdf_library in the module; the compiler cannot
    // check it.
    auto* library = reinterpret_cast<PdfLibrary* (*)()>(*entry)();
    if (!library) return fail_with(Error("模块没有给出 PDF 库"));
    return library;
  }();
  return loaded;
}

bool blank(std::string_view s) { return trim_unicode(s).empty(); }

const char* OPEN_REASON = "文件不是 PDF 或已损坏";

Result<std::unique_ptr<PdfDocument>> open_bytes(PdfLibrary& pdf, const std::string& bytes) {
  // The module passes the size on as an int. PDF_MAX_BYTES (256 MiB) already keeps the callers
  // here below this bound.
  if (bytes.size() > static_cast<size_t>(INT32_MAX)) return fail("PDF 打开失败: 文件过大");
  std::unique_ptr<PdfDocument> doc = pdf.load_bytes(bytes);
  if (!doc) return fail(std::string("PDF 打开失败: ") + OPEN_REASON);
  if (doc->locked()) return fail("PDF 打开失败: 文档已加密");
  return doc;
}

// The text of every page, through the document's own extraction, stopping once the limit is reached.
std::optional<std::string> whole_document_text(PdfLibrary& pdf, const std::filesystem::path& path) {
  std::unique_ptr<PdfDocument> doc = pdf.load_file(path.string());
  // No reason is given here: pdf_text then opens the bytes, and open_bytes names the cause.
  if (!doc || doc->locked()) return std::nullopt;
  std::string out;
  const int pages = doc->pages();
  // The limit is checked between pages, so a document at 29999 characters still gets its next page
  // whole; pdf_text cuts the surplus.
  for (int i = 0; i < pages && char_count(out) < PDF_TEXT_LIMIT; ++i) {
    std::unique_ptr<PdfPage> page = doc->page(i);
    if (!page) continue;
    if (i > 0) out += '\n';
    out += page->text();
  }
  if (blank(out)) return std::nullopt;
  return out;
}

// The glyphs of each page in drawing order, nothing between them.
std::string glyph_text(PdfDocument& doc) {
  std::string out;
  size_t chars = 0;
  const int pages = doc.pages();
  for (int i = 0; i < pages && chars < PDF_TEXT_LIMIT; ++i) {
    std::unique_ptr<PdfPage> page = doc.page(i);
    if (!page) continue;
    for (std::string& t : page->glyph_texts()) {
      chars += char_count(t);
      out += t;
    }
  }
  return out;
}

// The resolution that renders the page at the render scale, lowered so that the
// picture stays within the pixel cap and 65535 pixels a side.
double render_dpi(PdfPage& page) {
  const double base = 72.0 * PDF_RENDER_SCALE;
  double w = page.width_pt() * PDF_RENDER_SCALE;
  double h = page.height_pt() * PDF_RENDER_SCALE;
  // The negated comparisons also catch NaN; a size of 0 means unknown, and the base resolution is
  // used.
  if (!(w > 0) || !(h > 0) || !std::isfinite(w) || !std::isfinite(h)) return base;
  double factor = 1.0;
  double pixels = w * h;
  if (pixels > static_cast<double>(PDF_RENDER_MAX_PIXELS)) {
    factor = std::sqrt(static_cast<double>(PDF_RENDER_MAX_PIXELS) / pixels);
  }
  double side = std::max(w, h) * factor;
  // Long strips can meet the pixel cap and still be too long: 100 x 50000 points is 200 x 100000
  // pixels, and the first factor of 0.894 leaves a side of about 89443.
  if (side > 65535.0) factor *= 65535.0 / side;
  // Rounding up a fractional side could still pass the cap; keep a small margin.
  if (factor < 1.0) factor *= 0.999;
  return base * factor;
}

}  // namespace

Result<std::string> pdf_text(const std::filesystem::path& path) {
  std::lock_guard lk(pdf_mutex());
  auto pdf = pdf_library();
  if (!pdf) return fail(pdf.error());
  std::string text;
  if (auto whole = whole_document_text(**pdf, path)) {
    text = std::move(*whole);
  } else {
    auto bytes = read_file(path, PDF_MAX_BYTES);
    if (!bytes) {
      const auto& e = bytes.error();
      // Only the last listed cause is kept, since the new message already says that reading the
      // PDF failed.
      return fail(Error::with_cause("读取 PDF 失败", e.causes.empty() ? e.message : e.causes.back()));
    }
    auto doc = open_bytes(**pdf, *bytes);
    if (!doc) return fail(doc.error());
    text = glyph_text(**doc);
  }
  // Cutting comes before the blank check, so text whose first 30000 characters are all white space
  // is refused too.
  text = cut_chars(text, PDF_TEXT_LIMIT);
  if (blank(text)) return fail("PDF 中未提取到文本（可能是扫描件）");
  return text;
}

Result<std::vector<std::string>> pdf_pages_to_png(const std::filesystem::path& path, unsigned max_pages) {
  // Read before the lock is taken, so a slow disk does not hold up other PDF work. `bytes` is also
  // declared before `doc` and so outlives it, as load_bytes requires.
  auto bytes = read_file(path, PDF_MAX_BYTES);
  if (!bytes) return fail(bytes.error());
  std::lock_guard lk(pdf_mutex());
  auto pdf = pdf_library();
  if (!pdf) return fail(pdf.error());
  auto doc = open_bytes(**pdf, *bytes);
  if (!doc) return fail(doc.error());

  std::vector<std::string> out;
  const int pages = (*doc)->pages();
  // Each turn adds one picture or fails the whole call, so a page is never silently left out.
  for (int i = 0; i < pages && out.size() < max_pages; ++i) {
    std::unique_ptr<PdfPage> page = (*doc)->page(i);
    if (!page) return fail("渲染缓冲尺寸不匹配");
    const double dpi = render_dpi(*page);
    PdfBitmap bitmap;
    if (!page->render(dpi, bitmap)) return fail("渲染缓冲尺寸不匹配");
    RgbaImage rgba{bitmap.width, bitmap.height, std::move(bitmap.rgba)};
    auto png = encode_png(rgba);
    if (!png) return fail(png.error());
    out.push_back(std::move(*png));
  }
  // Happens when the document reports no pages or max_pages is 0.
  if (out.empty()) return fail("PDF 没有可渲染的页面");
  return out;
}

}  // namespace vorrel
