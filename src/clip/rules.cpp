#include "clip/rules.h"

#include <re2/re2.h>

#include <algorithm>
#include <chrono>

#include "base/text.h"
#include "clip/capture.h"
#include "config/debug_log.h"

namespace vorrel {

std::vector<AiTask> rule_tasks(const std::vector<AiTask>& tasks, const AutoRule& rule) {
  std::vector<AiTask> out;
  for (const auto& t : tasks) {
    if (t.enabled && t.rule == rule.name) out.push_back(t);
  }
  return out;
}

std::vector<CompiledRule> compile_rules(const Config& config) {
  std::vector<CompiledRule> out;
  for (const auto& rule : config.auto_rules) {
    std::string_view pattern = trim_unicode(rule.pattern);
    std::shared_ptr<const re2::RE2> regex;
    if (!pattern.empty()) {
      re2::RE2::Options opts;
      opts.set_log_errors(false);
      auto re = std::make_shared<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
      if (!re->ok()) {
        debug_log("自动化规则「" + rule.name + "」正则非法，已跳过: " + re->error());
        continue;
      }
      regex = std::move(re);
    }
    auto tasks = rule_tasks(config.tasks, rule);
    if (tasks.empty()) continue;
    out.push_back(
        CompiledRule{rule.name, std::move(tasks), std::move(regex), rule.max_chars, rule.cooldown_secs, rule.confirm});
  }
  return out;
}

namespace {
int64_t age_secs(MonoClock::time_point now, MonoClock::time_point then) {
  return std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(now - then).count());
}
}  // namespace

std::optional<RuleMatch> match_rules(const std::vector<CompiledRule>& rules, RuleCooldowns& cooldowns,
                                     const ClipItem& item, MonoClock::time_point now) {
  TaskKind kind = item_file_kind(item);
  for (const auto& rule : rules) {
    if (item.kind == ItemKind::Text && char_count(item.content) > rule.max_chars) continue;
    if (rule.regex && !re2::RE2::PartialMatch(item.content, *rule.regex)) continue;
    auto task = std::find_if(rule.tasks.begin(), rule.tasks.end(), [&](const AiTask& t) { return t.kind == kind; });
    if (task == rule.tasks.end()) continue;

    std::erase_if(cooldowns,
                  [&](const auto& rec) { return age_secs(now, rec.second) >= RULE_COOLDOWN_RETENTION_SECS; });
    std::string key = rule.name + "|" + item.hash;
    auto it = cooldowns.find(key);
    if (it != cooldowns.end() && static_cast<uint64_t>(age_secs(now, it->second)) < rule.cooldown_secs) continue;
    cooldowns[key] = now;
    return RuleMatch{rule.name, *task, rule.confirm};
  }
  return std::nullopt;
}

}  // namespace vorrel
