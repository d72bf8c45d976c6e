/*
 * Finds the command that starts Claude Code or OpenCode. resolve_cli_command prefers the
 * configured path and otherwise takes the answer of detect_clis_once, which runs find_cli once per
 * program and keeps the result. Commands leave here quoted when they hold a space, and
 * command_program undoes that before a start.
 */
#include "ai/cli/discovery.h"

#include <filesystem>
#include <mutex>
#include <system_error>

#include "base/fs.h"
#include "base/text.h"
#include "platform/paths.h"

namespace vorrel {

namespace {

// Whether the path's metadata can be read.
bool path_exists(const std::string& p) {
  // With the error code form a failed lookup, such as a denied folder, counts as absent instead of
  // throwing.
  std::error_code ec;
  auto st = std::filesystem::status(p, ec);
  return !ec && std::filesystem::exists(st);
}

}  // namespace

const char* cli_name(CliKind kind) { return kind == CliKind::Claude ? "claude" : "opencode"; }

const char* cli_label(CliKind kind) { return kind == CliKind::Claude ? "Claude Code" : "OpenCode"; }

std::vector<std::string> cli_fallback_locations(CliKind kind) {
  std::vector<std::string> out;
  const std::string name = cli_name(kind);
  if (auto home = platform::home_dir()) {
    // Where each program's own installer puts it.
    if (kind == CliKind::Claude)
      out.push_back(path_text(*home / ".claude" / "local" / "claude"));
    else
      out.push_back(path_text(*home / ".opencode" / "bin" / "opencode"));
  }
  // Tried after the installer's own location, and the only candidates when the home folder is
  // unknown.
  for (const auto& p : platform::npm_program_paths(name)) out.push_back(path_text(p));
  return out;
}

std::optional<std::string> find_cli(CliKind kind) {
  auto on_path = platform::search_path_programs(cli_name(kind));
  if (!on_path.empty()) return quote_if_needed(path_text(on_path.front()));
  for (const auto& p : cli_fallback_locations(kind)) {
    if (path_exists(p)) return quote_if_needed(p);
  }
  return std::nullopt;
}

const DetectedClis& detect_clis_once() {
  static std::once_flag once;
  static DetectedClis detected;
  // A program installed after this first lookup is not noticed until the next start of the
  // process.
  std::call_once(once, [] {
    detected.claude = find_cli(CliKind::Claude);
    detected.opencode = find_cli(CliKind::OpenCode);
  });
  return detected;
}

std::optional<std::string> resolve_cli_command(CliKind kind, std::string_view configured) {
  std::string trimmed(trim_unicode(configured));
  // A configured path that does not exist gives no error: the detected command is used instead.
  if (!trimmed.empty() && path_exists(trimmed)) {
    // The program starts in the entry's folder: a relative path (a bare name too,
    // which would otherwise be looked up on the search path) is made to name the
    // file that was found here.
    std::error_code ec;
    std::filesystem::path p(trimmed);
    if (p.is_relative()) {
      // Resolved against this process's current folder: in /home/u, tools/claude becomes
      // /home/u/tools/claude. On failure the relative text is kept.
      auto abs = std::filesystem::absolute(p, ec);
      if (!ec) trimmed = path_text(abs);
    }
    return quote_if_needed(trimmed);
  }
  return detect_clis_once().get(kind);
}

std::string quote_if_needed(std::string_view text) {
  // The search for a space comes first, so front() is never reached on empty text.
  if (text.find(' ') != std::string_view::npos && text.front() != '"') return "\"" + std::string(text) + "\"";
  return std::string(text);
}

std::vector<std::string> non_empty_trimmed_lines(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& line : split_lines(text)) {
    std::string_view t = trim_unicode(line);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

std::string command_program(std::string_view command) {
  // The size check keeps a lone quote from counting as both ends of a pair. The five characters "a
  // b" give the three between the quotes.
  if (command.size() >= 2 && command.front() == '"' && command.back() == '"')
    return std::string(command.substr(1, command.size() - 2));
  return std::string(command);
}

}  // namespace vorrel
