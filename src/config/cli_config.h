#pragma once
// The configuration documents handed to Claude Code and OpenCode when a task runs
// with a model configuration chosen for them. The API key never goes into either
// document: it travels to the child process in its environment (the variables of
// `claude_settings_env` and `opencode_config_env`), so no file beside the protected
// config.json holds it in clear.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"

namespace vorrel {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// The variable that OpenCode's document names in place of the key.
inline constexpr const char* OPENCODE_API_KEY_ENV = "VORREL_OPENCODE_API_KEY";
inline constexpr const char* OPENCODE_CONFIG_SCHEMA = "https://opencode.ai/config.json";

// Compact {"env":{…}} for "--settings", or none unless the configuration speaks the
// Anthropic protocol and has a key.
std::optional<std::string> claude_settings_json(const ModelConfig& cfg);
// What the child's environment gets beside that document: ANTHROPIC_AUTH_TOKEN.
EnvPairs claude_settings_env(const ModelConfig& cfg);

// The compact OpenCode document declaring the provider "vorrel" with the model;
// always given, for either protocol and also with an empty key.
std::string opencode_config_json(const ModelConfig& cfg);
// What the child's environment gets beside that document: the key under
// OPENCODE_API_KEY_ENV.
EnvPairs opencode_config_env(const ModelConfig& cfg);

}  // namespace vorrel
