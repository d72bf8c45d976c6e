#include "clip/rules.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/hash.h"
#include "support/temp_dir.h"

using namespace vorrel;
using namespace std::chrono_literals;

namespace {

AiTask task(std::string name, std::string rule, TaskKind kind = TaskKind::Text, bool enabled = true) {
  AiTask t;
  t.name = std::move(name);
  t.rule = std::move(rule);
  t.kind = kind;
  t.enabled = enabled;
  return t;
}

AutoRule rule(std::string name, std::string pattern, uint64_t cooldown = 60, uint64_t max_chars = 2000,
              bool confirm = false) {
  AutoRule r;
  r.name = std::move(name);
  r.pattern = std::move(pattern);
  r.cooldown_secs = cooldown;
  r.max_chars = max_chars;
  r.confirm = confirm;
  return r;
}

ClipItem text(const std::string& s) {
  ClipItem it;
  it.kind = ItemKind::Text;
  it.content = s;
  it.hash = sha256_hex(s);
  return it;
}

ClipItem files(const std::string& paths) {
  ClipItem it = text(paths);
  it.kind = ItemKind::Files;
  return it;
}

ClipItem image() {
  ClipItem it;
  it.kind = ItemKind::Image;
  it.hash = sha256_hex("png bytes");
  return it;
}

std::vector<CompiledRule> compile(std::vector<AutoRule> rules, std::vector<AiTask> tasks) {
  Config c;
  c.auto_rules = std::move(rules);
  c.tasks = std::move(tasks);
  return compile_rules(c);
}

std::optional<std::string> fired_task(const std::vector<CompiledRule>& rules, const ClipItem& item) {
  RuleCooldowns cd;
  auto m = match_rules(rules, cd, item);
  if (!m) return std::nullopt;
  return m->task.name;
}

}  // namespace

TEST(CompileRules, SkipsBadPatternsAndRulesWithoutEnabledTasks) {
  test::TempDataDir data;
  auto rules = compile({rule("坏", "(unclosed"), rule("无任务", "x"), rule("全禁用", "x"), rule("空白", "  \u3000 "),
                        rule("好", "^ab", 5, 10, true)},
                       {task("t1", "坏"), task("off", "全禁用", TaskKind::Text, false), task("b", "好"),
                        task("all", "空白"), task("a", "好", TaskKind::Image), task("x", "其他")});
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0].name, "空白");
  EXPECT_FALSE(rules[0].regex);  // blank after trimming Unicode white space
  EXPECT_EQ(rules[1].name, "好");
  ASSERT_TRUE(rules[1].regex);
  ASSERT_EQ(rules[1].tasks.size(), 2u);
  EXPECT_EQ(rules[1].tasks[0].name, "b");  // task order, not kind order
  EXPECT_EQ(rules[1].tasks[1].name, "a");
  EXPECT_EQ(rules[1].max_chars, 10u);
  EXPECT_EQ(rules[1].cooldown_secs, 5u);
  EXPECT_TRUE(rules[1].confirm);

  std::string log = test::read_all(data.path() / "debug.log");
  EXPECT_NE(log.find("] 自动化规则「坏」正则非法，已跳过: "), std::string::npos) << log;
  EXPECT_EQ(log.find("无任务"), std::string::npos);  // left out silently
}

TEST(CompileRules, BuiltInPatternsCompileAndMatchAsDescribed) {
  test::TempDataDir data;
  auto defaults = default_auto_rules();
  std::vector<AiTask> tasks;
  for (const auto& r : defaults) {
    tasks.push_back(task(r.name + " text", r.name));
    tasks.push_back(task(r.name + " pdf", r.name, TaskKind::Pdf));
  }
  auto rules = compile(defaults, tasks);
  ASSERT_EQ(rules.size(), 3u);
  struct Case {
    ClipItem item;
    std::optional<std::string> fired;
  } cases[] = {
      {text("  https://example.com/a?b=1 \n"), "URL text"},
      {text("see https://example.com"), std::nullopt},
      {text("mail me: a.b+c@example.org thanks"), "邮箱 text"},
      {text("report.PDF"), "PDF 文件 text"},
      {files("/home/u/report.pdf"), "PDF 文件 pdf"},
      {text("report.pdf\n"), std::nullopt},  // "$" is the end of the text only
  };
  for (const auto& c : cases) EXPECT_EQ(fired_task(rules, c.item), c.fired) << c.item.content;
}

TEST(MatchRules, LengthExpressionAndTaskKind) {
  auto rules = compile({rule("长", "", 60, 2000)}, {task("t", "长")});
  struct Case {
    std::string content;
    bool fires;
  } cases[] = {
      {std::string(2000, 'a'), true},
      {std::string(2001, 'a'), false},
      {[] {
         std::string s;
         for (int i = 0; i < 2000; ++i) s += "字";
         return s;
       }(),
       true},  // characters, not bytes
  };
  for (const auto& c : cases) EXPECT_EQ(fired_task(rules, text(c.content)).has_value(), c.fires);

  // Files and pictures are not limited by length, and a blank pattern takes every
  // entry that has a task of its kind.
  auto any = compile({rule("任意", " ", 60, 1)}, {task("txt", "任意"), task("img", "任意", TaskKind::Image)});
  EXPECT_EQ(fired_task(any, image()), "img");
  EXPECT_EQ(fired_task(any, files("/a/b.png\n/a/c.txt")), "img");
  EXPECT_EQ(fired_task(any, files("/a/c.txt")), std::nullopt);  // no File task
  EXPECT_EQ(fired_task(any, text("xx")), std::nullopt);         // over max_chars 1

  // An image entry's content is empty: a pattern needing a character never matches it.
  auto dot = compile({rule("点", ".")}, {task("img", "点", TaskKind::Image)});
  EXPECT_EQ(fired_task(dot, image()), std::nullopt);

  // A PDF copied as a file needs a Pdf task; the first task of that kind is taken.
  auto pdf = compile({rule("P", "(?i)\\.pdf$")}, {task("t", "P")});
  EXPECT_EQ(fired_task(pdf, files("/x/a.pdf")), std::nullopt);
  pdf = compile({rule("P", "(?i)\\.pdf$")},
                {task("t", "P"), task("p1", "P", TaskKind::Pdf), task("p2", "P", TaskKind::Pdf)});
  EXPECT_EQ(fired_task(pdf, files("/x/a.pdf")), "p1");
}

