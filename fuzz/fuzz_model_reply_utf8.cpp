// What a model server or a command-line peer sends, on its way into a conversation
// file: the reply or error text of a chat reply (both protocols), the events of a
// Claude Code stream-json line and the pieces of an OpenCode line. Every text that
// comes out must be valid UTF-8, and a conversation file written from those texts
// must read back with each text as it was written. The first byte picks the reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "ai/api/client.h"
#include "ai/cli/opencode_lines.h"
#include "ai/cli/stream_json.h"
#include "base/json.h"
#include "base/text.h"

namespace {

using namespace vorrel;

void texts_of(const SessionEvent& e, std::vector<std::string>& out) {
  std::visit(
      [&](const auto& ev) {
        using T = std::decay_t<decltype(ev)>;
        if constexpr (std::is_same_v<T, session_event::Text> || std::is_same_v<T, session_event::Thinking> ||
                      std::is_same_v<T, session_event::Status>) {
          out.push_back(ev.text);
        } else if constexpr (std::is_same_v<T, session_event::ToolResult>) {
          out.push_back(ev.text);
        } else if constexpr (std::is_same_v<T, session_event::ToolUse>) {
          out.push_back(ev.name);
          if (ev.brief) out.push_back(*ev.brief);
        } else if constexpr (std::is_same_v<T, session_event::Final>) {
          if (ev.result) {
            out.push_back(ev.result->text);
          } else {
            out.push_back(ev.result.error().full_text());
          }
        }
      },
      e);
}

// The texts as the conversation file holds them: an array of strings, written and
// read back.
void check_round_trip(const std::vector<std::string>& texts) {
  std::string file = "[";
  for (size_t i = 0; i < texts.size(); ++i) {
    if (!is_valid_utf8(texts[i])) std::abort();
    if (i > 0) file += ',';
    json_append_escaped(file, texts[i]);
  }
  file += ']';
  auto back = json_parse(file);
  if (!back || back->items.size() != texts.size()) std::abort();
  for (size_t i = 0; i < texts.size(); ++i)
    if (back->items[i].s != texts[i]) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::vector<std::string> texts;
  switch (data[0] % 4) {
    case 0:
    case 1: {
      auto protocol = data[0] % 4 ? ApiProtocol::Anthropic : ApiProtocol::Openai;
      auto reply = reply_text_from_body(protocol, body);
      texts.push_back(reply ? *reply : reply.error().full_text());
      break;
    }
    case 2:
      for (const auto& line : split_lines(body))
        for (const auto& e : parse_stream_line(line)) texts_of(e, texts);
      break;
    default: {
      CliRunState state;
      for (const auto& line : split_lines(body)) read_opencode_line(line, state, {});
      texts.push_back(state.collected);
      if (state.error) texts.push_back(*state.error);
      break;
    }
  }
  check_round_trip(texts);
  // Whatever a reader let through unchecked is made valid by the writer itself.
  std::string written;
  json_append_escaped(written, body);
  auto read = json_parse(written);
  if (!read || !is_valid_utf8(read->s)) std::abort();
  return 0;
}
