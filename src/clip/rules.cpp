/*
 * Turns the automation rules of the settings into compiled matchers and picks the one that fires
 * for a stored entry. compile_rules trims a pattern, widens its classes through
 * unicode_class_pattern, compiles it and joins it with its tasks; match_rules then walks that list
 * in order and stops at the first rule that passes. The compiled list holds copies, so changed
 * settings take effect only after compiling again. The cooldown map is the one thing match_rules
 * changes.
 */
#include "clip/rules.h"

#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string_view>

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

namespace {

// White_Space code points, and every other code point, as bracket items.
constexpr std::string_view SPACE_ITEMS =
    R"(\x{9}-\x{D}\x{20}\x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})";
// Spelled out because a bracket cannot hold another negated bracket. It must stay the exact
// complement of SPACE_ITEMS: \x{85} is a space, so the ranges here stop at \x{84} and resume at
// \x{86}.
constexpr std::string_view NOT_SPACE_ITEMS =
    R"(\x{0}-\x{8}\x{E}-\x{1F}\x{21}-\x{84}\x{86}-\x{9F}\x{A1}-\x{167F}\x{1681}-\x{1FFF}\x{200B}-\x{2027})"
    R"(\x{202A}-\x{202E}\x{2030}-\x{205E}\x{2060}-\x{2FFF}\x{3001}-\x{10FFFF})";
// Letters, marks, decimal and letter numbers, connectors, and the two joiners.
constexpr std::string_view WORD_ITEMS = R"(\p{L}\p{M}\p{Nd}\p{Nl}\p{Pc}\x{200C}\x{200D})";

// The bracket items that stand for `\c` inside a bracket, or none for other escapes
// (and for \W, which has no item form).
std::optional<std::string> class_items(char c) {
  switch (c) {
    case 's':
      return std::string(SPACE_ITEMS);
    case 'S':
      return std::string(NOT_SPACE_ITEMS);
    case 'd':
      return std::string(R"(\p{Nd})");
    case 'D':
      return std::string(R"(\P{Nd})");
    case 'w':
      return std::string(WORD_ITEMS);
    default:
      return std::nullopt;
  }
}

// Rewrites the bracket expression starting at p[i] == '['; sets `i` past it. False
// when it does not end (the engine then reports the pattern).
bool rewrite_bracket(std::string_view p, size_t& i, std::string& out) {
  size_t j = i + 1;
  bool negated = j < p.size() && p[j] == '^';
  if (negated) ++j;
  std::string items;
  bool has_not_word = false;
  for (bool first = true; j < p.size(); first = false) {
    char c = p[j];
    // A `]` in first place, also right after `^`, is a literal: `[]a]` is the set of `]` and `a`.
    if (c == ']' && !first) break;
    // A named class such as `[:alpha:]` is copied whole, or its own `]` would end the bracket
    // early.
    if (c == '[' && j + 1 < p.size() && p[j + 1] == ':') {
      size_t end = p.find(":]", j + 2);
      if (end == std::string_view::npos) return false;
      items.append(p.substr(j, end + 2 - j));
      j = end + 2;
      continue;
    }
    // An escape is taken as a pair, so the `]` of `\]` does not close the bracket.
    if (c == '\\' && j + 1 < p.size()) {
      char e = p[j + 1];
      if (auto repl = class_items(e)) {
        items += *repl;
      } else if (e == 'W') {
        has_not_word = true;
      } else {
        items.append(p.substr(j, 2));
      }
      j += 2;
      continue;
    }
    items.push_back(c);
    ++j;
  }
  if (j >= p.size()) return false;
  std::string_view original = p.substr(i, j + 1 - i);
  // `i` and `out` change only from here on, so a false return leaves both as the caller had them.
  i = j + 1;
  std::string not_word = "[^" + std::string(WORD_ITEMS) + "]";
  if (!has_not_word) {
    out += negated ? "[^" : "[";
    out += items;
    out += "]";
  } else if (!negated) {
    // A union with \W becomes an alternation: `[_\W]+` gives `(?:[_]|[^…])+`. The group makes a
    // following quantifier cover both halves, and being non-capturing it leaves group numbers
    // alone.
    out += items.empty() ? not_word : "(?:[" + items + "]|" + not_word + ")";
  } else if (items.empty()) {
    out += "[" + std::string(WORD_ITEMS) + "]";
  } else {
    out += original;
  }
  return true;
}

}  // namespace

