#pragma once
// Reading a child's output pipes with bounds: lines of at most CLI_LINE_MAX_BYTES,
// and at most a given number of bytes kept of a stream read whole.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vorrel {

// Longest output line that is handled; a longer one is passed over whole.
inline constexpr size_t CLI_LINE_MAX_BYTES = 16u << 20;
// What is kept of a child's standard error (the rest is read and dropped).
inline constexpr size_t CLI_STDERR_KEEP_BYTES = 64u << 10;

// Splits a byte stream into lines (at "\n", a "\r" before it removed). `read` fills
// a buffer and gives the byte count, 0 at the end. Each line is handed to `on_line`,
// which returns false to stop reading. An over-long line is skipped. The last line
// need not end in "\n".
void read_lines(const std::function<Result<size_t>(char*, size_t)>& read,
                const std::function<bool(std::string_view)>& on_line);

// Reads the stream to its end, keeping its first `keep` bytes (cut on a character
// boundary); invalid sequences become U+FFFD.
std::string read_text_bounded(const std::function<Result<size_t>(char*, size_t)>& read, size_t keep);

}  // namespace vorrel
