#pragma once
// Task library files: tasks and automation rules shared between installations.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "config/tasks.h"

namespace vorrel {

struct LibraryPack {
  std::string name;
  std::string description;
  std::vector<AiTask> tasks;
  std::vector<AutoRule> rules;

  bool operator==(const LibraryPack&) const = default;
};

struct ImportCounts {
  size_t tasks_added = 0;
  size_t tasks_existing = 0;  // same-named in the settings, replaced or kept
  size_t rules_added = 0;
  size_t rules_existing = 0;
  size_t tasks_replaced = 0;
  size_t rules_replaced = 0;

  bool operator==(const ImportCounts&) const = default;
};

// A task array or a library object; fails with a user text. Names are kept as read.
Result<LibraryPack> parse_library_file(std::string_view text);

// Incoming names already in the settings: task names, then "规则「name」" per rule.
std::vector<std::string> import_conflicts(const Config& config, const LibraryPack& pack);

// Appends new tasks and rules; same-named ones are replaced only with `overwrite`.
// Without `keep_rule_links` imported tasks get an empty `rule`. Saves nothing.
ImportCounts merge_library_pack(Config& config, const LibraryPack& pack, bool overwrite, bool keep_rule_links);

// What becomes of an item of the user's that an incoming one shares its name with.
enum class ConflictChoice : uint8_t { KeepMine, TakePack };

// The user's answer per same-named item, by name; without one the user's item stays.
struct MergeChoices {
  std::map<std::string, ConflictChoice, std::less<>> tasks;
  std::map<std::string, ConflictChoice, std::less<>> rules;
  bool keep_rule_links = true;

  ConflictChoice task(std::string_view name) const;
  ConflictChoice rule(std::string_view name) const;
};

// Appends new tasks and rules; a same-named one replaces the user's only where the
// choices say TakePack. Saves nothing.
ImportCounts merge_library_pack(Config& config, const LibraryPack& pack, const MergeChoices& choices);

// The rule named `name` as it will stand after the merge: the pack's, unless the user
// keeps a rule of that name; else the user's; none when neither has one.
const AutoRule* rule_after_merge(const Config& config, const LibraryPack& pack, std::string_view name,
                                 const MergeChoices& choices);

// Whether a task started by the rule sends copies to a model with nobody asked: the
// rule starts it without the quick-run question, or the task then works under
// automatic permissions.
bool link_sends_unasked(const AiTask& task, const AutoRule& rule);

// Whether any of the pack's rule links would, after the merge, send copies unasked.
bool pack_links_send_unasked(const Config& config, const LibraryPack& pack, const MergeChoices& choices);

// A placeholder used more often than this in one prompt is flagged: each one takes a
// whole copy, so the prompt grows by that many copies.
inline constexpr size_t PROMPT_PLACEHOLDER_MAX_REPEATS = 16;

// "提示词含 N 处 {content}（每次运行代入 N 份内容）" for a prompt (or image prompt) that
// repeats "{content}" or "{path}" more than PROMPT_PLACEHOLDER_MAX_REPEATS times.
std::optional<std::string> prompt_placeholder_warning(const AiTask& task);

// The engine's error for a pattern that does not compile, none when it does.
using PatternCheck = std::function<std::optional<std::string>(std::string_view)>;

// "⚠ 正则非法：…" for a rule whose pattern is not blank and does not compile.
std::optional<std::string> rule_pattern_warning(const AutoRule& rule, const PatternCheck& check);

// The tasks as a pretty JSON array, the form parse_library_file reads back.
Result<std::string> export_tasks_json(const std::vector<AiTask>& tasks);

}  // namespace vorrel
