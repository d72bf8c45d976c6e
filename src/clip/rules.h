#pragma once
// Automation rules: the AutoRules of the settings compiled for matching, and the
// choice of the rule (and task) that fires for a stored entry.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/time.h"
#include "config/config.h"
#include "config/tasks.h"
#include "db/item.h"

namespace re2 {
class RE2;
}

namespace vorrel {

// Cooldown records this old or older are dropped.
inline constexpr int64_t RULE_COOLDOWN_RETENTION_SECS = 3600;

struct CompiledRule {
  std::string name;
  std::vector<AiTask> tasks;  // enabled tasks bound to the rule, in task order; never empty
  // The trimmed pattern; none when it is blank, which matches every entry.
  std::shared_ptr<const re2::RE2> regex;
  uint64_t max_chars = 0;
  uint64_t cooldown_secs = 0;
  bool confirm = false;
};

struct RuleMatch {
  std::string rule;
  AiTask task;
  bool confirm = false;
};

// Key: rule name + "|" + content hash; value: when the rule last fired for it.
using RuleCooldowns = std::unordered_map<std::string, MonoClock::time_point>;

// The pattern with \s \S \d \D \w \W given their Unicode meaning (white space,
// decimal digits, word characters of every script), outside and inside brackets; the
// regular-expression engine reads them as ASCII only. Escaped backslashes and \Q…\E
// stay as they are, \b too. The one form the engine cannot express, \W inside a
// negated bracket next to other items, keeps its ASCII meaning.
std::string unicode_class_pattern(std::string_view pattern);

// The engine's error text when `pattern` (with the Unicode classes above) does not
// compile; none when it does.
std::optional<std::string> rule_pattern_error(std::string_view pattern);

// Never fails: a pattern that does not compile is logged and its rule left out, as
// is a rule without an enabled task of its own.
std::vector<CompiledRule> compile_rules(const Config& config);

// Copies of the enabled tasks whose `rule` equals the rule's name, in task order.
std::vector<AiTask> rule_tasks(const std::vector<AiTask>& tasks, const AutoRule& rule);

// The first rule whose length limit, expression, task kind and cooldown let it fire
// for `item`; records the firing. Caller holds the rules lock, then the cooldowns lock.
std::optional<RuleMatch> match_rules(const std::vector<CompiledRule>& rules, RuleCooldowns& cooldowns,
                                     const ClipItem& item, MonoClock::time_point now = MonoClock::now());

}  // namespace vorrel
