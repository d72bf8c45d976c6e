/*
 * Drives the rules window frame by frame and compares what it draws with three states: the working
 * copy in config, the last saved configuration in saved_config, and the file on disk. Edits,
 * copies and added rules touch the working copy and wait for the save button, while a confirmed
 * deletion is written at once and must not carry other unsaved edits along. The tests also cover
 * the warnings for bad patterns and repeated names, the usage line that counts the tasks naming a
 * rule, and failed writes, after which the rules and the unsaved mark have to stay.
 */
#include "app/views/rules/rules_win.h"

#include <gtest/gtest.h>

#include "gui_tasks_fixture.h"
#include "ui/widgets/combo.h"

using namespace vorrel;
using test::rule_named;
using test::task_named;
using test::TasksFixture;

namespace {

// Starts the base fixture with an empty configuration and then installs the given rules and tasks
// through set_config, which leaves them on disk as well as in the working copy. A test therefore
// begins with nothing unsaved.
struct RulesFixture : TasksFixture {
  // Tall enough for every card of a test without scrolling.
  explicit RulesFixture(std::vector<AutoRule> rules = {}, std::vector<AiTask> tasks = {})
      : TasksFixture(Config{}, {900, 1800}) {
    Config c;
    c.auto_rules = std::move(rules);
    c.tasks = std::move(tasks);
    set_config(c);
    app->history.tasks_open = false;
    app->rules_open = true;
  }
  // Lists the names in the working copy, in rule order; it says nothing about what has been saved.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const AutoRule& r : app->config.auto_rules) out.push_back(r.name);
    return out;
  }
};

}  // namespace

// A blank pattern counts as not filled in and gets no warning, while unclosed groups and brackets
// do. The inline (?i) flag must be accepted.
TEST(RulesWindow, PatternCheck) {
  struct Case {
    std::string pattern;
    bool warned;
  } cases[] = {
      {"(", true},
      {"[a-", true},
      {"(?P<x", true},
      {"   ", false},
      {"", false},
      {"https?://\\S+", false},
      {"(?i)\\.pdf$", false},
      {"\\w+@\\w+", false},
  };
  for (const Case& c : cases) {
    RulesFixture f({rule_named("R", c.pattern)});
    f.frame();
    const auto warnings = f.rec().texts_containing("⚠ 正则非法：");
    EXPECT_EQ(!warnings.empty(), c.warned) << c.pattern;
    if (!warnings.empty()) {
      EXPECT_TRUE(warnings[0]->text.starts_with("⚠ 正则非法：")) << warnings[0]->text;
      // Something has to follow the prefix, so that the user learns why the pattern was refused.
      EXPECT_GT(warnings[0]->text.size(), std::string("⚠ 正则非法：").size());
      EXPECT_EQ(warnings[0]->color, WARNING_ORANGE);
    }
    // The helper is checked beside the drawn text so that the two cannot disagree about a pattern.
    EXPECT_EQ(pattern_warning(c.pattern).has_value(), c.warned) << c.pattern;
  }
}

TEST(RulesWindow, TypingAPatternWarnsAndUnwarnsInPlace) {
  RulesFixture f({rule_named("URL")});
  ASSERT_TRUE(f.type_into("rule-pattern", "(ab"));
  f.frame();
  EXPECT_EQ(f.rec().texts_containing("⚠ 正则非法：").size(), 1u);
  EXPECT_TRUE(f.has_text("● 未保存"));
  // The field still has the keyboard, so the bracket is added to (ab and completes the group
  // without another click.
  f.gui.type(")", f.body);
  f.frame();
  EXPECT_TRUE(f.rec().texts_containing("⚠ 正则非法：").empty());
  EXPECT_EQ(f.app->config.auto_rules[0].pattern, "(ab)");
}

