#pragma once
// Built-in model providers that fill a ModelConfig with one choice.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"

namespace vorrel {

struct ProviderPreset {
  std::string_view name;
  std::string_view openai_base_url;
  std::string_view anthropic_base_url;
  std::string_view key_hint;
  std::string_view model;
  std::string_view vision_model;
  std::string_view website;
  std::optional<std::string_view> balance_url;

  // The endpoint for a protocol.
  std::string_view base_url(ApiProtocol p) const {
    return p == ApiProtocol::Anthropic ? anthropic_base_url : openai_base_url;
  }
};

// No base URL ends in "/"; the endpoints and the balance URL of a row share one host.
inline constexpr std::array<ProviderPreset, 2> PROVIDER_PRESETS{{
    {"DeepSeek", "https://api.deepseek.com", "https://api.deepseek.com/anthropic", "sk-XXXX", "deepseek-v4-pro",
     "deepseek-v4-pro", "https://platform.deepseek.com", "https://api.deepseek.com/user/balance"},
    {"Kimi Code", "https://api.kimi.com/coding/v1", "https://api.kimi.com/coding", "sk-kimi-XXXXX", "k3", "k3",
     "https://www.kimi.com/coding", std::nullopt},
}};

// The preset the configuration follows (its row in PROVIDER_PRESETS), or none.
const ProviderPreset* find_preset(const ModelConfig& model);

// Sets base_url for the current protocol, model and vision_model from the preset.
void apply_preset(ModelConfig& model, const ProviderPreset& preset);

// After `protocol` changed from `old_protocol`: moves a preset configuration to the
// preset's endpoint for the new protocol. True when base_url changed.
bool switch_preset_protocol(ModelConfig& model, ApiProtocol old_protocol);

// The balance endpoint of the preset on the base URL's host (ASCII case ignored).
std::optional<std::string> preset_balance_url(std::string_view base_url);

// The part of the URL between "://" and the next "/", trimmed; none when empty or
// without "://".
std::optional<std::string_view> url_host(std::string_view url);

// The configuration named by agent_model, else the first; none without any.
std::optional<ModelConfig> agent_model_config(const Config& config);

}  // namespace vorrel
