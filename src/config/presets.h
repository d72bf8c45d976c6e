#pragma once
// Built-in model providers that fill a ModelConfig with one choice.
#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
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
  // The most bytes of prompt the preset's models take, when it names a limit.
  std::optional<size_t> max_prompt_bytes = std::nullopt;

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

// The rows the program offers and matches against: PROVIDER_PRESETS. As a test hook
// only, the environment variable VORREL_TEST_PRESETS names a JSON file whose rows
// (parse_preset_table) are used instead, so that a test of the real program can point
// a preset and its balance endpoint at a loopback server; the file is read once, on
// first use, and only when the variable is set. A file that cannot be used is
// reported on the standard error stream and in the log, and the built-in rows stay.
// Any thread.
std::span<const ProviderPreset> provider_presets();

// A preset row that owns its texts, as read from a file.
struct PresetRow {
  std::string name, openai_base_url, anthropic_base_url, key_hint, model, vision_model, website;
  std::optional<std::string> balance_url;
  std::optional<size_t> max_prompt_bytes;
};
// A JSON array of objects with the string members "name", "openai_base_url",
// "anthropic_base_url", "key_hint", "model", "vision_model", "website" and optionally
// "balance_url" and the whole number "max_prompt_bytes". Refused: a base URL without a host or ending in "/", and a
// balance URL on another host than the row's endpoints (the key goes where it points).
Result<std::vector<PresetRow>> parse_preset_table(std::string_view text);

// The preset the configuration follows (its row in provider_presets()), or none.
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
