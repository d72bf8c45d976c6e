// The PDF module: pdf_library.h's classes on poppler.
#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-image.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>

#include <cmath>
#include <cstring>

#include "ai/api/pdf_library.h"

namespace vorrel {

namespace {

std::string utf8_of(const poppler::ustring& s) {
  auto bytes = s.to_utf8();
  return std::string(bytes.begin(), bytes.end());
}

// Poppler ends the lines of a page's text as its system does (CR LF on Windows): the
// text is given with LF alone on every system.
std::string with_lf_line_ends(std::string text) {
  // Compacts in place: `out` never passes `i`, so no unread character is overwritten. "a\r\nb"
  // shrinks from 4 characters to 3; a CR without an LF after it stays.
  size_t out = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    text[out++] = text[i];
  }
  text.resize(out);
  return text;
}

// Owns the poppler page it is given, which must not be null: the methods use it unchecked.
class PopplerPage : public PdfPage {
 public:
  explicit PopplerPage(poppler::page* p) : page_(p) {}
  std::string text() override { return with_lf_line_ends(utf8_of(page_->text())); }
  std::vector<std::string> glyph_texts() override {
    std::vector<std::string> out;
    for (const auto& box : page_->text_list()) out.push_back(utf8_of(box.text()));
    return out;
  }
  double width_pt() override { return size(page_->page_rect().width()); }
  double height_pt() override { return size(page_->page_rect().height()); }

  bool render(double dpi, PdfBitmap& out) override {
    poppler::page_renderer renderer;
    renderer.set_paper_color(0xffffffff);
    renderer.set_render_hint(poppler::page_renderer::antialiasing, true);
    renderer.set_render_hint(poppler::page_renderer::text_antialiasing, true);
    // The copy loop below relies on this format's 4 bytes per pixel.
    renderer.set_image_format(poppler::image::format_argb32);
    poppler::image img = renderer.render_page(page_.get(), dpi, dpi);
    const int w = img.width();
    const int h = img.height();
    const int stride = img.bytes_per_row();
    // A stride shorter than w * 4 would make the loop read past a row. The 65535 bound is tested
    // first, which keeps w * 4 well within an int (at most 262140).
    if (!img.is_valid() || w <= 0 || h <= 0 || w > 65535 || h > 65535 || stride < w * 4 || !img.const_data()) {
      return false;
    }
    // ARGB32 is one native 32-bit word per pixel: 0xAARRGGBB.
    out.width = static_cast<uint32_t>(w);
    out.height = static_cast<uint32_t>(h);
    // Widened before multiplying, because the largest accepted picture needs about 17 billion
    // bytes, far beyond an int.
    out.rgba.resize(static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
    const char* src = img.const_data();
    for (int y = 0; y < h; ++y) {
      // Source rows are `stride` bytes apart and may end in padding; the target rows are packed at
      // w * 4.
      const char* row = src + static_cast<size_t>(y) * static_cast<size_t>(stride);
      uint8_t* dst = out.rgba.data() + static_cast<size_t>(y) * static_cast<size_t>(w) * 4;
      for (int x = 0; x < w; ++x) {
        uint32_t px;
        // memcpy reads the word without assuming that the char buffer is aligned for it.
        std::memcpy(&px, row + static_cast<size_t>(x) * 4, 4);
        // The shifts work on the word's value, so the machine's byte order does not matter:
        // 0xFF336699 becomes the bytes 33 66 99 FF.
        dst[x * 4 + 0] = static_cast<uint8_t>(px >> 16);
        dst[x * 4 + 1] = static_cast<uint8_t>(px >> 8);
        dst[x * 4 + 2] = static_cast<uint8_t>(px);
        dst[x * 4 + 3] = static_cast<uint8_t>(px >> 24);
      }
    }
    return true;
  }

 private:
  // Drops the sign of a rectangle with swapped edges and turns NaN or infinity into 0, the value
  // render_dpi treats as an unknown size.
  static double size(double v) {
    v = std::abs(v);
    return std::isfinite(v) ? v : 0;
  }
  std::unique_ptr<poppler::page> page_;
};

// Owns the poppler document. The loops in pdf.cpp drop each page before the document it came from.
class PopplerDocument : public PdfDocument {
 public:
  explicit PopplerDocument(poppler::document* d) : doc_(d) {}
  bool locked() override { return doc_->is_locked(); }
  int pages() override { return doc_->pages(); }
  std::unique_ptr<PdfPage> page(int index) override {
    poppler::page* p = doc_->create_page(index);
    if (!p) return nullptr;
    return std::make_unique<PopplerPage>(p);
  }

 private:
  std::unique_ptr<poppler::document> doc_;
};

// Takes ownership of `d`; null means that it could not be opened. A document that needs a password
// is wrapped as well, so callers ask locked() before they read pages.
std::unique_ptr<PdfDocument> wrap(poppler::document* d) {
  if (!d) return nullptr;
  return std::make_unique<PopplerDocument>(d);
}

class Poppler : public PdfLibrary {
 public:
  // Poppler reports damaged files on stderr by default; the caller gets our error instead.
  Poppler() {
    // This handler is global to poppler, not tied to one document, so setting it once in the
    // constructor is enough.
    poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr);
  }
  std::unique_ptr<PdfDocument> load_file(const std::string& path) override {
    return wrap(poppler::document::load_from_file(path));
  }
  std::unique_ptr<PdfDocument> load_bytes(const std::string& bytes) override {
    // Poppler reads from the caller's buffer without copying it. The cast to int relies on
    // open_bytes having refused larger input.
    return wrap(poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
  }
};

}  // namespace

}  // namespace vorrel

// C linkage keeps the plain name that PDF_MODULE_ENTRY looks up, and default visibility exports it
// even if the module hides its other symbols. The library is built by the first call and stays
// owned by the module, so callers must not delete the pointer.
extern "C" __attribute__((visibility("default"))) vorrel::PdfLibrary* vorrel_pdf_library() {
  static vorrel::Poppler library;
  return &library;
}
