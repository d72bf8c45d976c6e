/*
 * Exercises the import and export of task packs, from file text to merged settings.
 * parse_library_file turns text into a LibraryPack or an error; import_conflicts, rule_after_merge
 * and pack_links_send_unasked look ahead at what a merge would meet, and merge_library_pack then
 * edits the Config it is given and returns counts. The merge is called in two forms, one with two
 * flags for the whole pack and one with MergeChoices keyed by name. The last test closes the
 * circle by exporting, parsing and merging the same tasks.
 */
#include "config/library.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorrel {
namespace {

const char* const kNotLibrary = "不是有效的任务或库条目文件: ";
const char* const kNoVariant =
    "不是有效的任务或库条目文件: data did not match any variant of untagged enum LibraryFile";

AiTask task(std::string name, std::string rule = {}, std::string prompt = "p") {
  AiTask t;
  t.name = std::move(name);
  t.prompt = std::move(prompt);
  t.rule = std::move(rule);
  return t;
}

// Success becomes "ok", which equals none of the expected error texts, so a case that parses by
// mistake fails its comparison.
std::string message(const Result<LibraryPack>& r) { return r ? std::string("ok") : r.error().full_text(); }

TEST(LibraryFile, TaskArraysAndPacks) {
  auto tasks = parse_library_file(R"( [{"name": "a", "kind": "Text", "prompt": "p", "executor": "nope"}] )");
  ASSERT_TRUE(tasks) << tasks.error().message;
  EXPECT_EQ(tasks->name, "");
  EXPECT_TRUE(tasks->rules.empty());
  ASSERT_EQ(tasks->tasks.size(), 1u);
  EXPECT_EQ(tasks->tasks[0].executor, Executor::Api);  // unknown executor falls back

  auto wrapped = parse_library_file(R"({"tasks": [{"name": "a", "kind": "Text", "prompt": "p", "executor": "nope"}]})");
  ASSERT_TRUE(wrapped);
  // A bare array and an object with a "tasks" member must give equal packs; the wrapper adds
  // nothing to the result.
  EXPECT_EQ(*wrapped, *tasks);

  // An unknown member is ignored even when it appears twice, whereas a repeated "tasks" is
  // rejected in the Failures cases. Rules without tasks are enough for a pack.
  auto pack = parse_library_file(R"({"name": "库", "description": "d", "x": 1, "x": 2,
      "rules": [{"name": "r", "pattern": "\\d+"}]})");
  ASSERT_TRUE(pack) << pack.error().message;
  EXPECT_EQ(pack->name, "库");
  EXPECT_EQ(pack->description, "d");
  EXPECT_TRUE(pack->tasks.empty());
  EXPECT_EQ(pack->rules, (std::vector<AutoRule>{AutoRule{"r", "\\d+"}}));

  // Packs and rules can also be written by position: name, description, tasks, rules. Later
  // positions may be left out, as the rule ["r"] does with its pattern.
  auto array_pack = parse_library_file(R"(["n", "d", [], [["r"]]])");
  ASSERT_TRUE(array_pack) << array_pack.error().message;
  EXPECT_EQ(array_pack->name, "n");
  EXPECT_EQ(array_pack->rules.size(), 1u);

  // The name is kept as written. Blanks count only when deciding whether a name is empty, which is
  // why one made of a space, U+3000 and a tab fails below.
  auto untrimmed = parse_library_file(R"([{"name": " a ", "kind": "Text", "prompt": "p"}])");
  ASSERT_TRUE(untrimmed);
  EXPECT_EQ(untrimmed->tasks[0].name, " a ");
}

