#pragma once
// AI tasks and automation rules, as stored in config.json and task libraries.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace vorrel {

enum class TaskKind : uint8_t { Text, Image, Pdf, File };
enum class PdfMode : uint8_t { Text, Image, Auto };
enum class Executor : uint8_t { Claude, OpenCode, Api };
enum class SessionMode : uint8_t { Reuse, New };
enum class PermMode : uint8_t { Auto, Ask };
enum class TaskColor : uint8_t { Blue, Green, Orange, Red, Purple, None };

// Defaults are the values a record read without that key gets.
struct AiTask {
  std::string name;
  TaskKind kind = TaskKind::Text;
  std::string prompt;
  std::string prompt_image;
  PdfMode pdf_mode = PdfMode::Auto;
  Executor executor = Executor::Api;
  SessionMode session_mode = SessionMode::New;
  PermMode perm_mode = PermMode::Ask;
  bool one_shot = true;
  bool no_thinking = true;
  std::string rule;
  TaskColor color = TaskColor::None;
  bool enabled = true;

  bool operator==(const AiTask&) const = default;
};

// How a task runs: one model request, the built-in agent, or a command-line program.
// Decided here only; every window and run asks.
enum class RunMode : uint8_t { OneShot, Agent, ClaudeCode, OpenCode };
constexpr RunMode run_mode_of(Executor executor, bool one_shot) {
  switch (executor) {
    case Executor::Claude:
      return RunMode::ClaudeCode;
    case Executor::OpenCode:
      return RunMode::OpenCode;
    case Executor::Api:
      break;
  }
  return one_shot ? RunMode::OneShot : RunMode::Agent;
}
constexpr RunMode run_mode_of(const AiTask& task) { return run_mode_of(task.executor, task.one_shot); }

struct AutoRule {
  std::string name;
  std::string pattern;
  uint64_t max_chars = 2000;
  uint64_t cooldown_secs = 60;
  bool confirm = false;

  bool operator==(const AutoRule&) const = default;
};

std::string_view to_str(TaskKind v);
std::string_view to_str(PdfMode v);
std::string_view to_str(Executor v);
std::string_view to_str(SessionMode v);
std::string_view to_str(PermMode v);
std::string_view to_str(TaskColor v);

// Strict: any text but the four fails with the "unknown variant" message.
Result<TaskKind> task_kind_from_str(std::string_view s);
// Lenient: unknown texts give the fallback.
PdfMode pdf_mode_from_str(std::string_view s);
Executor executor_from_str(std::string_view s);
SessionMode session_mode_from_str(std::string_view s);
PermMode perm_mode_from_str(std::string_view s);
TaskColor task_color_from_str(std::string_view s);

// The three built-in rules, in order.
std::vector<AutoRule> default_auto_rules();

// A record from its JSON value (object or array form). Errors carry the byte offset
// where reading stopped; json_error_text adds the line and column.
JsonResult<AiTask> deserialize_ai_task(const JsonValue& v);
JsonResult<AutoRule> deserialize_auto_rule(const JsonValue& v);

// Appends the record with all its keys in declared order at the writer's depth.
void serialize_ai_task(PrettyJsonWriter& w, const AiTask& t);
void serialize_auto_rule(PrettyJsonWriter& w, const AutoRule& r);

}  // namespace vorrel
