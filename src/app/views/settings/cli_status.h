#pragma once
// What the "本地 CLI" page says of a program's path and of its model configuration:
// the same checks the runs make. Any thread (reads the file system for the path).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace vorrel {

// One program row: its display name, a small id for its controls, the command the
// start-up detection found, and whether it needs the Anthropic protocol.
struct CliRow {
  std::string_view name;
  int64_t id = 0;
  const std::optional<std::string>& detected;
  bool needs_anthropic = false;
};

struct CliChoice {
  std::string name;
  bool is_anthropic = false;
  bool key_missing = false;
};

std::vector<std::string> config_names(const std::vector<ModelConfig>& models);
std::vector<CliChoice> cli_config_choices(const std::vector<ModelConfig>& models);

struct CliPathStatus {
  std::string hint;
  std::string status;
  bool ok = false;
  std::string hover;
};
CliPathStatus cli_path_status(std::string_view path, const std::optional<std::string>& detected);

struct CliModelStatus {
  std::string text;
  bool ok = false;
};
// For a model field that is not empty.
CliModelStatus cli_model_status(std::string_view model, const std::vector<CliChoice>& choices, bool needs_anthropic);

}  // namespace vorrel