TEST(LibraryFile, Failures) {
  // The cases go from content to shape to syntax and back to names. An array with just a name
  // still reads as a pack, so it is reported as empty, not as the wrong shape. One bad task
  // rejects the whole file, even after a good one. When a task and a rule are both nameless, the
  // task's message wins.
  struct Case {
    std::string text;
    std::string expected;  // the whole message, or its start for syntax errors
    // Set where the rest of the message, such as the column number, is left open.
    bool prefix_only = false;
  } cases[] = {
      {"[]", "文件中没有任务或规则"},
      {"{}", "文件中没有任务或规则"},
      {R"({"other": 1, "more": [1]})", "文件中没有任务或规则"},
      {R"(["only a name"])", "文件中没有任务或规则"},
      {R"([{"name": "a", "kind": "Text"}])", kNoVariant},
      {R"([{"name": "a", "kind": "Text", "prompt": "p"}, {"name": "b", "kind": "Texts", "prompt": "p"}])", kNoVariant},
      {R"([{"name": "a", "kind": "Text", "prompt": "p", "rule": null}])", kNoVariant},
      {R"({"tasks": [{"name": "a", "kind": "Text"}]})", kNoVariant},
      {R"({"tasks": [], "tasks": []})", kNoVariant},
      {R"({"rules": [{"pattern": "x"}]})", kNoVariant},
      {"5", kNoVariant},
      {"\"text\"", kNoVariant},
      {"\xEF\xBB\xBF[]", std::string(kNotLibrary) + "expected value at line 1 column", true},
      {"[] []", std::string(kNotLibrary) + "trailing characters at line 1 column", true},
      {"[{", std::string(kNotLibrary), true},
      {"[{\"name\": \" \u3000\\t\", \"kind\": \"Text\", \"prompt\": \"p\"}]", "配置中存在名称为空的任务"},
      {R"({"tasks": [{"name": "", "kind": "Text", "prompt": "p"}], "rules": [{"name": " "}]})",
       "配置中存在名称为空的任务"},
      {R"({"tasks": [{"name": "t", "kind": "Text", "prompt": "p"}], "rules": [{"name": "　"}]})",
       "配置中存在名称为空的规则"},
  };
  for (const auto& c : cases) {
    auto got = message(parse_library_file(c.text));
    if (c.prefix_only)
      EXPECT_TRUE(got.starts_with(c.expected)) << c.text << " → " << got;
    else
      EXPECT_EQ(got, c.expected) << c.text;
  }
}

TEST(LibraryImport, ConflictsListTasksThenRules) {
  Config config;
  config.tasks = {task("a"), task("b")};
  config.auto_rules = {AutoRule{"URL"}};
  LibraryPack pack;
  pack.tasks = {task("b"), task("new"), task("a"), task("b"), task("A")};
  pack.rules = {AutoRule{"URL"}, AutoRule{"url"}};
  // The result follows the pack's order, not the config's, and lists "b" twice because the pack
  // holds it twice. "A" and "url" are absent since names are compared with case. Rules are told
  // apart from tasks by the prefix and corner brackets.
  EXPECT_EQ(import_conflicts(config, pack), (std::vector<std::string>{"b", "a", "b", "规则「URL」"}));
  EXPECT_TRUE(import_conflicts(Config{}, pack).empty());
}

TEST(LibraryImport, MergeCountsAndFlags) {
  Config base;
  base.tasks = {task("a", "URL", "old a"), task("b", "", "old b")};
  base.auto_rules = {AutoRule{"URL", "old"}};
  LibraryPack pack;
  // Three situations in one list: "b" clashes with the user's task, the first "c" is new, and the
  // second "c" clashes with the first one, which has only just been added.
  pack.tasks = {task("b", "邮箱", "new b"), task("c", "URL", "c1"), task("c", "", "c2")};
  pack.tasks[1].enabled = false;
  pack.rules = {AutoRule{"URL", "new"}, AutoRule{"邮箱", "mail"}};

  // With keep_links off, tasks from the pack arrive without their rule, while the user's own "a"
  // keeps "URL". With it on they arrive linked, but "c2" never had a link, so both overwrite rows
  // end with the same "c".
  struct Case {
    bool overwrite, keep_links;
    std::vector<AiTask> tasks;
    std::vector<AutoRule> rules;
  } cases[] = {
      {false,
       false,
       {task("a", "URL", "old a"), task("b", "", "old b"), task("c", "", "c1")},
       {AutoRule{"URL", "old"}, AutoRule{"邮箱", "mail"}}},
      {false,
       true,
       {task("a", "URL", "old a"), task("b", "", "old b"), task("c", "URL", "c1")},
       {AutoRule{"URL", "old"}, AutoRule{"邮箱", "mail"}}},
      {true,
       false,
       {task("a", "URL", "old a"), task("b", "", "new b"), task("c", "", "c2")},
       {AutoRule{"URL", "new"}, AutoRule{"邮箱", "mail"}}},
      {true,
       true,
       {task("a", "URL", "old a"), task("b", "邮箱", "new b"), task("c", "", "c2")},
       {AutoRule{"URL", "new"}, AutoRule{"邮箱", "mail"}}},
  };
  for (auto& c : cases) {
    // The merge edits its argument, so each row starts from a new copy of base.
    Config config = base;
    auto counts = merge_library_pack(config, pack, c.overwrite, c.keep_links);
    // The first four counts are tasks added, tasks clashing, rules added and rules clashing, and
    // they stay 1, 2, 1, 1 in every row. Only the replacements depend on overwrite: "b" and the
    // first "c" make 2 tasks, "URL" makes 1 rule.
    const size_t replaced_tasks = c.overwrite ? 2 : 0, replaced_rules = c.overwrite ? 1 : 0;
    EXPECT_EQ(counts, (ImportCounts{1, 2, 1, 1, replaced_tasks, replaced_rules})) << c.overwrite << c.keep_links;
    // The first "c" keeps its switched-off state when it is the one that stays.
    if (!c.overwrite) c.tasks[2].enabled = false;
    EXPECT_EQ(config.tasks, c.tasks) << c.overwrite << c.keep_links;
    EXPECT_EQ(config.auto_rules, c.rules) << c.overwrite << c.keep_links;
  }

  Config config = base;
  LibraryPack existing;
  existing.tasks = {task("a", "", "x"), task("b", "", "y")};
  // Clashes are counted even when nothing is replaced. The two counts left out take their
  // defaults.
  EXPECT_EQ(merge_library_pack(config, existing, false, true), (ImportCounts{0, 2, 0, 0}));
  EXPECT_EQ(config.tasks, base.tasks);
}