TEST(MatchRules, CooldownPerRuleAndContent) {
  auto rules = compile({rule("R", "", 10)}, {task("t", "R")});
  RuleCooldowns cd;
  auto t0 = MonoClock::now();
  auto a = text("a"), b = text("b");
  EXPECT_TRUE(match_rules(rules, cd, a, t0));
  EXPECT_FALSE(match_rules(rules, cd, a, t0 + 9s));   // still cooling down
  EXPECT_TRUE(match_rules(rules, cd, b, t0 + 9s));    // another content fires at once
  EXPECT_TRUE(match_rules(rules, cd, a, t0 + 10s));   // exactly the cooldown later
  EXPECT_FALSE(match_rules(rules, cd, a, t0 + 15s));  // measured from the last firing
  EXPECT_EQ(cd.count("R|" + a.hash), 1u);

  auto zero = compile({rule("Z", "", 0)}, {task("t", "Z")});
  RuleCooldowns cd0;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(match_rules(zero, cd0, a, t0));

  // Records an hour old are dropped first, so a longer cooldown acts as one hour.
  auto day = compile({rule("D", "", 86400)}, {task("t", "D")});
  RuleCooldowns cdd;
  EXPECT_TRUE(match_rules(day, cdd, a, t0));
  EXPECT_FALSE(match_rules(day, cdd, a, t0 + 3599s));
  cdd["other|x"] = t0;
  EXPECT_TRUE(match_rules(day, cdd, a, t0 + 3600s));
  EXPECT_EQ(cdd.size(), 1u);  // the stale record of another key went too
}

TEST(MatchRules, NextRuleFiresWhileTheFirstCoolsDown) {
  auto rules = compile({rule("一", "", 60, 2000, true), rule("二", "", 60)}, {task("t1", "一"), task("t2", "二")});
  RuleCooldowns cd;
  auto t0 = MonoClock::now();
  auto item = text("same");
  auto first = match_rules(rules, cd, item, t0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->rule, "一");
  EXPECT_TRUE(first->confirm);
  EXPECT_EQ(cd.size(), 1u);  // the later rule was not looked at
  auto second = match_rules(rules, cd, item, t0 + 1s);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->rule, "二");
  EXPECT_EQ(second->task.name, "t2");
  EXPECT_FALSE(second->confirm);
  EXPECT_FALSE(match_rules(rules, cd, item, t0 + 2s));
}

// The engine's \s \d \w are ASCII only; patterns get their Unicode meaning, so the
// built-in URL rule does not fire on a link followed by an ideographic space and
// Chinese text.
TEST(CompileRules, ClassEscapesHaveTheirUnicodeMeaning) {
  test::TempDataDir data;
  struct Case {
    const char* pattern;
    const char* content;
    bool fires;
  } cases[] = {
      {R"(^\s*https?://\S+\s*$)", "https://example.com\u3000中文", false},
      {R"(^\s*https?://\S+\s*$)", "\u3000https://example.com/路径\u3000\n", true},
      {R"(^\s*https?://\S+\s*$)", "https://example.com\u00a0x", false},
      {R"(^\d+$)", "１２３", true},  // full-width digits
      {R"(^\D+$)", "１２３", false},
      {R"(^\w+$)", "中文ＡＢ_ä", true},
      {R"(^\W+$)", "，。！\u3000", true},
      {R"(^\W+$)", "中", false},
      {R"(^[\s,]+$)", "\u3000,\u2028", true},
      {R"(^[^\s]+$)", "中\u3000文", false},
      {R"(^[\S]+$)", "中文", true},
      {R"(^[\w-]+$)", "中-文", true},
      {R"(^[^\W]+$)", "中文", true},
      {R"(^[^\W]+$)", "中 文", false},
      {R"(^[a\W]+$)", "a，a", true},
      {R"(^[a\W]+$)", "b", false},
      {R"(^[\d\s]+$)", "１ ２\u3000", true},
      {R"(^[[:alpha:]\s]+$)", "ab\u3000", true},
      {R"(^[]\s]+$)", "]\u3000]", true},
      // Escaped backslashes and quoted text keep their letters.
      {R"(^\\s$)", "\\s", true},
      {R"(^\\s$)", "\u3000", false},
      {R"(^\Q\s\E$)", "\\s", true},
      // \b stays as the engine has it (ASCII word boundaries).
      {R"(\bab\b)", "中ab中", true},
  };
  for (const auto& c : cases) {
    auto rules = compile({rule("r", c.pattern)}, {task("t", "r")});
    ASSERT_EQ(rules.size(), 1u) << c.pattern << " → " << unicode_class_pattern(c.pattern);
    EXPECT_EQ(fired_task(rules, text(c.content)).has_value(), c.fires)
        << c.pattern << " on " << c.content << " as " << unicode_class_pattern(c.pattern);
  }
  // A pattern that does not end its bracket is still reported by the engine.
  EXPECT_TRUE(compile({rule("r", R"([\s)")}, {task("t", "r")}).empty());
}
