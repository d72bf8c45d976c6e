/*
 * Looks up the model configuration chosen for a program by name and refuses one that is gone, has
 * no API key or speaks a protocol the program cannot use.
 */
#include "ai/cli/oneshot.h"

#include <fmt/format.h>

namespace vorrel {

Result<std::optional<ModelConfig>> check_cli_model_config(const Config& config, CliKind kind) {
  const std::string& name = kind == CliKind::Claude ? config.claude_model : config.opencode_model;
  // An empty name is no error: the program then runs with its own configuration.
  if (name.empty()) return std::optional<ModelConfig>{};
  const ModelConfig* found = nullptr;
  for (const auto& m : config.models) {
    if (m.name == name) {
      found = &m;
      break;
    }
  }
  if (!found) {
    return fail(fmt::format("设置里为 {} 选用的大模型配置「{}」已不存在，请在「设置」中重选", cli_label(kind), name));
  }
  if (found->api_key.empty()) {
    // For a locked key the reason from usable_api_key is reported in place of the missing key
    // message.
    if (found->api_key_locked) {
      auto key = usable_api_key(*found);
      if (!key) return fail(key.error());
    }
    return fail(fmt::format("大模型配置「{}」未填 API Key（请在「设置」中填写）", name));
  }
  if (kind == CliKind::Claude && found->protocol == ApiProtocol::Openai) {
    return fail(fmt::format(
        "Claude Code 只能使用 Anthropic 协议的配置（「{}」是 OpenAI 兼容协议，请在「设置」中切换协议或改选其他配置）",
        name));
  }
  return std::optional<ModelConfig>{*found};
}

}  // namespace vorrel
