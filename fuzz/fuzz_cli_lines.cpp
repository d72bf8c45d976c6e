// A command-line peer's standard output: the first byte picks the reader (Claude
// Code's stream-json or OpenCode's JSON lines) and the size of the reads the pipe
// gives, the rest is the output. Lines reach each reader as the programs' readers
// hand them over: valid UTF-8 only, and for OpenCode only those that begin with "{".
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "ai/cli/opencode_lines.h"
#include "ai/cli/pipes.h"
#include "ai/cli/stream_json.h"
#include "base/channel.h"
#include "base/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool opencode = data[0] & 1;
  const size_t piece = 1 + (data[0] >> 1);
  std::string_view out(reinterpret_cast<const char*>(data) + 1, size - 1);
  size_t at = 0;
  auto read = [&](char* buf, size_t n) -> vorrel::Result<size_t> {
    const size_t k = std::min({n, piece, out.size() - at});
    std::memcpy(buf, out.data() + at, k);
    at += k;
    return k;
  };
  auto [tx, rx] = vorrel::make_channel<vorrel::SessionEvent>();
  vorrel::CliRunState state;
  vorrel::read_lines(read, [&](std::string_view line) {
    if (!vorrel::is_valid_utf8(line)) return true;
    if (!opencode) {
      (void)vorrel::parse_stream_line(line);
    } else if (!line.empty() && line.front() == '{') {
      vorrel::read_opencode_line(line, state, tx);
      (void)rx.drain();
    }
    return true;
  });
  return 0;
}
