#pragma once
// OpenCode's "--format json" output: one JSON object per line with the session id,
// pieces of the answer, tool calls and errors.
#include <optional>
#include <string>
#include <string_view>

#include "ai/session/events.h"
#include "base/channel.h"

namespace vorrel {

// What a run has read so far.
struct CliRunState {
  std::optional<std::string> session_id;  // the latest one seen
  std::string collected;                  // the text pieces, joined with nothing between
  std::optional<std::string> error;       // the latest error message seen
};

// The name the rest of the program uses for an OpenCode tool ("edit" → "Edit", …).
std::string map_opencode_tool(const std::optional<std::string>& tool);

// Reads one output line that begins with "{"; a line that does not parse changes
// nothing. Invalid UTF-8 in the line reads as U+FFFD. Text and tool calls go to `progress` when it is not empty.
void read_opencode_line(std::string_view line, CliRunState& state, const Sender<SessionEvent>& progress);

}  // namespace vorrel
