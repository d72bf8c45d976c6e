#include "config/library.h"

#include <array>
#include <fmt/format.h>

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
void merge_one(std::vector<T>& list, T item, bool overwrite, size_t& added, size_t& existing) {
  for (auto& have : list) {
    if (have.name != item.name) continue;
    ++existing;
    if (overwrite) have = std::move(item);
    return;
  }
  list.push_back(std::move(item));
  ++added;
}

}  // namespace

Result<LibraryPack> parse_library_file(std::string_view text) {
  auto doc = json_parse(text);
  if (!doc) return fail(std::string(kNotLibrary) + json_error_text(doc.error(), text));
  std::optional<LibraryPack> pack;
  if (auto tasks = json_read_list<AiTask>(*doc, deserialize_ai_task)) {
    pack = LibraryPack{};
    pack->tasks = std::move(*tasks);
  } else {
    pack = read_pack(*doc);
  }
  if (!pack) return fail(std::string(kNotLibrary) + "data did not match any variant of untagged enum LibraryFile");
  if (pack->tasks.empty() && pack->rules.empty()) return fail("文件中没有任务或规则");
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
  ImportCounts counts;
  for (AiTask t : pack.tasks) {
    if (!keep_rule_links) t.rule.clear();
    merge_one(config.tasks, std::move(t), overwrite, counts.tasks_added, counts.tasks_existing);
  }
  for (const auto& r : pack.rules)
    merge_one(config.auto_rules, r, overwrite, counts.rules_added, counts.rules_existing);
  return counts;
}

Result<std::string> export_tasks_json(const std::vector<AiTask>& tasks) {
  PrettyJsonWriter w;
  w.begin_array();
  for (const auto& t : tasks) serialize_ai_task(w, t);
  w.end_array();
  return w.take();
}

}  // namespace vorrel
