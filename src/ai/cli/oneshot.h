#pragma once
// The input of a command-line run, and the check of the model configuration the
// program is started with.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ai/cli/discovery.h"
#include "base/error.h"
#include "config/config.h"

namespace vorrel {

// What a command-line run or a session is started with: the prompt with its
// placeholders filled, and the folder of each listed file, in order.
struct TaskInput {
  std::string prompt;
  std::vector<std::filesystem::path> dirs;
};

// Usable: the configuration chosen for the program, or none when it uses its own.
Result<std::optional<ModelConfig>> check_cli_model_config(const Config& config, CliKind kind);

}  // namespace vorrel
