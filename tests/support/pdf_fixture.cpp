/*
 * Builds a PDF in memory from page descriptions and reads the dimensions out of a PNG header.
 * make_pdf first collects the object bodies, whose position in the vector fixes their object
 * number, then writes them out while noting byte offsets for the cross-reference table. Adding or
 * reordering objects therefore means changing the hard-coded references too.
 */
#include "support/pdf_fixture.h"

#include <cstdio>
#include <utility>

namespace vorrel::test {

namespace {
std::string escape_pdf_string(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '(' || c == ')' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}
}  // namespace

std::string make_pdf(const std::vector<PdfPage>& pages) {
  // Objects: 1 catalog, 2 pages, 3 font, then per page: page object, content stream.
  std::vector<std::string> objects;
  std::string kids;
  // Page i is object 4 + 2i and its content stream 5 + 2i: the second page is 6, drawn by 7.
  for (size_t i = 0; i < pages.size(); ++i) kids += std::to_string(4 + 2 * i) + " 0 R ";
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>");
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (size_t i = 0; i < pages.size(); ++i) {
    const auto& p = pages[i];
    char box[96];
    std::snprintf(box, sizeof box, "[0 0 %g %g]", p.width, p.height);
    objects.push_back(std::string("<< /Type /Page /Parent 2 0 R /MediaBox ") + box +
                      " /Resources << /Font << /F1 3 0 R >> >> /Contents " + std::to_string(5 + 2 * i) + " 0 R >>");
    std::string content;
    if (p.text.empty()) {
      content = "1 0 0 rg 50 50 200 200 re f";
    } else {
      // The first baseline lies 30 pt below the top edge, so height 842 gives y = 812.
      content = "BT /F1 6 Tf 8 TL 20 " + std::to_string(static_cast<int>(p.height) - 30) + " Td";
      size_t start = 0;
      // With <=, "a\n" still yields its empty second line, while "a" ends after one pass because
      // start becomes 2.
      while (start <= p.text.size()) {
        size_t nl = p.text.find('\n', start);
        if (nl == std::string::npos) nl = p.text.size();
        content += " (" + escape_pdf_string(p.text.substr(start, nl - start)) + ") Tj T*";
        start = nl + 1;
      }
      content += " ET";
    }
    objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
  }
  std::string out = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t off : offsets) {
    char line[32];
    // Each entry must be exactly 20 bytes, line end included, since readers find entries by
    // multiplication.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

std::pair<unsigned, unsigned> png_size(const std::string& png) {
  // 24 bytes cover the signature and both sizes, the last read being byte 23.
  if (png.size() < 24 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return {0, 0};
  auto be32 = [&](size_t at) {
    return (static_cast<unsigned>(static_cast<unsigned char>(png[at])) << 24) |
           (static_cast<unsigned>(static_cast<unsigned char>(png[at + 1])) << 16) |
           (static_cast<unsigned>(static_cast<unsigned char>(png[at + 2])) << 8) |
           static_cast<unsigned>(static_cast<unsigned char>(png[at + 3]));
  };
  return {be32(16), be32(20)};
}

}  // namespace vorrel::test
