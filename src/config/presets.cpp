/*
 * Supplies the table of provider presets and matches model configurations against it.
 * provider_presets picks the table once, either rows loaded from the file named in an environment
 * variable or the built-in ones, and the lookups here go through it. A configuration does not
 * record which preset it came from; that is worked out each time from its URL and model names, so
 * editing one of them by hand ends the match. Balance URLs are found by host alone.
 */
#include "config/presets.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/text.h"
#include "config/debug_log.h"

namespace vorrel {

namespace {

constexpr const char* TEST_PRESETS_VAR = "VORREL_TEST_PRESETS";
// A preset table is a few rows; anything larger is not one.
constexpr uint64_t PRESET_FILE_MAX_BYTES = 1 << 20;

// The rows of the test hook's file, built in place: the views point into `owned`,
// which never moves after that.
struct LoadedPresets {
  // Moving the struct hands over the vector's heap buffer, so the strings stay where they are and
  // the views in `rows` remain valid. A copy would have views into the source's strings.
  std::vector<PresetRow> owned;
  std::vector<ProviderPreset> rows;

  explicit LoadedPresets(std::vector<PresetRow> from) : owned(std::move(from)) {
    for (const PresetRow& r : owned) {
      rows.push_back({r.name, r.openai_base_url, r.anthropic_base_url, r.key_hint, r.model, r.vision_model, r.website,
                      r.balance_url ? std::optional<std::string_view>(*r.balance_url) : std::nullopt,
                      r.max_prompt_bytes});
    }
  }
};

std::optional<LoadedPresets> load_test_presets() {
  const char* path = std::getenv(TEST_PRESETS_VAR);
  if (!path || !*path) return std::nullopt;
  auto text = read_file(path, PRESET_FILE_MAX_BYTES);
  // A read error is put into the same Result as a parse error, so both are reported once below and
  // both fall back to the built-in table.
  Result<std::vector<PresetRow>> rows =
      text ? parse_preset_table(*text) : Result<std::vector<PresetRow>>(fail(text.error()));
  if (!rows) {
    const std::string line =
        fmt::format("{} {} 不可用，使用内置预设: {}", TEST_PRESETS_VAR, path, rows.error().full_text());
    std::fprintf(stderr, "%s\n", line.c_str());
    debug_log(line);
    return std::nullopt;
  }
  return LoadedPresets(std::move(*rows));
}

std::string_view trim_slashes(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return url;
}

// Only the configuration's URL is trimmed, so table URLs must carry no trailing slash;
// parse_preset_table refuses rows that do. The first row that agrees on URL and both model names
// wins.
const ProviderPreset* preset_at(const ModelConfig& m, ApiProtocol protocol) {
  auto url = trim_slashes(m.base_url);
  for (const auto& p : provider_presets())
    if (url == p.base_url(protocol) && m.model == p.model && m.vision_model == p.vision_model) return &p;
  return nullptr;
}

}  // namespace

std::span<const ProviderPreset> provider_presets() {
  // Loaded on the first call and kept, so later changes to the variable or the file have no
  // effect, and pointers into the table outlast the call.
  static const std::optional<LoadedPresets> loaded = load_test_presets();
  if (loaded) return loaded->rows;
  return PROVIDER_PRESETS;
}

Result<std::vector<PresetRow>> parse_preset_table(std::string_view text) {
  // With exceptions off, malformed text gives a discarded value, which is not an array and so
  // fails on the next line.
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_array()) return fail("预设表不是 JSON 数组");
  std::vector<PresetRow> rows;
  for (const nlohmann::json& item : j) {
    // Zero-based position of the item, used in the error texts. It stays in step because one bad
    // row fails the whole table.
    const size_t at = rows.size();
    if (!item.is_object()) return fail(fmt::format("预设 {} 不是对象", at));
    auto text_of = [&](const char* key) -> Result<std::string> {
      auto it = item.find(key);
      if (it == item.end() || !it->is_string()) return fail(fmt::format("预设 {} 缺少文本字段 {}", at, key));
      return it->get<std::string>();
    };
    PresetRow r;
    for (auto [key, field] : {std::pair{"name", &r.name},
                              {"openai_base_url", &r.openai_base_url},
                              {"anthropic_base_url", &r.anthropic_base_url},
                              {"key_hint", &r.key_hint},
                              {"model", &r.model},
                              {"vision_model", &r.vision_model},
                              {"website", &r.website}}) {
      auto v = text_of(key);
      if (!v) return fail(v.error());
      *field = std::move(*v);
    }
    // The key may be left out, but when present it must be a string; null is refused.
    if (item.contains("balance_url")) {
      auto v = text_of("balance_url");
      if (!v) return fail(v.error());
      r.balance_url = std::move(*v);
    }
    if (auto it = item.find("max_prompt_bytes"); it != item.end()) {
      // Zero, negative numbers and fractions are refused; without the key the row keeps
      // PresetRow's default.
      if (!it->is_number_unsigned() || it->get<uint64_t>() == 0)
        return fail(fmt::format("预设 {} 的 max_prompt_bytes 不是正整数", at));
      r.max_prompt_bytes = static_cast<size_t>(it->get<uint64_t>());
    }
    // As in the built-in table, a row's endpoints and its balance URL share one host:
    // the balance query sends the key of a configuration on that host there.
    const auto host = url_host(r.openai_base_url);
    // The OpenAI URL has to come first: it is compared with its own host, so a URL without a host
    // returns at `!h` before the empty `host` is dereferenced. Past this loop `host` is set, which
    // the balance check relies on.
    for (const std::string* url : {&r.openai_base_url, &r.anthropic_base_url}) {
      const auto h = url_host(*url);
      if (!h || url->ends_with('/') || !equals_ignore_ascii_case(*h, *host))
        return fail(fmt::format("预设 {} 的 Base URL 无效: {}", at, *url));
    }
    if (r.balance_url) {
      const auto b = url_host(*r.balance_url);
      if (!b || !equals_ignore_ascii_case(*b, *host))
        return fail(fmt::format("预设 {} 的余额接口不在其服务商的主机上: {}", at, *r.balance_url));
    }
    rows.push_back(std::move(r));
  }
  return rows;
}

const ProviderPreset* find_preset(const ModelConfig& model) { return preset_at(model, model.protocol); }

void apply_preset(ModelConfig& model, const ProviderPreset& preset) {
  model.base_url = preset.base_url(model.protocol);
  model.model = preset.model;
  model.vision_model = preset.vision_model;
}

// Call it after model.protocol has been changed: `old_protocol` finds the row, the new one picks
// the URL. A URL that matches no preset is the user's own and stays. True means base_url was
// rewritten.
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
  // Model names play no part here, so a configuration with a custom model on a preset's host still
  // gets that preset's balance URL.
  for (const auto& p : provider_presets()) {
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
  // A name that matches no model, such as one since renamed, falls back to the first model just as
  // an empty name does.
  if (!config.agent_model.empty())
    for (const auto& m : config.models)
      if (m.name == config.agent_model) return m;
  return config.models.front();
}

}  // namespace vorrel
