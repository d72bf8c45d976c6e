#pragma once
// The rules window: one card per automation rule of the working copy, with warnings
// for duplicate names and patterns that do not compile and a line on the tasks that
// use the rule. Opened from the tasks window; shares its working copy. Drawing
// collects requests, applied after the window is drawn. UI thread only.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"

#include "app/views/rules/rules_state.h"

namespace vorrel {

struct AppState;

inline constexpr const char* NEW_RULE_NAME = "新规则";
inline constexpr const char* RULES_WINDOW_ID = "自动化规则";
inline constexpr uint64_t MAX_CHARS_MIN = 50, MAX_CHARS_MAX = 100000;
inline constexpr uint64_t COOLDOWN_MIN = 5, COOLDOWN_MAX = 3600;

struct RulesWindowRequests {
  bool close = false, save_all = false, add_rule = false, add_builtin = false;
  std::optional<size_t> copy_rule, delete_rule;
};

struct RuleUsage {
  size_t tasks = 0, enabled = 0;
};

// The usage line of a card.
std::string rule_usage_text(RuleUsage usage);
std::vector<RuleUsage> rule_usage(const Config& config);
// Names that more than one rule bears (empty names never count).
std::set<std::string> duplicate_rule_names(const std::vector<AutoRule>& rules);
// Every built-in rule has a namesake among `rules` (false for no rules).
bool builtin_complete(const std::vector<AutoRule>& rules);
// The warning of a pattern that does not compile; none for a valid or blank one.
std::optional<std::string> pattern_warning(const std::string& pattern);
// "{name} {n}" with the smallest n from 2 that no rule bears.
std::string copy_rule_name(const std::vector<AutoRule>& rules, const std::string& name);

// One frame of the open window: drawn, then its requests applied.
void rules_window_frame(AppState& app, RulesViewState& view);
void apply_rules_requests(AppState& app, RulesViewState& view, const RulesWindowRequests& req);

}  // namespace vorrel