std::string unicode_class_pattern(std::string_view p) {
  std::string out;
  out.reserve(p.size());
  for (size_t i = 0; i < p.size();) {
    char c = p[i];
    if (c == '[') {
      size_t at = i;
      if (rewrite_bracket(p, i, out)) continue;
      // `i` has not moved, so the loop has to end here or it would meet the same bracket forever.
      out.append(p.substr(at));  // unterminated: left for the engine to report
      break;
    }
    if (c != '\\' || i + 1 >= p.size()) {
      out.push_back(c);
      ++i;
      continue;
    }
    char e = p[i + 1];
    if (e == 'Q') {
      // Literal text up to \E (or the end).
      size_t end = p.find("\\E", i + 2);
      // Quoted text is copied unread, so the `[` and `\d` in `\Q[\d\E` are not rewritten.
      size_t stop = end == std::string_view::npos ? p.size() : end + 2;
      out.append(p.substr(i, stop - i));
      i = stop;
      continue;
    }
    if (e == 'W') {
      out += "[^" + std::string(WORD_ITEMS) + "]";
    } else if (e == 'd' || e == 'D') {
      // \p{Nd} and \P{Nd} stand on their own outside a bracket; the item lists for \s, \S and \w
      // need one around them.
      out += *class_items(e);
    } else if (auto items = class_items(e)) {
      out += "[" + *items + "]";
    } else {
      // Both characters are consumed together, so in `\\d` the `d` stays a plain letter, and `\[`
      // opens no bracket.
      out.append(p.substr(i, 2));
    }
    i += 2;
  }
  return out;
}

std::optional<std::string> rule_pattern_error(std::string_view pattern) {
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  const std::string unicode = unicode_class_pattern(pattern);
  const re2::RE2 re(re2::StringPiece(unicode.data(), unicode.size()), opts);
  if (re.ok()) return std::nullopt;
  return re.error();
}

std::vector<CompiledRule> compile_rules(const Config& config) {
  std::vector<CompiledRule> out;
  for (const auto& rule : config.auto_rules) {
    std::string_view pattern = trim_unicode(rule.pattern);
    std::shared_ptr<const re2::RE2> regex;
    if (!pattern.empty()) {
      re2::RE2::Options opts;
      opts.set_log_errors(false);
      std::string unicode = unicode_class_pattern(pattern);
      auto re = std::make_shared<const re2::RE2>(re2::StringPiece(unicode.data(), unicode.size()), opts);
      if (!re->ok()) {
        debug_log("自动化规则「" + rule.name + "」正则非法，已跳过: " + re->error());
        continue;
      }
      regex = std::move(re);
    }
    auto tasks = rule_tasks(config.tasks, rule);
    // Checked after compiling, so a bad pattern is logged even when the rule has no task.
    if (tasks.empty()) continue;
    out.push_back(
        CompiledRule{rule.name, std::move(tasks), std::move(regex), rule.max_chars, rule.cooldown_secs, rule.confirm});
  }
  return out;
}

namespace {
int64_t age_secs(MonoClock::time_point now, MonoClock::time_point then) {
  // Part seconds are dropped, so 59.9 s counts as 59 and a 60 s cooldown still holds. A `then`
  // later than `now` gives 0, as if just fired.
  return std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(now - then).count());
}
}  // namespace

std::optional<RuleMatch> match_rules(const std::vector<CompiledRule>& rules, RuleCooldowns& cooldowns,
                                     const ClipItem& item, MonoClock::time_point now) {
  TaskKind kind = item_file_kind(item);
  for (const auto& rule : rules) {
    // The limit binds text entries only, and a length equal to it passes.
    if (item.kind == ItemKind::Text && char_count(item.content) > rule.max_chars) continue;
    if (rule.regex && !re2::RE2::PartialMatch(item.content, *rule.regex)) continue;
    auto task = std::find_if(rule.tasks.begin(), rule.tasks.end(), [&](const AiTask& t) { return t.kind == kind; });
    if (task == rule.tasks.end()) continue;

    // Runs before the lookup, so the retention time is also the longest cooldown that can take
    // effect.
    std::erase_if(cooldowns,
                  [&](const auto& rec) { return age_secs(now, rec.second) >= RULE_COOLDOWN_RETENTION_SECS; });
    std::string key = rule.name + "|" + item.hash;
    auto it = cooldowns.find(key);
    // A rule still cooling down is passed over, and a later one may fire instead. With
    // cooldown_secs 0 the test is never true.
    if (it != cooldowns.end() && static_cast<uint64_t>(age_secs(now, it->second)) < rule.cooldown_secs) continue;
    cooldowns[key] = now;
    return RuleMatch{rule.name, *task, rule.confirm};
  }
  return std::nullopt;
}

}  // namespace vorrel