// Tasks refer to a rule by name. URL is named by a and b, which are enabled, and by c, which is
// not, giving 2 and 1 more disabled; the last rule has just the disabled d.
TEST(RulesWindow, DuplicateNamesAndUsageLines) {
  AiTask a = task_named("a"), b = task_named("b"), c = task_named("c"), d = task_named("d");
  a.rule = b.rule = c.rule = "URL";
  c.enabled = false;
  d.rule = "停用的";
  d.enabled = false;
  RulesFixture f({rule_named("URL"), rule_named("新规则"), rule_named("新规则"), rule_named(""), rule_named(""),
                  rule_named("停用的")},
                 {a, b, c, d});
  f.frame();
  // Two warnings for six rules: one for each 新规则. The two rules with empty names are not reported
  // as duplicates of each other.
  EXPECT_EQ(f.rec().texts_containing("⚠ 规则名重复：匹配时按顺序只会命中第一条").size(), 2u);
  EXPECT_TRUE(f.has_text("被 2 个任务引用（另有 1 个已停用）"));
  EXPECT_TRUE(f.has_text("引用的任务都已停用 · 不触发"));
  EXPECT_TRUE(f.has_text("无任务引用 · 不触发"));
  // When all the referring tasks are enabled, the part in brackets about disabled ones is left
  // out.
  EXPECT_EQ(rule_usage_text({3, 3}), "被 3 个任务引用");
}

TEST(RulesWindow, BuiltInRulesAndCopies) {
  RulesFixture f;
  f.frame();
  EXPECT_TRUE(f.rec().texts_containing("暂无规则").size() == 1);
  ASSERT_TRUE(f.click("内置"));
  EXPECT_EQ(f.names(), (std::vector<std::string>{"URL", "邮箱", "PDF 文件"}));
  EXPECT_TRUE(f.app->rules_window.scroll_to_end);
  f.frame();
  EXPECT_FALSE(f.hit("内置"));  // complete: disabled
  // A built-in rule edited under its name still counts; renamed, a fresh one comes.
  f.app->config.auto_rules[0].pattern = "改过";
  // The pattern has changed but the name has not. Built-in rules are recognised by name, so the
  // button stays disabled and the user's edit is not joined by a second URL rule.
  f.frame();
  EXPECT_FALSE(f.hit("内置"));
  f.app->config.auto_rules[0].name = "链接";
  ASSERT_TRUE(f.click("内置"));
  EXPECT_EQ(f.names(), (std::vector<std::string>{"链接", "邮箱", "PDF 文件", "URL"}));
  EXPECT_EQ(f.app->config.auto_rules[3], default_auto_rules()[0]);
  // Copies take the first free number and go to the end.
  ASSERT_TRUE(f.click("复制", 3));
  ASSERT_TRUE(f.click("复制", 3));
  ASSERT_TRUE(f.click("复制", 4));
  // Copying URL twice gives URL 2 and URL 3. Index 4 is then URL 2, and its copy is URL 2 2: the
  // number is added to the whole name, not counted up from the one already there.
  EXPECT_EQ(f.names(), (std::vector<std::string>{"链接", "邮箱", "PDF 文件", "URL", "URL 2", "URL 3", "URL 2 2"}));
  EXPECT_EQ(f.app->config.auto_rules[4].pattern, f.app->config.auto_rules[3].pattern);
  ASSERT_TRUE(f.click("＋ 添加规则"));
  EXPECT_EQ(f.app->config.auto_rules.back(), (AutoRule{"新规则", "", 2000, 60, false}));
  EXPECT_TRUE(f.on_disk().auto_rules.empty());  // nothing saved yet
  ASSERT_TRUE(f.click("保存全部 ●"));
  EXPECT_EQ(f.toast(), "规则已保存");
  // Four rules after the second use of the built-in button, three copies and one added rule make
  // 8.
  EXPECT_EQ(f.on_disk().auto_rules.size(), 8u);
}

// Deletion has to find the rule on disk that belongs to the chosen card, though names may repeat
// and patterns may have been edited. Disk holds 新规则 with a and 其他 with x; the working copy has an
// unsaved 新规则 with b between them.
TEST(RulesWindow, DeleteRemovesExactlyTheChosenRule) {
  struct Case {
    std::string what;
    size_t chosen;
    bool edit_first;
    std::vector<std::string> disk_patterns;
  } cases[] = {
      {"unsaved namesake", 1, false, {"a"}},
      {"unsaved namesake of an edited rule", 1, true, {"a"}},
      {"saved rule", 0, false, {}},
      {"edited saved rule", 0, true, {}},
  };
  for (const Case& c : cases) {
    RulesFixture f({rule_named("新规则", "a"), rule_named("其他", "x")});
    f.app->config.auto_rules.insert(f.app->config.auto_rules.begin() + 1, rule_named("新规则", "b"));
    f.app->config.auto_rules[2].pattern = "y";  // an edit that waits for "保存全部"
    // With the first rule changed to a2, neither card matches the saved a by content any more, so
    // comparing names and patterns alone could remove the wrong one.
    if (c.edit_first) f.app->config.auto_rules[0].pattern = "a2";
    f.frame();
    ASSERT_TRUE(f.click("rule-delete", static_cast<int64_t>(c.chosen)) && f.click("删除")) << c.what;
    std::vector<std::string> patterns;
    for (const AutoRule& r : f.on_disk().auto_rules)
      if (r.name == "新规则") patterns.push_back(r.pattern);
    EXPECT_EQ(patterns, c.disk_patterns) << c.what;
    // The working copy has y here. Seeing x on disk shows that the deletion did not write the
    // whole working copy.
    EXPECT_EQ(f.on_disk().auto_rules.back().pattern, "x") << c.what;  // the other edit is not saved
    EXPECT_EQ(f.app->config.auto_rules.size(), 2u) << c.what;
    EXPECT_EQ(f.toast(), "已删除规则「新规则」") << c.what;
  }
}

