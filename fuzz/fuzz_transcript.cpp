// A conversation's transcript file as it is read back. A text the reader takes is
// written again and read to the same lines.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/state/transcript.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto lines = vorrel::parse_transcript_json(text);
  if (!lines) return 0;
  for (const auto& line : *lines) (void)vorrel::chat_line_to_persisted(vorrel::persisted_to_chat_line(line));
  std::string again;
  vorrel::write_transcript_json(*lines, again);
  auto reread = vorrel::parse_transcript_json(again);
  if (!reread || *reread != *lines) __builtin_trap();
  return 0;
}
