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
  EXPECT_EQ(*wrapped, *tasks);

  auto pack = parse_library_file(R"({"name": "库", "description": "d", "x": 1, "x": 2,
      "rules": [{"name": "r", "pattern": "\\d+"}]})");
  ASSERT_TRUE(pack) << pack.error().message;
  EXPECT_EQ(pack->name, "库");
  EXPECT_EQ(pack->description, "d");
  EXPECT_TRUE(pack->tasks.empty());
  EXPECT_EQ(pack->rules, (std::vector<AutoRule>{AutoRule{"r", "\\d+"}}));

  auto array_pack = parse_library_file(R"(["n", "d", [], [["r"]]])");
  ASSERT_TRUE(array_pack) << array_pack.error().message;
  EXPECT_EQ(array_pack->name, "n");
  EXPECT_EQ(array_pack->rules.size(), 1u);

  auto untrimmed = parse_library_file(R"([{"name": " a ", "kind": "Text", "prompt": "p"}])");
  ASSERT_TRUE(untrimmed);
  EXPECT_EQ(untrimmed->tasks[0].name, " a ");
}

TEST(LibraryFile, Failures) {
  struct Case {
    std::string text;
    std::string expected;  // the whole message, or its start for syntax errors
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
  EXPECT_EQ(import_conflicts(config, pack), (std::vector<std::string>{"b", "a", "b", "规则「URL」"}));
  EXPECT_TRUE(import_conflicts(Config{}, pack).empty());
}

TEST(LibraryImport, MergeCountsAndFlags) {
  Config base;
  base.tasks = {task("a", "URL", "old a"), task("b", "", "old b")};
  base.auto_rules = {AutoRule{"URL", "old"}};
  LibraryPack pack;
  pack.tasks = {task("b", "邮箱", "new b"), task("c", "URL", "c1"), task("c", "", "c2")};
  pack.tasks[1].enabled = false;
  pack.rules = {AutoRule{"URL", "new"}, AutoRule{"邮箱", "mail"}};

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
    Config config = base;
    auto counts = merge_library_pack(config, pack, c.overwrite, c.keep_links);
    EXPECT_EQ(counts, (ImportCounts{1, 2, 1, 1})) << c.overwrite << c.keep_links;
    // The first "c" keeps its switched-off state when it is the one that stays.
    if (!c.overwrite) c.tasks[2].enabled = false;
    EXPECT_EQ(config.tasks, c.tasks) << c.overwrite << c.keep_links;
    EXPECT_EQ(config.auto_rules, c.rules) << c.overwrite << c.keep_links;
  }

  Config config = base;
  LibraryPack existing;
  existing.tasks = {task("a", "", "x"), task("b", "", "y")};
  EXPECT_EQ(merge_library_pack(config, existing, false, true), (ImportCounts{0, 2, 0, 0}));
  EXPECT_EQ(config.tasks, base.tasks);
}

TEST(LibraryExport, RoundTripAndEmptyList) {
  EXPECT_EQ(export_tasks_json({}), "[]");
  Config config = default_config();
  config.tasks[0].rule = "URL";
  config.tasks[1].color = TaskColor::Blue;
  auto text = export_tasks_json(config.tasks);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("[\n  {\n    \"name\": \"图片转文字 (OCR)\",\n    \"kind\": \"Image\",\n"));
  EXPECT_TRUE(text->ends_with("\n    \"enabled\": true\n  }\n]"));
  auto pack = parse_library_file(*text);
  ASSERT_TRUE(pack) << pack.error().message;
  EXPECT_EQ(pack->tasks, config.tasks);
  auto before = config.tasks;
  auto counts = merge_library_pack(config, *pack, true, true);
  EXPECT_EQ(counts, (ImportCounts{0, 4, 0, 0}));
  EXPECT_EQ(config.tasks, before);
}

}  // namespace
}  // namespace vorrel
