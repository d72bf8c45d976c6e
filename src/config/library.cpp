/*
 * Turns the text of a task library into a pack of tasks and rules and folds it into the settings.
 * parse_library_file gives the pack, import_conflicts and pack_links_send_unasked compare it with
 * the Config without changing either, and merge_library_pack then writes to the Config in memory.
 * Items are matched by exact name, tasks with tasks and rules with rules. The comparisons have to
 * come before the merge, because afterwards the incoming names are in the settings themselves.
 */
#include "config/library.h"

#include <fmt/format.h>
#include <array>

#include "base/json.h"
#include "base/text.h"
#include "config/json_fields.h"

namespace vorrel {

namespace {

constexpr std::string_view kNotLibrary = "不是有效的任务或库条目文件: ";

std::optional<LibraryPack> read_pack(const JsonValue& v) {
  LibraryPack pack;
  const std::array<JsonField, 4> fields{{
      {"name", false, read_into(pack.name, json_read_string)},
      {"description", false, read_into(pack.description, json_read_string)},
      {"tasks", false, read_into(pack.tasks, list_of(deserialize_ai_task))},
      {"rules", false, read_into(pack.rules, list_of(deserialize_auto_rule))},
  }};
  if (read_record(v, "LibraryPack", fields)) return std::nullopt;
  return pack;
}

bool blank(std::string_view name) { return trim_unicode(name).empty(); }

// Appends `item` or, when its name is taken, replaces the first such item if `overwrite`.
template <class T>
void merge_one(std::vector<T>& list, T item, bool overwrite, size_t& added, size_t& existing, size_t& replaced) {
  // `existing` counts replaced items too, so the number kept is existing minus replaced. Items
  // appended earlier in the same merge are seen as well: a new name that comes twice in a pack
  // counts as one added and one existing.
  for (auto& have : list) {
    if (have.name != item.name) continue;
    ++existing;
    if (overwrite) {
      have = std::move(item);
      ++replaced;
    }
    return;
  }
  list.push_back(std::move(item));
  ++added;
}

template <class T>
const T* named(const std::vector<T>& list, std::string_view name) {
  for (const T& item : list)
    if (item.name == name) return &item;
  return nullptr;
}

ConflictChoice choice_of(const std::map<std::string, ConflictChoice, std::less<>>& m, std::string_view name) {
  auto it = m.find(name);
  return it == m.end() ? ConflictChoice::KeepMine : it->second;
}

// Auto permissions alone are not enough: a one-shot Api task under Auto gives false, while the
// same task without one_shot, or with another executor, gives true.
bool runs_unattended(const AiTask& t) {
  return t.perm_mode == PermMode::Auto && (t.executor != Executor::Api || !t.one_shot);
}

}  // namespace

Result<LibraryPack> parse_library_file(std::string_view text) {
  auto doc = json_parse(text);
  if (!doc) return fail(std::string(kNotLibrary) + json_error_text(doc.error(), text));
  std::optional<LibraryPack> pack;
  // The bare array is tried first, since that is what export_tasks_json writes; it yields a pack
  // with no name, description or rules. Anything that does not read as a task list is then tried
  // as a library object.
  if (auto tasks = json_read_list<AiTask>(*doc, deserialize_ai_task)) {
    pack = LibraryPack{};
    pack->tasks = std::move(*tasks);
  } else {
    pack = read_pack(*doc);
  }
  if (!pack) return fail(std::string(kNotLibrary) + "data did not match any variant of untagged enum LibraryFile");
  if (pack->tasks.empty() && pack->rules.empty()) return fail("文件中没有任务或规则");
  // Merging and the user's choices go by name, so one blank name refuses the whole file.
  for (const auto& t : pack->tasks)
    if (blank(t.name)) return fail("配置中存在名称为空的任务");
  for (const auto& r : pack->rules)
    if (blank(r.name)) return fail("配置中存在名称为空的规则");
  return std::move(*pack);
}

std::vector<std::string> import_conflicts(const Config& config, const LibraryPack& pack) {
  std::vector<std::string> out;
  auto taken = [](const auto& list, const std::string& name) {
    for (const auto& item : list)
      if (item.name == name) return true;
    return false;
  };
  for (const auto& t : pack.tasks)
    if (taken(config.tasks, t.name)) out.push_back(t.name);
  for (const auto& r : pack.rules)
    if (taken(config.auto_rules, r.name)) out.push_back(fmt::format("规则「{}」", r.name));
  return out;
}

ImportCounts merge_library_pack(Config& config, const LibraryPack& pack, bool overwrite, bool keep_rule_links) {
  MergeChoices choices;
  choices.keep_rule_links = keep_rule_links;
  const ConflictChoice all = overwrite ? ConflictChoice::TakePack : ConflictChoice::KeepMine;
  // Each incoming name gets the same answer, whether it clashes or not; merge_one ignores the
  // answer for a name that is not in the list yet.
  for (const auto& t : pack.tasks) choices.tasks.emplace(t.name, all);
  for (const auto& r : pack.rules) choices.rules.emplace(r.name, all);
  return merge_library_pack(config, pack, choices);
}

ConflictChoice MergeChoices::task(std::string_view name) const { return choice_of(tasks, name); }
ConflictChoice MergeChoices::rule(std::string_view name) const { return choice_of(rules, name); }

ImportCounts merge_library_pack(Config& config, const LibraryPack& pack, const MergeChoices& choices) {
  ImportCounts counts;
  // Taken by value: the link is cleared and the task moved into the settings while the pack stays
  // untouched.
  for (AiTask t : pack.tasks) {
    if (!choices.keep_rule_links) t.rule.clear();
    const bool take = choices.task(t.name) == ConflictChoice::TakePack;
    merge_one(config.tasks, std::move(t), take, counts.tasks_added, counts.tasks_existing, counts.tasks_replaced);
  }
  for (const auto& r : pack.rules) {
    const bool take = choices.rule(r.name) == ConflictChoice::TakePack;
    merge_one(config.auto_rules, r, take, counts.rules_added, counts.rules_existing, counts.rules_replaced);
  }
  return counts;
}

// The result points into `config` or `pack` and holds only until that rule list changes. A choice
// of TakePack for a name the pack lacks still gives the user's rule.
const AutoRule* rule_after_merge(const Config& config, const LibraryPack& pack, std::string_view name,
                                 const MergeChoices& choices) {
  const AutoRule* mine = named(config.auto_rules, name);
  const AutoRule* theirs = named(pack.rules, name);
  if (mine && (!theirs || choices.rule(name) == ConflictChoice::KeepMine)) return mine;
  return theirs;
}

bool link_sends_unasked(const AiTask& task, const AutoRule& rule) { return !rule.confirm || runs_unattended(task); }

// Judges the pack's tasks as merged with their links kept. A link to a rule that neither side has
// starts nothing and is passed over.
bool pack_links_send_unasked(const Config& config, const LibraryPack& pack, const MergeChoices& choices) {
  for (const AiTask& t : pack.tasks) {
    if (blank(t.rule)) continue;
    // A same-named task of the user's that is kept brings in no link.
    if (named(config.tasks, t.name) && choices.task(t.name) == ConflictChoice::KeepMine) continue;
    const AutoRule* r = rule_after_merge(config, pack, t.rule, choices);
    if (r && link_sends_unasked(t, *r)) return true;
  }
  return false;
}

std::optional<std::string> prompt_placeholder_warning(const AiTask& task) {
  size_t worst = 0;
  std::string_view which;
  for (std::string_view prompt : {std::string_view(task.prompt), std::string_view(task.prompt_image)}) {
    for (std::string_view ph : {std::string_view("{content}"), std::string_view("{path}")}) {
      size_t n = count_occurrences(prompt, ph);
      // Counts are not added up across prompts or placeholders; the largest single one decides,
      // and a tie keeps the earlier. With a limit of 16, 17 uses in one prompt warn, while 10 in
      // each of the two prompts do not.
      if (n > worst) {
        worst = n;
        which = ph;
      }
    }
  }
  if (worst <= PROMPT_PLACEHOLDER_MAX_REPEATS) return std::nullopt;
  return fmt::format("提示词含 {} 处 {}（每次运行代入 {} 份内容）", worst, which, worst);
}

std::optional<std::string> rule_pattern_warning(const AutoRule& rule, const PatternCheck& check) {
  // Calling an empty std::function throws, so without a `check` no warning is given.
  if (blank(rule.pattern) || !check) return std::nullopt;
  auto err = check(rule.pattern);
  if (!err) return std::nullopt;
  return fmt::format("⚠ 正则非法：{}", *err);
}

Result<std::string> export_tasks_json(const std::vector<AiTask>& tasks) {
  PrettyJsonWriter w;
  // An empty `tasks` still gives valid JSON, but parse_library_file refuses it for holding no task
  // or rule.
  w.begin_array();
  for (const auto& t : tasks) serialize_ai_task(w, t);
  w.end_array();
  return w.take();
}

}  // namespace vorrel
