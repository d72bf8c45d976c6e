#pragma once
// Task library files: tasks and automation rules shared between installations.
#include <cstddef>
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
  size_t tasks_existing = 0;
  size_t rules_added = 0;
  size_t rules_existing = 0;

  bool operator==(const ImportCounts&) const = default;
};

// A task array or a library object; fails with a user text. Names are kept as read.
Result<LibraryPack> parse_library_file(std::string_view text);

// Incoming names already in the settings: task names, then "规则「name」" per rule.
std::vector<std::string> import_conflicts(const Config& config, const LibraryPack& pack);

// Appends new tasks and rules; same-named ones are replaced only with `overwrite`.
// Without `keep_rule_links` imported tasks get an empty `rule`. Saves nothing.
ImportCounts merge_library_pack(Config& config, const LibraryPack& pack, bool overwrite, bool keep_rule_links);

// The tasks as a pretty JSON array, the form parse_library_file reads back.
Result<std::string> export_tasks_json(const std::vector<AiTask>& tasks);

}  // namespace vorrel
