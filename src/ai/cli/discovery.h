#pragma once
// Finding Claude Code and OpenCode on this machine, and turning the user's path
// setting into the command that starts them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorrel {

enum class CliKind : uint8_t { Claude = 0, OpenCode = 1 };

// The program's name: "claude" or "opencode".
const char* cli_name(CliKind kind);
// The label a message shows for the program: "Claude Code" or "OpenCode".
const char* cli_label(CliKind kind);

// The command for the program (already through `quote_if_needed`), none when it is
// found neither on the search path nor in its usual install locations.
std::optional<std::string> find_cli(CliKind kind);

struct DetectedClis {
  std::optional<std::string> claude;
  std::optional<std::string> opencode;
  const std::optional<std::string>& get(CliKind kind) const { return kind == CliKind::Claude ? claude : opencode; }
};

// Looks both programs up on its first call and keeps the answers for the life of
// the process; later callers (on any thread) get the kept answers.
const DetectedClis& detect_clis_once();

// The configured path (trimmed, made absolute when relative; used when it names an
// existing file or folder), else the detected command, else none. Any thread.
std::optional<std::string> resolve_cli_command(CliKind kind, std::string_view configured);

// The text in double quotes when it holds a space and does not begin with a quote.
std::string quote_if_needed(std::string_view text);
// The lines, each trimmed of white space, empty ones dropped.
std::vector<std::string> non_empty_trimmed_lines(std::string_view text);
// The program path a command text stands for: one enclosing pair of double quotes
// removed (the command is started directly, not read by a shell).
std::string command_program(std::string_view command);

// Usual install locations beside the search path, in the order they are tried.
std::vector<std::string> cli_fallback_locations(CliKind kind);

}  // namespace vorrel
