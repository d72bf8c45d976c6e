#include "config/presets.h"

#include "base/text.h"

namespace vorrel {

namespace {

std::string_view trim_slashes(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return url;
}

const ProviderPreset* preset_at(const ModelConfig& m, ApiProtocol protocol) {
  auto url = trim_slashes(m.base_url);
  for (const auto& p : PROVIDER_PRESETS)
    if (url == p.base_url(protocol) && m.model == p.model && m.vision_model == p.vision_model) return &p;
  return nullptr;
}

}  // namespace

const ProviderPreset* find_preset(const ModelConfig& model) { return preset_at(model, model.protocol); }

void apply_preset(ModelConfig& model, const ProviderPreset& preset) {
  model.base_url = preset.base_url(model.protocol);
  model.model = preset.model;
  model.vision_model = preset.vision_model;
}

bool switch_preset_protocol(ModelConfig& model, ApiProtocol old_protocol) {
  const ProviderPreset* p = preset_at(model, old_protocol);
  if (!p) return false;
  auto target = p->base_url(model.protocol);
  if (trim_slashes(model.base_url) == target) return false;
  model.base_url = target;
  return true;
}

std::optional<std::string_view> url_host(std::string_view url) {
  url = trim_unicode(url);
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  auto rest = url.substr(sep + 3);
  auto host = trim_unicode(rest.substr(0, rest.find('/')));
  if (host.empty()) return std::nullopt;
  return host;
}

std::optional<std::string> preset_balance_url(std::string_view base_url) {
  auto host = url_host(base_url);
  if (!host) return std::nullopt;
  for (const auto& p : PROVIDER_PRESETS) {
    if (!p.balance_url) continue;
    for (auto endpoint : {p.openai_base_url, p.anthropic_base_url}) {
      auto h = url_host(endpoint);
      if (h && equals_ignore_ascii_case(*h, *host)) return std::string(*p.balance_url);
    }
  }
  return std::nullopt;
}

std::optional<ModelConfig> agent_model_config(const Config& config) {
  if (config.models.empty()) return std::nullopt;
  if (!config.agent_model.empty())
    for (const auto& m : config.models)
      if (m.name == config.agent_model) return m;
  return config.models.front();
}

}  // namespace vorrel
