/*
 * Turns a child's pipe, read in 8 KiB chunks through a callback, into either separate lines or one
 * bounded string, so memory stays limited however much the child writes. Both loops treat a read
 * failure like the end of the stream and keep what came before.
 */
#include "ai/cli/pipes.h"

#include <algorithm>

#include "base/text.h"

namespace vorrel {

namespace {
constexpr size_t READ_CHUNK = 8192;
}  // namespace

void read_lines(const std::function<Result<size_t>(char*, size_t)>& read,
                const std::function<bool(std::string_view)>& on_line) {
  std::string line;
  bool skipping = false;  // inside a line already over the bound
  char buf[READ_CHUNK];
  auto finish = [&](std::string_view l) {
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    return on_line(l);
  };
  while (true) {
    auto n = read(buf, sizeof buf);
    if (!n || *n == 0) break;
    std::string_view chunk(buf, *n);
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      std::string_view piece = chunk.substr(0, nl);
      if (!skipping) {
        // The test comes before the append, so a line arriving in many chunks never grows past the
        // bound; its buffer is freed and the rest dropped up to the next newline.
        if (line.size() + piece.size() > CLI_LINE_MAX_BYTES) {
          skipping = true;
          line.clear();
          line.shrink_to_fit();
        } else {
          line.append(piece);
        }
      }
      if (nl == std::string_view::npos) break;
      chunk.remove_prefix(nl + 1);
      // A skipped line reaches no callback and cannot stop the reading.
      bool go_on = skipping || finish(line);
      skipping = false;
      line.clear();
      if (!go_on) return;
    }
  }
  if (!skipping && !line.empty()) finish(line);
}

std::string read_text_bounded(const std::function<Result<size_t>(char*, size_t)>& read, size_t keep) {
  std::string text;
  bool cut = false;
  char buf[READ_CHUNK];
  while (true) {
    auto n = read(buf, sizeof buf);
    if (!n || *n == 0) break;
    size_t room = keep - text.size();
    if (*n > room) cut = true;
    text.append(buf, std::min(*n, room));
  }
  if (cut) {
    // Drop a last character that the bound split in two.
    size_t lead = text.size();
    while (lead > 0 && text.size() - lead < 4 && (static_cast<unsigned char>(text[lead - 1]) & 0xC0) == 0x80) --lead;
    if (lead > 0) {
      auto b = static_cast<unsigned char>(text[lead - 1]);
      // For a three-byte character cut after two, E4 B8, the loop steps over B8, E4 wants 3 and
      // only 2 are there, so both go.
      size_t want = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
      if (text.size() - (lead - 1) < want) text.resize(lead - 1);
    }
  }
  make_valid_utf8(text);
  return text;
}

}  // namespace vorrel