// A pack never replaces the user's own rule or task unless the user chose so, item by
// item; a rule kept is the one the pack's tasks then start from.
TEST(LibraryImport, SameNamedItemsAreKeptUnlessChosenOneByOne) {
  Config base;
  base.tasks = {task("我的任务", "我的规则", "mine")};
  base.auto_rules = {AutoRule{"我的规则", "^\\d+$"}, AutoRule{"URL", "old"}};
  LibraryPack pack;
  pack.tasks = {task("我的任务", "", "theirs"), task("新任务", "我的规则", "new")};
  pack.rules = {AutoRule{"我的规则", ""}, AutoRule{"URL", "new"}};

  Config kept = base;
  auto counts = merge_library_pack(kept, pack, MergeChoices{});
  // Without choices the user's item wins each clash: 1 task added, 1 clashing, 0 rules added, 2
  // clashing, nothing replaced.
  EXPECT_EQ(counts, (ImportCounts{1, 1, 0, 2, 0, 0}));
  EXPECT_EQ(kept.tasks[0], base.tasks[0]);
  EXPECT_EQ(kept.auto_rules, base.auto_rules);  // the user's pattern still decides
  EXPECT_EQ(kept.tasks[1], task("新任务", "我的规则", "new"));
  EXPECT_EQ(rule_after_merge(base, pack, "我的规则", MergeChoices{})->pattern, "^\\d+$");

  MergeChoices take_url;
  // Choices are looked up by name, so the other clashing rule, which has no entry, stays the
  // user's. The rule taken from the pack keeps the old one's place in the list.
  take_url.rules["URL"] = ConflictChoice::TakePack;
  Config mixed = base;
  counts = merge_library_pack(mixed, pack, take_url);
  EXPECT_EQ(counts, (ImportCounts{1, 1, 0, 2, 0, 1}));
  EXPECT_EQ(mixed.auto_rules, (std::vector<AutoRule>{AutoRule{"我的规则", "^\\d+$"}, AutoRule{"URL", "new"}}));
  EXPECT_EQ(mixed.tasks[0].prompt, "mine");
  // Works from the unmerged base and pack and tells which rule would hold afterwards; nullptr
  // means neither side has that name.
  EXPECT_EQ(rule_after_merge(base, pack, "URL", take_url)->pattern, "new");
  EXPECT_EQ(rule_after_merge(base, pack, "无", take_url), nullptr);
}

