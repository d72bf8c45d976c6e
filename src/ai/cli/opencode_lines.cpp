/*
 * Turns one JSON line of OpenCode output into changes of the run's state and progress events.
 * read_opencode_line picks fields by path, so a missing or oddly typed field reads as absent. The
 * session id, error and text gather in CliRunState across calls, while tool calls go only to the
 * progress channel.
 */
#include "ai/cli/opencode_lines.h"

#include <nlohmann/json.hpp>

#include "base/text.h"

namespace vorrel {

namespace {

using nlohmann::json;

// The value at the path when it is a string.
std::optional<std::string> string_at(const json& root, std::initializer_list<const char*> path) {
  const json* v = &root;
  for (const char* key : path) {
    // Checked at each step, since a path may run into a string or list before its end.
    if (!v->is_object()) return std::nullopt;
    auto it = v->find(key);
    if (it == v->end()) return std::nullopt;
    v = &*it;
  }
  if (!v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// The pointer leads into root, so it is valid only while root lives unchanged.
const json* object_at(const json& root, std::initializer_list<const char*> path) {
  const json* v = &root;
  for (const char* key : path) {
    if (!v->is_object()) return nullptr;
    auto it = v->find(key);
    if (it == v->end()) return nullptr;
    v = &*it;
  }
  return v->is_object() ? v : nullptr;
}

}  // namespace

std::string map_opencode_tool(const std::optional<std::string>& tool) {
  if (!tool) return "工具";
  if (*tool == "edit") return "Edit";
  if (*tool == "write") return "Write";
  if (*tool == "multiedit") return "MultiEdit";
  if (*tool == "notebookedit") return "NotebookEdit";
  return *tool;
}

void read_opencode_line(std::string_view line, CliRunState& state, const Sender<SessionEvent>& progress) {
  std::string fixed;
  if (!is_valid_utf8(line)) line = fixed = utf8_lossy(line);
  // With exceptions turned off, broken JSON comes back as a discarded value and the line is
  // skipped.
  json root = json::parse(line.begin(), line.end(), nullptr, false);
  if (root.is_discarded()) return;
  // Read before the type check, so a line of an unknown type still supplies the id; a later id
  // replaces an earlier one.
  if (auto id = string_at(root, {"sessionID"})) state.session_id = std::move(id);
  auto type = string_at(root, {"type"});
  if (!type) return;
  if (*type == "error") {
    auto message = string_at(root, {"error", "data", "message"});
    if (!message) message = string_at(root, {"error", "name"});
    // Set even when the line carries no message, because spawn_cli_and_read fails the run on any
    // value here.
    state.error = message.value_or("未知错误");
  } else if (*type == "text") {
    if (auto piece = string_at(root, {"part", "text"})) {
      // Appended before the move below empties the piece, and kept even without a progress
      // channel.
      state.collected += *piece;
      if (progress) progress.send(session_event::Text{std::move(*piece)});
    }
  } else if (*type == "tool_use") {
    if (!progress) return;
    const json* input = object_at(root, {"part", "state", "input"});
    progress.send(session_event::ToolUse{string_at(root, {"part", "callID"}).value_or(""),
                                         map_opencode_tool(string_at(root, {"part", "tool"})),
                                         input ? summarize_tool_input(*input) : std::nullopt});
  }
}

}  // namespace vorrel
