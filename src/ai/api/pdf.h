#pragma once
// A PDF's text, or pictures of its first pages, as model input. Any thread; the
// PDF library is used by one thread at a time.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"

namespace vorrel {

inline constexpr size_t PDF_TEXT_LIMIT = 30000;
inline constexpr unsigned TASK_PDF_PAGES = 4;
inline constexpr double PDF_RENDER_SCALE = 2.0;
// Most bytes of a PDF file read into memory.
inline constexpr uint64_t PDF_MAX_BYTES = uint64_t{256} << 20;
// A page whose render at PDF_RENDER_SCALE would exceed this many pixels is rendered
// smaller, so that it fits.
inline constexpr uint64_t PDF_RENDER_MAX_PIXELS = 16'000'000;

// The document's text (at most PDF_TEXT_LIMIT characters, never blank).
Result<std::string> pdf_text(const std::filesystem::path& path);

// One PNG per page of the first `max_pages` pages, at least one.
Result<std::vector<std::string>> pdf_pages_to_png(const std::filesystem::path& path, unsigned max_pages);

}  // namespace vorrel
