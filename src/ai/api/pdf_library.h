#pragma once
// What the PDF code needs of the PDF library. The library (poppler, with its image
// codecs) lives in a module of its own, PDF_MODULE, loaded by the first PDF that is
// read: it is not mapped at every start of the program. The module and the program
// are built together, so these classes are shared as they are.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vorrel {

// The module's name; the system's file suffix is added by load_program_module.
inline constexpr const char* PDF_MODULE = "vorrel-pdf";
// The module's one entry: `PdfLibrary* vorrel_pdf_library()`, never freed.
inline constexpr const char* PDF_MODULE_ENTRY = "vorrel_pdf_library";

// A rendered page, RGBA, rows without padding.
struct PdfBitmap {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgba;
};

class PdfPage {
 public:
  virtual ~PdfPage() = default;
  // The page's text through the library's own layout, UTF-8.
  virtual std::string text() = 0;
  // The page's glyph runs in drawing order, UTF-8.
  virtual std::vector<std::string> glyph_texts() = 0;
  // The page's size in points (positive, or 0 when unknown).
  virtual double width_pt() = 0;
  virtual double height_pt() = 0;
  // Renders on white, antialiased, at `dpi`; false when the library gives no usable
  // picture or one of more than 65535 pixels a side.
  virtual bool render(double dpi, PdfBitmap& out) = 0;
};

class PdfDocument {
 public:
  virtual ~PdfDocument() = default;
  virtual bool locked() = 0;
  virtual int pages() = 0;
  // Null when the page cannot be read.
  virtual std::unique_ptr<PdfPage> page(int index) = 0;
};

// Used by one thread at a time.
class PdfLibrary {
 public:
  virtual ~PdfLibrary() = default;
  // Null when the file is not a PDF the library can open.
  virtual std::unique_ptr<PdfDocument> load_file(const std::string& path) = 0;
  // The same from bytes in memory, which must outlive the document.
  virtual std::unique_ptr<PdfDocument> load_bytes(const std::string& bytes) = 0;
};

}  // namespace vorrel
