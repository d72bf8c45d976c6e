/*
 * Builds the settings documents and environment pairs that give the two command-line tools a
 * chosen model. Each tool has a document function and an environment function, and their results
 * must be used together, since the document lacks the key.
 */
#include "config/cli_config.h"

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace vorrel {

std::optional<std::string> claude_settings_json(const ModelConfig& cfg) {
  if (cfg.protocol != ApiProtocol::Anthropic || cfg.api_key.empty()) return std::nullopt;
  nlohmann::json env = {{"ANTHROPIC_BASE_URL", cfg.base_url},
                        {"ANTHROPIC_MODEL", cfg.model},
                        {"ANTHROPIC_SMALL_FAST_MODEL", cfg.model},
                        {"CLAUDE_CODE_SUBAGENT_MODEL", cfg.model}};
  return to_compact_json({{"env", env}});
}

EnvPairs claude_settings_env(const ModelConfig& cfg) {
  // Asks the document function itself, so the token is given exactly when there is a document to
  // go with it.
  if (!claude_settings_json(cfg)) return {};
  return {{"ANTHROPIC_AUTH_TOKEN", cfg.api_key}};
}

std::string opencode_config_json(const ModelConfig& cfg) {
  nlohmann::json provider = {
      {"models", {{cfg.model, {{"name", cfg.model}}}}},
      {"name", "Vorrel"},
      {"npm", cfg.protocol == ApiProtocol::Anthropic ? "@ai-sdk/anthropic" : "@ai-sdk/openai-compatible"},
      {"options", {{"apiKey", std::string("{env:") + OPENCODE_API_KEY_ENV + "}"}, {"baseURL", cfg.base_url}}},
  };
  // The part before the slash must equal the key under "provider" below: gpt-4o-mini becomes
  // vorrel/gpt-4o-mini.
  std::string model = "vorrel/" + cfg.model;
  return to_compact_json({{"$schema", OPENCODE_CONFIG_SCHEMA},
                          {"model", model},
                          {"provider", {{"vorrel", provider}}},
                          {"small_model", model}});
}

EnvPairs opencode_config_env(const ModelConfig& cfg) { return {{OPENCODE_API_KEY_ENV, cfg.api_key}}; }

}  // namespace vorrel
