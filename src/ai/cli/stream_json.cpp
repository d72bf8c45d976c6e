/*
 * Parses one output line as JSON and translates it, by its "type", into session events appended to
 * a vector in message order. The helpers at the top absorb missing keys and wrong types, so the
 * translators can chain lookups through nested objects without checking or throwing. A line that
 * does not parse or has an unhandled type yields an empty vector. No state is kept between lines,
 * so whatever pairs a tool result with its call must use the ids carried in the events.
 */
#include "ai/cli/stream_json.h"

#include <fmt/format.h>

#include "base/text.h"

namespace vorrel {

namespace {

using nlohmann::json;

// Reading rules: a value of the wrong type reads as its default.
const json& member(const json& obj, const char* key) {
  // Callers get a reference, so the fallback must outlive the call; being null, it also makes a
  // further member() on it return null again.
  static const json absent;
  if (!obj.is_object()) return absent;
  auto it = obj.find(key);
  return it == obj.end() ? absent : *it;
}

std::string text_of(const json& obj, const char* key, std::string_view fallback = "") {
  const json& v = member(obj, key);
  return v.is_string() ? v.get<std::string>() : std::string(fallback);
}

bool flag_of(const json& obj, const char* key) {
  const json& v = member(obj, key);
  return v.is_boolean() && v.get<bool>();
}

uint64_t count_of(const json& obj, const char* key) {
  const json& v = member(obj, key);
  // The parser stores non-negative integers as unsigned, which keeps values above the int64_t
  // range intact; the signed branch serves values built in code. A negative, a fraction or a
  // string counts as 0.
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  return 0;
}

const json& list_of(const json& obj, const char* key) {
  static const json empty = json::array();
  const json& v = member(obj, key);
  return v.is_array() ? v : empty;
}

void assistant_events(const json& root, std::vector<SessionEvent>& out) {
  for (const auto& block : list_of(member(root, "message"), "content")) {
    std::string type = text_of(block, "type");
    if (type == "text") {
      out.push_back(session_event::Text{text_of(block, "text")});
    } else if (type == "thinking") {
      out.push_back(session_event::Thinking{text_of(block, "thinking")});
    } else if (type == "tool_use") {
      out.push_back(session_event::ToolUse{text_of(block, "id"), text_of(block, "name", "工具"),
                                           summarize_tool_input(member(block, "input"))});
    }
  }
}

void user_events(const json& root, std::vector<SessionEvent>& out) {
  const json& result = member(root, "tool_use_result");
  std::optional<std::string> files;
  // The file count sits on the message, not in a block, so with "filenames" present each result
  // block shows it in place of its own content: numFiles 3 gives "3 个文件".
  if (member(result, "filenames").is_array()) files = fmt::format("{} 个文件", count_of(result, "numFiles"));
  for (const auto& block : list_of(member(root, "message"), "content")) {
    if (text_of(block, "type") != "tool_result") continue;
    // Content that is not a plain string, such as a list of blocks, reads as empty here.
    std::string text = files ? *files : truncate_chars(text_of(block, "content"), TOOL_BRIEF_CHARS);
    out.push_back(
        session_event::ToolResult{text_of(block, "tool_use_id"), std::move(text), flag_of(block, "is_error")});
  }
}

void system_events(const json& root, std::vector<SessionEvent>& out) {
  std::string subtype = text_of(root, "subtype");
  if (subtype == "init") {
    if (member(root, "session_id").is_string()) out.push_back(session_event::SessionId{text_of(root, "session_id")});
  } else if (subtype == "task_started") {
    out.push_back(session_event::Status{fmt::format("任务开始: {}", text_of(root, "description"))});
  } else if (subtype == "thinking_tokens") {
    out.push_back(session_event::ThinkingTokens{count_of(root, "estimated_tokens")});
  } else if (subtype == "task_notification") {
    // Only "failed" is told apart; a missing or different status reads as finished.
    const char* status = text_of(root, "status") == "failed" ? "失败" : "完成";
    out.push_back(session_event::Status{fmt::format("任务{}: {}", status, text_of(root, "summary"))});
  } else if (subtype == "permission_denied") {
    out.push_back(session_event::Status{
        fmt::format("权限被自动拒绝: {} — {}", text_of(root, "tool_name", "工具"), text_of(root, "message"))});
  }
}

session_event::Final result_event(const json& root) {
  // Both signs must agree: subtype "success" with is_error true goes on to the failure path.
  if (text_of(root, "subtype") == "success" && !flag_of(root, "is_error")) {
    RunOutcome outcome;
    outcome.text = text_of(root, "result");
    if (member(root, "session_id").is_string()) outcome.session_id = text_of(root, "session_id");
    return {std::move(outcome)};
  }
  std::string reason = text_of(root, "terminal_reason", "unknown");
  // An interrupted turn is tested before the error list, so it gets the plain message even when
  // errors are listed.
  if (reason == "aborted_tools" || reason == "aborted_streaming") return {fail("已中断")};
  std::vector<std::string> errors;
  for (const auto& e : list_of(root, "errors")) {
    if (e.is_string()) errors.push_back(e.get<std::string>());
  }
  // Errors "a" and "b" with no terminal_reason give "a; b（unknown）"; an empty list gives
  // "未知错误（unknown）".
  std::string joined = join(errors, "; ");
  if (joined.empty()) joined = "未知错误";
  return {fail(fmt::format("{}（{}）", joined, reason))};
}

std::optional<session_event::PermissionRequest> permission_event(const json& root) {
  const json& r = member(root, "request");
  if (text_of(r, "subtype") != "can_use_tool") return std::nullopt;
  session_event::PermissionRequest p;
  p.tool = text_of(r, "tool_name", "工具");
  const json& input = member(r, "input");
  // The tool and the array are both checked, so questions stays empty for any other permission
  // request.
  if (p.tool == "AskUserQuestion" && member(input, "questions").is_array())
    p.questions = parse_questions(member(input, "questions"));
  // The id is on the outer message, while the tool details are inside "request"; a Reply command
  // carries the same kind of id back.
  p.request_id = text_of(root, "request_id");
  p.description = text_of(r, "description");
  p.brief = summarize_tool_input(input);
  for (const auto& entry : list_of(r, "permission_suggestions")) {
    if (auto s = permission_suggestion_label(entry)) p.suggestions.push_back(std::move(*s));
  }
  return p;
}

}  // namespace

std::vector<SessionEvent> parse_stream_line(std::string_view line) {
  std::vector<SessionEvent> out;
  std::string fixed;
  // line is repointed at fixed, which must therefore live until the parse is done.
  if (!is_valid_utf8(line)) line = fixed = utf8_lossy(line);
  // The last argument turns exceptions off: bad JSON comes back as a discarded value.
  json root = json::parse(line.begin(), line.end(), nullptr, false);
  if (root.is_discarded()) return out;
  std::string type = text_of(root, "type");
  if (type == "assistant") {
    assistant_events(root, out);
  } else if (type == "user") {
    user_events(root, out);
  } else if (type == "system") {
    system_events(root, out);
  } else if (type == "result") {
    out.push_back(result_event(root));
  } else if (type == "control_request") {
    if (auto p = permission_event(root)) out.push_back(std::move(*p));
  } else if (type == "control_cancel_request") {
    out.push_back(session_event::CancelRequest{text_of(root, "request_id")});
  }
  return out;
}

std::vector<UserQuestion> parse_questions(const nlohmann::json& questions) {
  std::vector<UserQuestion> out;
  if (!questions.is_array()) return out;
  for (const auto& q : questions) {
    UserQuestion u;
    u.question = text_of(q, "question");
    u.header = text_of(q, "header");
    u.multi_select = flag_of(q, "multiSelect");
    for (const auto& o : list_of(q, "options")) u.options.push_back({text_of(o, "label"), text_of(o, "description")});
    out.push_back(std::move(u));
  }
  return out;
}

std::optional<PermissionSuggestion> permission_suggestion_label(const nlohmann::json& entry) {
  std::string type = text_of(entry, "type");
  if (type == "addRules") {
    const json& rules = list_of(entry, "rules");
    if (rules.empty()) return std::nullopt;
    // The label names just the first rule, while the whole entry is kept as the value, so further
    // rules travel with it.
    const json& first = rules.front();
    return PermissionSuggestion{
        fmt::format("添加白名单: {} {}", text_of(first, "toolName"), text_of(first, "ruleContent")), entry};
  }
  if (type == "setMode") {
    return PermissionSuggestion{fmt::format("本会话不再询问（{}）", text_of(entry, "mode", "acceptEdits")), entry};
  }
  return std::nullopt;
}

}  // namespace vorrel
