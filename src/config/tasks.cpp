/*
 * Converts AI tasks and automation rules between their structs and JSON. The to_str functions hold
 * the text of each enumeration value, and the reverse lookups search through them, so a value that
 * was written reads back as itself. Reading starts from a record with its defaults, which a table
 * of field readers then fills; writing puts out the same keys in the same order. An unknown task
 * kind fails the whole record, while the other enumerations fall back to a fixed value.
 */
#include "config/tasks.h"

#include <fmt/format.h>
#include <array>

#include "config/json_fields.h"

namespace vorrel {

// These texts are stored in files and compared exactly, capitals included: renaming one makes
// older records fail here, or fall back for the other enumerations. The return after the switch
// serves values outside the enumeration.
std::string_view to_str(TaskKind v) {
  switch (v) {
    case TaskKind::Text:
      return "Text";
    case TaskKind::Image:
      return "Image";
    case TaskKind::Pdf:
      return "Pdf";
    case TaskKind::File:
      return "File";
  }
  return "Text";
}

std::string_view to_str(PdfMode v) {
  switch (v) {
    case PdfMode::Text:
      return "text";
    case PdfMode::Image:
      return "image";
    case PdfMode::Auto:
      return "auto";
  }
  return "auto";
}

std::string_view to_str(Executor v) {
  switch (v) {
    case Executor::Claude:
      return "claude";
    case Executor::OpenCode:
      return "opencode";
    case Executor::Api:
      return "api";
  }
  return "api";
}

std::string_view to_str(SessionMode v) { return v == SessionMode::Reuse ? "reuse" : "new"; }

std::string_view to_str(PermMode v) { return v == PermMode::Auto ? "auto" : "ask"; }

std::string_view to_str(TaskColor v) {
  switch (v) {
    case TaskColor::Blue:
      return "blue";
    case TaskColor::Green:
      return "green";
    case TaskColor::Orange:
      return "orange";
    case TaskColor::Red:
      return "red";
    case TaskColor::Purple:
      return "purple";
    case TaskColor::None:
      return "none";
  }
  return "none";
}

namespace {

// The variant whose text is `s`, else `fallback`. Variants are numbered from 0.
template <class E, size_t N>
E lookup_or(std::string_view s, E fallback) {
  // N must be the number of variants. For "red" as a TaskColor the loop passes blue, green and
  // orange and stops at i = 3. A variant numbered N or higher would not be found, and its text
  // would give the fallback.
  for (size_t i = 0; i < N; ++i) {
    auto e = static_cast<E>(i);
    if (to_str(e) == s) return e;
  }
  return fallback;
}

}  // namespace

Result<TaskKind> task_kind_from_str(std::string_view s) {
  // This list and the one in the message below are kept by hand and must grow with TaskKind.
  for (auto k : {TaskKind::Text, TaskKind::Image, TaskKind::Pdf, TaskKind::File})
    if (to_str(k) == s) return k;
  return fail(fmt::format("unknown variant `{}`, expected one of `Text`, `Image`, `Pdf`, `File`", s));
}

// The fallbacks here equal the member defaults of AiTask, so an unknown text and an absent key
// give the same value; an unknown permission mode, for one, ends as Ask.
PdfMode pdf_mode_from_str(std::string_view s) { return lookup_or<PdfMode, 3>(s, PdfMode::Auto); }
Executor executor_from_str(std::string_view s) { return lookup_or<Executor, 3>(s, Executor::Api); }
SessionMode session_mode_from_str(std::string_view s) { return lookup_or<SessionMode, 2>(s, SessionMode::New); }
PermMode perm_mode_from_str(std::string_view s) { return lookup_or<PermMode, 2>(s, PermMode::Ask); }
TaskColor task_color_from_str(std::string_view s) { return lookup_or<TaskColor, 6>(s, TaskColor::None); }

// The URL pattern is anchored at both ends, so words around a link keep it from matching. The mail
// pattern has no anchors, and the PDF pattern fixes only the end and ignores case: "A.PDF" fits.
// The numbers are max_chars and cooldown_secs, equal to the struct's defaults.
std::vector<AutoRule> default_auto_rules() {
  return {
      AutoRule{"URL", R"(^\s*https?://\S+\s*$)", 2000, 60, false},
      AutoRule{"邮箱", R"([A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,})", 2000, 60, false},
      AutoRule{"PDF 文件", R"((?i)\.pdf$)", 2000, 60, false},
  };
}

namespace {

// A lenient enumeration: unknown texts give the fallback of `from_str`.
template <class E>
std::function<std::optional<JsonError>(const JsonValue&)> read_lenient(E& target, E (*from_str)(std::string_view)) {
  // The reader keeps a reference to `target`, which must outlive it. Leniency covers only unknown
  // texts: a value from which no text can be read is still an error and leaves the target as it
  // was.
  return [&target, from_str](const JsonValue& v) -> std::optional<JsonError> {
    auto text = json_read_variant_text(v);
    if (!text) return text.error();
    target = from_str(*text);
    return std::nullopt;
  };
}

}  // namespace

JsonResult<AiTask> deserialize_ai_task(const JsonValue& v) {
  AiTask t;
  // The kind has its own reader because an unknown text must fail; the error is placed at the end
  // of the value.
  auto read_kind = [&t](const JsonValue& x) -> std::optional<JsonError> {
    auto text = json_read_variant_text(x);
    if (!text) return text.error();
    auto k = task_kind_from_str(*text);
    if (!k) return JsonError{k.error().message, x.end};
    t.kind = *k;
    return std::nullopt;
  };
  // The rows follow the member order of AiTask, which matters for a record in array form, where no
  // key tells the fields apart. Rows with false may be left out and keep the struct's default.
  const std::array<JsonField, 13> fields{{
      {"name", true, read_into(t.name, json_read_string)},
      {"kind", true, read_kind},
      {"prompt", true, read_into(t.prompt, json_read_string)},
      {"prompt_image", false, read_into(t.prompt_image, json_read_string)},
      {"pdf_mode", false, read_lenient(t.pdf_mode, pdf_mode_from_str)},
      {"executor", false, read_lenient(t.executor, executor_from_str)},
      {"session_mode", false, read_lenient(t.session_mode, session_mode_from_str)},
      {"perm_mode", false, read_lenient(t.perm_mode, perm_mode_from_str)},
      {"one_shot", false, read_into(t.one_shot, json_read_bool)},
      {"no_thinking", false, read_into(t.no_thinking, json_read_bool)},
      {"rule", false, read_into(t.rule, json_read_string)},
      {"color", false, read_lenient(t.color, task_color_from_str)},
      {"enabled", false, read_into(t.enabled, json_read_bool)},
  }};
  // A record that failed halfway is dropped, never handed out partly filled.
  if (auto e = read_record(v, "AiTask", fields)) return std::unexpected(*e);
  return t;
}

JsonResult<AutoRule> deserialize_auto_rule(const JsonValue& v) {
  AutoRule r;
  // Only the name is demanded: a rule without a pattern reads with an empty one.
  const std::array<JsonField, 5> fields{{
      {"name", true, read_into(r.name, json_read_string)},
      {"pattern", false, read_into(r.pattern, json_read_string)},
      {"max_chars", false, read_into(r.max_chars, json_read_u64)},
      {"cooldown_secs", false, read_into(r.cooldown_secs, json_read_u64)},
      {"confirm", false, read_into(r.confirm, json_read_bool)},
  }};
  if (auto e = read_record(v, "AutoRule", fields)) return std::unexpected(*e);
  return r;
}

// Keys must match the table in deserialize_ai_task. Members that hold their default are written
// too, so a stored task keeps its meaning if a default changes later.
void serialize_ai_task(PrettyJsonWriter& w, const AiTask& t) {
  w.begin_object();
  w.key("name");
  w.string(t.name);
  w.key("kind");
  w.string(to_str(t.kind));
  w.key("prompt");
  w.string(t.prompt);
  w.key("prompt_image");
  w.string(t.prompt_image);
  w.key("pdf_mode");
  w.string(to_str(t.pdf_mode));
  w.key("executor");
  w.string(to_str(t.executor));
  w.key("session_mode");
  w.string(to_str(t.session_mode));
  w.key("perm_mode");
  w.string(to_str(t.perm_mode));
  w.key("one_shot");
  w.boolean(t.one_shot);
  w.key("no_thinking");
  w.boolean(t.no_thinking);
  w.key("rule");
  w.string(t.rule);
  w.key("color");
  w.string(to_str(t.color));
  w.key("enabled");
  w.boolean(t.enabled);
  w.end_object();
}

// Same agreement as for tasks: keys and order follow deserialize_auto_rule.
void serialize_auto_rule(PrettyJsonWriter& w, const AutoRule& r) {
  w.begin_object();
  w.key("name");
  w.string(r.name);
  w.key("pattern");
  w.string(r.pattern);
  w.key("max_chars");
  w.u64(r.max_chars);
  w.key("cooldown_secs");
  w.u64(r.cooldown_secs);
  w.key("confirm");
  w.boolean(r.confirm);
  w.end_object();
}

}  // namespace vorrel