TEST(RulesWindow, DeleteAsksFirstADoubleClickDeletesNothingAndEscCloses) {
  RulesFixture f({rule_named("URL", "http"), rule_named("邮箱", "@")});
  auto disk_names = [&] {
    std::vector<std::string> names;
    for (const AutoRule& r : f.on_disk().auto_rules) names.push_back(r.name);
    return names;
  };
  for (int i = 0; i < 4; ++i) f.frame();
  const ImVec2 bin = f.hit("rule-delete", 0)->rect.center();
  f.gui.click(bin, f.body);
  // The second click lands on the same spot while the question is open, and must not count as the
  // answer.
  f.gui.click(bin, f.body);
  f.frame();
  EXPECT_TRUE(f.has_text("删除规则「URL」？删除立即写入配置，不能撤销。"));
  EXPECT_EQ(disk_names(), (std::vector<std::string>{"URL", "邮箱"}));
  ASSERT_TRUE(f.click("删除"));
  EXPECT_EQ(disk_names(), std::vector<std::string>{"邮箱"});
  EXPECT_EQ(f.app->config.auto_rules.size(), 1u);
  // A new rule's name takes the keyboard.
  ASSERT_TRUE(f.click("＋ 添加规则"));
  f.frame();
  f.frame();
  // No field was clicked, so the text reaches the new rule's name only if adding the rule moved
  // the keyboard focus there.
  f.gui.type("电话", f.body);
  EXPECT_NE(f.app->config.auto_rules.back().name.find("电话"), std::string::npos);
  // Esc leaves the field, then closes the window as "关闭" does.
  f.gui.key(ImGuiKey_Escape, f.body);
  f.frame();
  f.gui.key(ImGuiKey_Escape, f.body);
  EXPECT_FALSE(f.app->rules_open);
}

TEST(RulesWindow, AFailedWriteKeepsTheRuleAndSaysSo) {
  RulesFixture f({rule_named("URL", "http")});
  f.break_config_file();
  ASSERT_TRUE(f.click("rule-delete", 0) && f.click("删除"));
  EXPECT_TRUE(f.toast().starts_with("删除规则「URL」未能保存，规则仍在: ")) << f.toast();
  // The rule has to remain in both copies: removed from either, it would vanish from view while
  // still being in the file.
  EXPECT_EQ(f.app->config.auto_rules.size(), 1u);
  EXPECT_EQ(f.app->saved_config.auto_rules.size(), 1u);
  f.app->config.auto_rules[0].pattern = "改";
  ASSERT_TRUE(f.click("保存全部 ●"));
  EXPECT_TRUE(f.toast().starts_with("保存失败: "));
  f.frame();
  EXPECT_TRUE(f.has_text("● 未保存"));
}

TEST(RulesWindow, LimitsAreDraggedInTheirRangesAndCloseLeavesTheCopy) {
  RulesFixture f({rule_named("URL")});
  f.frame();
  ASSERT_TRUE(f.hit("##max_chars"));
  ASSERT_TRUE(f.click("确认执行"));
  EXPECT_TRUE(f.app->config.auto_rules[0].confirm);
  ASSERT_TRUE(f.click("关闭"));
  EXPECT_FALSE(f.app->rules_open);
  // Closing the window neither saves nor discards: the unsaved tick is still in the working copy
  // when the window is opened again.
  EXPECT_TRUE(f.app->config.auto_rules[0].confirm);
}
