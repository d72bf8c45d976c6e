#pragma once
// Small, valid PDF files written by hand for tests: each page a MediaBox and
// optionally one line of text in Helvetica (ASCII only).
#include <string>
#include <vector>

namespace vorrel::test {

struct PdfPage {
  // Lines split at "\n", 6 pt type from the top left. Empty: a page with only a red
  // square at (50, 50)-(250, 250), no text layer (like a scan).
  std::string text;
  double width = 595;
  double height = 842;
};

// The bytes of a PDF with these pages (none: a document without pages).
std::string make_pdf(const std::vector<PdfPage>& pages);

// Width and height from a PNG's header; {0, 0} when the bytes are no PNG.
std::pair<unsigned, unsigned> png_size(const std::string& png);

}  // namespace vorrel::test