// Links start off whenever a copy would reach a model with nobody asked, whatever
// the task's permissions; only a rule that asks first (and a task that asks before
// each step) keeps them on.
TEST(LibraryImport, LinksThatSendCopiesUnasked) {
  auto with = [](AiTask t, Executor e, bool one_shot, PermMode perm) {
    t.executor = e;
    t.one_shot = one_shot;
    t.perm_mode = perm;
    return t;
  };
  AutoRule all{"全部", ""};
  AutoRule asking{"询问", ""};
  asking.confirm = true;
  // The rule is decisive first: without confirm the answer is true even in Ask mode. Behind a
  // confirming rule a one-shot task gives false even in Auto mode, while a task that is not
  // one-shot gives true there. With no link, or a link to a missing rule, the answer is false.
  struct Case {
    const char* name;
    AiTask task;
    bool unasked;
  } cases[] = {
      {"one-shot API task on a match-all rule", with(task("t", "全部"), Executor::Api, true, PermMode::Ask), true},
      {"Claude Code in ask mode on a match-all rule", with(task("t", "全部"), Executor::Claude, true, PermMode::Ask),
       true},
      {"agent in auto mode behind a question", with(task("t", "询问"), Executor::Api, false, PermMode::Auto), true},
      {"one-shot API task behind a question", with(task("t", "询问"), Executor::Api, true, PermMode::Auto), false},
      {"Claude Code in ask mode behind a question", with(task("t", "询问"), Executor::Claude, true, PermMode::Ask),
       false},
      {"a link to no rule at all", with(task("t", "无"), Executor::Api, true, PermMode::Ask), false},
      {"no link", with(task("t", ""), Executor::Api, true, PermMode::Ask), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LibraryPack pack;
    pack.tasks = {c.task};
    pack.rules = {all, asking};
    EXPECT_EQ(pack_links_send_unasked(Config{}, pack, MergeChoices{}), c.unasked);
  }
  // The user's own rule of that name, when kept, is the one that counts.
  Config mine;
  mine.auto_rules = {asking};
  // The rename makes the user's confirming rule clash with the pack's unconfirmed one, so the
  // answer flips with nothing but the choice of which rule wins.
  mine.auto_rules[0].name = "全部";
  LibraryPack pack;
  pack.tasks = {task("t", "全部")};
  pack.rules = {all};
  EXPECT_FALSE(pack_links_send_unasked(mine, pack, MergeChoices{}));
  MergeChoices take;
  take.rules["全部"] = ConflictChoice::TakePack;
  EXPECT_TRUE(pack_links_send_unasked(mine, pack, take));
}

TEST(LibraryImport, PromptsThatRepeatAPlaceholderAndBadPatternsAreFlagged) {
  std::string many;
  for (int i = 0; i < 7000; ++i) many += "{content}";
  EXPECT_EQ(prompt_placeholder_warning(task("t", "", many)), "提示词含 7000 处 {content}（每次运行代入 7000 份内容）");
  AiTask image = task("t", "", "{content}");
  // 17 is the lowest count that warns, as the 16 below passes. The image prompt is counted too, by
  // its own {path}, and the single {content} in the same task goes unmentioned.
  for (int i = 0; i < 17; ++i) image.prompt_image += "{path} ";
  EXPECT_EQ(prompt_placeholder_warning(image), "提示词含 17 处 {path}（每次运行代入 17 份内容）");
  std::string sixteen;
  for (int i = 0; i < 16; ++i) sixteen += "{content}\n";
  EXPECT_EQ(prompt_placeholder_warning(task("t", "", sixteen)), std::nullopt);

  // The pattern checker is passed in as a function. This one objects to any '(' and its text must
  // appear after the fixed prefix of the warning.
  auto check = [](std::string_view p) -> std::optional<std::string> {
    if (p.find('(') != std::string_view::npos) return "missing )";
    return std::nullopt;
  };
  EXPECT_EQ(rule_pattern_warning(AutoRule{"r", "(unclosed["}, check), "⚠ 正则非法：missing )");
  EXPECT_EQ(rule_pattern_warning(AutoRule{"r", "ok"}, check), std::nullopt);
  EXPECT_EQ(rule_pattern_warning(AutoRule{"r", "  "}, check), std::nullopt);
}

TEST(LibraryExport, RoundTripAndEmptyList) {
  EXPECT_EQ(export_tasks_json({}), "[]");
  Config config = default_config();
  // Values set by hand here and on the next line show that the link and the colour survive the
  // round trip.
  config.tasks[0].rule = "URL";
  config.tasks[1].color = TaskColor::Blue;
  auto text = export_tasks_json(config.tasks);
  ASSERT_TRUE(text);
  // The layout is fixed: two-space indent, name and kind first, enabled last.
  EXPECT_TRUE(text->starts_with("[\n  {\n    \"name\": \"图片转文字 (OCR)\",\n    \"kind\": \"Image\",\n"));
  EXPECT_TRUE(text->ends_with("\n    \"enabled\": true\n  }\n]"));
  auto pack = parse_library_file(*text);
  ASSERT_TRUE(pack) << pack.error().message;
  EXPECT_EQ(pack->tasks, config.tasks);
  auto before = config.tasks;
  auto counts = merge_library_pack(config, *pack, true, true);
  // All four tasks clash with themselves and are replaced by equal ones. Links must be kept here,
  // or the "URL" set above would be lost and the lists would differ.
  EXPECT_EQ(counts, (ImportCounts{0, 4, 0, 0, 4, 0}));
  EXPECT_EQ(config.tasks, before);
}

}  // namespace
}  // namespace vorrel
