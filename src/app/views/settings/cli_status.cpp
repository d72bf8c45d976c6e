/*
 * Turns model configurations and program paths into the texts and ok flags that the settings page
 * shows. The configurations are first reduced to name, protocol and whether the key is empty; the
 * model check then works on that list alone, while the path check asks the file system.
 */
#include "app/views/settings/cli_status.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/text.h"

namespace vorrel {

std::vector<std::string> config_names(const std::vector<ModelConfig>& models) {
  std::vector<std::string> out;
  for (const ModelConfig& m : models) out.push_back(m.name);
  return out;
}

std::vector<CliChoice> cli_config_choices(const std::vector<ModelConfig>& models) {
  std::vector<CliChoice> out;
  for (const ModelConfig& m : models) out.push_back({m.name, m.protocol == ApiProtocol::Anthropic, m.api_key.empty()});
  return out;
}

CliPathStatus cli_path_status(std::string_view path, const std::optional<std::string>& detected) {
  CliPathStatus s;
  if (detected) {
    std::string_view d = *detected;
    // Strips one pair of enclosing quotes for the hint; the size test keeps a lone quote from
    // matching as both ends.
    if (d.size() >= 2 && d.front() == '"' && d.back() == '"') d = d.substr(1, d.size() - 2);
    s.hint = std::string(d);
  } else {
    s.hint = "留空自动探测（未检测到）";
  }
  const std::string_view p = trim_unicode(path);
  if (!p.empty()) {
    std::error_code ec;
    // With an error_code this does not throw; a failed query counts as an invalid path.
    const auto info = std::filesystem::status(std::string(p), ec);
    const bool exists = !ec && std::filesystem::exists(info);
    s.ok = exists;
    s.status = exists ? "√ 有效" : "× 路径无效";
    s.hover = "任务将使用该路径";
  } else if (detected) {
    s.ok = true;
    s.status = "√ 已自动探测";
    s.hover = "留空自动使用：" + *detected;
  } else {
    s.status = "× 未检测到";
    s.hover = "对应执行方式的任务不可运行；安装后重启软件，或手动指定命令位置";
  }
  return s;
}

// The first failed check decides: a missing key is reported before a wrong protocol.
CliModelStatus cli_model_status(std::string_view model, const std::vector<CliChoice>& choices, bool needs_anthropic) {
  auto it = std::find_if(choices.begin(), choices.end(), [&](const CliChoice& c) { return c.name == model; });
  if (it == choices.end()) return {"× 配置已不存在", false};
  if (it->key_missing) return {"× 未填 Key", false};
  if (needs_anthropic && !it->is_anthropic) return {"× 需 Anthropic 协议", false};
  return {"√ 仅软件内生效", true};
}

}  // namespace vorrel
