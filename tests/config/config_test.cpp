#include "config/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/hash.h"
#include "config/debug_log.h"
#include "platform/fake/secret_fake.h"
#include "support/temp_dir.h"

namespace vorrel {
namespace {

namespace fs = std::filesystem;
using platform::fake::FakeSecret;

// The default file as written with FakeSecret("user"): the empty key is stored
// protected too, as "sealed:user:" in base64.
const char* const kDefaultFile = R"json({
  "models": [
    {
      "name": "默认配置",
      "protocol": "openai",
      "base_url": "https://api.openai.com/v1",
      "api_key": "vorrel-protected:v1:c2VhbGVkOnVzZXI6",
      "model": "gpt-4o-mini",
      "vision_model": "gpt-4o-mini",
      "query_balance": false
    }
  ],
  "claude_path": "",
  "opencode_path": "",
  "max_items": 500,
  "no_activate": true,
  "kb_nav": true,
  "dark_theme": true,
  "monitor_enabled": true,
  "quick_timeout": 2.0,
  "quick_auto_paste": false,
  "show_task_result": true,
  "ui_scale": 1.0,
  "autostart": false,
  "search_url": "https://www.bing.com/search?q={content}",
  "recent_task": null,
  "agent_max_steps": 25,
  "agent_retries": 3,
  "agent_model": "",
  "claude_model": "",
  "opencode_model": "",
  "auto_rules": [
    {
      "name": "URL",
      "pattern": "^\\s*https?://\\S+\\s*$",
      "max_chars": 2000,
      "cooldown_secs": 60,
      "confirm": false
    },
    {
      "name": "邮箱",
      "pattern": "[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\\.[A-Za-z]{2,}",
      "max_chars": 2000,
      "cooldown_secs": 60,
      "confirm": false
    },
    {
      "name": "PDF 文件",
      "pattern": "(?i)\\.pdf$",
      "max_chars": 2000,
      "cooldown_secs": 60,
      "confirm": false
    }
  ],
  "web_install": true,
  "tasks": [
    {
      "name": "图片转文字 (OCR)",
      "kind": "Image",
      "prompt": "请识别图片中的全部文字，按原有格式原样输出，不要添加任何解释或评论。",
      "prompt_image": "",
      "pdf_mode": "auto",
      "executor": "api",
      "session_mode": "new",
      "perm_mode": "auto",
      "one_shot": true,
      "no_thinking": true,
      "rule": "",
      "color": "none",
      "enabled": true
    },
    {
      "name": "PDF 转 Markdown",
      "kind": "Pdf",
      "prompt": "以下是从 PDF 文件中提取的原始文本。请将其整理为结构良好的 Markdown 文档：保留标题层级、列表和表格（用 Markdown 表格语法），修复断行，去除页眉页脚噪声。只输出 Markdown 内容本身。\n\n{content}",
      "prompt_image": "请阅读附件中的 PDF 页面图片，将其整理为结构良好的 Markdown 文档：还原标题层级、列表和表格（用 Markdown 表格语法），按阅读顺序拼接各页，去除页眉页脚噪声。只输出 Markdown 内容本身。",
      "pdf_mode": "auto",
      "executor": "api",
      "session_mode": "new",
      "perm_mode": "auto",
      "one_shot": true,
      "no_thinking": true,
      "rule": "",
      "color": "none",
      "enabled": true
    },
    {
      "name": "翻译为中文",
      "kind": "Text",
      "prompt": "将以下内容翻译为简体中文，保持原有格式，只输出译文：\n\n{content}",
      "prompt_image": "",
      "pdf_mode": "auto",
      "executor": "api",
      "session_mode": "new",
      "perm_mode": "auto",
      "one_shot": true,
      "no_thinking": true,
      "rule": "",
      "color": "none",
      "enabled": true
    },
    {
      "name": "总结要点",
      "kind": "Text",
      "prompt": "请用简洁的条目总结以下内容的要点：\n\n{content}",
      "prompt_image": "",
      "pdf_mode": "auto",
      "executor": "api",
      "session_mode": "new",
      "perm_mode": "auto",
      "one_shot": true,
      "no_thinking": true,
      "rule": "",
      "color": "none",
      "enabled": true
    }
  ]
})json";

const char* const kMinimal = R"({"max_items": 500, "tasks": []})";

fs::path config_file(const test::TempDataDir& d) { return d.path() / "config.json"; }

std::vector<fs::path> kept_files(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with("config.json.bad-")) out.push_back(e.path());
  return out;
}

// Loads the config, returning what went to the standard error stream.
std::string load_capturing(Config& out, platform::Secret& secret) {
  testing::internal::CaptureStderr();
  out = load_config(secret);
  return testing::internal::GetCapturedStderr();
}

Config config_with_keys() {
  Config c = default_config();
  c.models[0].api_key = "sk-first-secret-key";
  ModelConfig second = default_model_config();
  second.name = "第二";
  second.protocol = ApiProtocol::Anthropic;
  second.base_url = "https://example.test/anthropic";
  second.api_key = "sk-ant-second \"quoted\"";
  second.vision_model = "v";
  second.query_balance = true;
  c.models.push_back(second);
  c.max_items = 0;
  c.quick_timeout = 0.1f;
  c.ui_scale = 7.5f;
  c.recent_task = "翻译为中文";
  c.agent_model = "第二";
  c.claude_path = "/opt/claude";
  c.tasks[0].rule = "URL";
  c.tasks[0].color = TaskColor::Red;
  return c;
}

TEST(DefaultConfig, ValuesDifferFromAbsentKeysOnlyWhereIntended) {
  Config d = default_config();
  Config absent;
  EXPECT_EQ(d.models, std::vector<ModelConfig>{default_model_config()});
  EXPECT_EQ(d.auto_rules, default_auto_rules());
  ASSERT_EQ(d.tasks.size(), 4u);
  for (const auto& t : d.tasks) EXPECT_EQ(t.perm_mode, PermMode::Auto);
  d.models.clear();
  d.auto_rules.clear();
  d.tasks.clear();
  EXPECT_EQ(d, absent);
  EXPECT_EQ(default_search_url(), "https://www.bing.com/search?q={content}");
  EXPECT_EQ(api_protocol_debug_name(ApiProtocol::Openai), "Openai");
  EXPECT_EQ(api_protocol_debug_name(ApiProtocol::Anthropic), "Anthropic");
}

TEST(LoadConfig, MissingFileWritesTheDefaultsByteForByte) {
  test::TempDataDir data;
  FakeSecret secret;
  Config c;
  EXPECT_EQ(load_capturing(c, secret), "");
  EXPECT_EQ(c, default_config());
  EXPECT_EQ(test::read_all(config_file(data)), kDefaultFile);
  // The written file reads back as the defaults.
  EXPECT_EQ(load_config(secret), default_config());
}

TEST(LoadConfig, RejectedFilesGiveDefaultsOneLineAndStayUntouched) {
  struct Case {
    const char* name;
    std::string text;
    const char* message;  // the reader's message without its position
  } cases[] = {
      {"empty", "", "EOF while parsing a value"},
      {"bom", std::string("\xEF\xBB\xBF") + kMinimal, "expected value"},
      {"empty object", "{}", "missing field `max_items`"},
      {"only tasks", R"({"tasks": []})", "missing field `max_items`"},
      {"only max_items", R"({"max_items": 5})", "missing field `tasks`"},
      {"wrong-case protocol",
       R"({"max_items": 1, "tasks": [], "models": [{"name": "m", "protocol": "OpenAI", "api_key": "", "model": "", "vision_model": ""}]})",
       "unknown variant `OpenAI`, expected `openai` or `anthropic`"},
      {"duplicate key", R"({"max_items": 1, "tasks": [], "max_items": 2})", "duplicate field `max_items`"},
      {"negative max_items", R"({"max_items": -1, "tasks": []})", "invalid value: integer `-1`, expected u64"},
      {"fractional max_items", R"({"max_items": 500.5, "tasks": []})",
       "invalid type: floating point `500.5`, expected u64"},
      {"trailing text", std::string(kMinimal) + " x", "trailing characters"},
      {"not a record", "5", "invalid type: integer `5`, expected struct Config"},
      {"model lacks api_key",
       R"({"max_items": 1, "tasks": [], "models": [{"name": "m", "model": "", "vision_model": ""}]})",
       "missing field `api_key`"},
      {"model short array", R"({"max_items": 1, "tasks": [], "models": [["m", "openai", "u"]]})",
       "invalid length 3, expected struct ModelConfig with 7 elements"},
      {"null text", R"({"max_items": 1, "tasks": [], "claude_path": null})", "invalid type: null, expected a string"},
      {"string float", R"({"max_items": 1, "tasks": [], "ui_scale": "1"})", "invalid type: string \"1\", expected f32"},
      // Values that would be saved in a form the next start cannot read.
      {"float beyond f32", R"({"max_items": 1, "tasks": [], "ui_scale": 1e39})",
       "invalid value: floating point `1e+39`, expected f32"},
      {"lone surrogate", R"({"max_items": 1, "tasks": [], "claude_path": "\udc00"})", "lone surrogate in hex escape"},
      {"number beyond double", R"({"max_items": 1, "tasks": [], "quick_timeout": 1990999900e300})",
       "number out of range"},
      {"bad task", R"({"max_items": 1, "tasks": [{"name": "t", "kind": "text", "prompt": ""}]})",
       "unknown variant `text`, expected one of `Text`, `Image`, `Pdf`, `File`"},
  };
  for (const auto& c : cases) {
    test::TempDataDir data;
    test::write_all(config_file(data), c.text);
    FakeSecret secret;
    Config got;
    std::string err = load_capturing(got, secret);
    EXPECT_EQ(got, default_config()) << c.name;
    std::string prefix = std::string("config 解析失败，使用默认配置: ") + c.message + " at line ";
    EXPECT_TRUE(err.starts_with(prefix)) << c.name << ": " << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << c.name;
    EXPECT_TRUE(err.ends_with("\n")) << c.name;
    EXPECT_EQ(test::read_all(config_file(data)), c.text) << c.name;
  }
}

// Records what load_config reports to the user while it lives.
struct ReportedFailures {
  std::vector<std::pair<std::string, std::string>> seen;
  ReportedFailures() {
    set_failure_reporter([this](const std::string& title, const std::string& text) { seen.emplace_back(title, text); });
  }
  ~ReportedFailures() { set_failure_reporter({}); }
};

// Settings that went back to the defaults are told to the user (a start from the menu
// has no standard error), with the log line's text, also written to debug.log; a file
// that is missing or reads is no failure.
TEST(LoadConfig, AFileThatCannotBeUsedIsReportedWithTheLogLine) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* text_start;  // empty: nothing reported
  } cases[] = {
      {"does not parse", [](const fs::path& p) { test::write_all(p, "{\"max_items\": 5"); },
       "config 解析失败，使用默认配置: "},
      {"a folder", [](const fs::path& p) { fs::create_directories(p / "inside"); },
       "config 读取失败，使用默认配置: 无法读取 "},
      {"missing", [](const fs::path&) {}, ""},
      {"valid", [](const fs::path& p) { test::write_all(p, kMinimal); }, ""},
  };
  for (const auto& c : cases) {
    test::TempDataDir data;
    c.make(config_file(data));
    FakeSecret secret;
    ReportedFailures reported;
    Config got;
    load_capturing(got, secret);
    if (std::string_view(c.text_start).empty()) {
      EXPECT_TRUE(reported.seen.empty()) << c.name;
      continue;
    }
    EXPECT_EQ(got, default_config()) << c.name;
    ASSERT_EQ(reported.seen.size(), 1u) << c.name;
    EXPECT_EQ(reported.seen[0].first, SETTINGS_RESET_TITLE) << c.name;
    EXPECT_TRUE(reported.seen[0].second.starts_with(c.text_start)) << c.name << ": " << reported.seen[0].second;
    EXPECT_NE(test::read_all(data.path() / "debug.log").find(reported.seen[0].second), std::string::npos) << c.name;
  }
}

TEST(LoadConfig, ErrorPositionNamesLineAndColumn) {
  test::TempDataDir data;
  test::write_all(config_file(data), "{\n  \"max_items\": 1,\n  \"tasks\": [],\n  \"tasks\": []\n}");
  FakeSecret secret;
  Config got;
  EXPECT_EQ(load_capturing(got, secret), "config 解析失败，使用默认配置: duplicate field `tasks` at line 4 column 9\n");
}

TEST(LoadConfig, MinimalFileTakesAbsentValuesAndIsNotRewritten) {
  test::TempDataDir data;
  test::write_all(config_file(data), kMinimal);
  FakeSecret secret;
  Config got;
  EXPECT_EQ(load_capturing(got, secret), "");
  EXPECT_EQ(got, Config{});
  EXPECT_TRUE(got.models.empty() && got.auto_rules.empty() && got.tasks.empty());
  EXPECT_EQ(test::read_all(config_file(data)), kMinimal);
}

TEST(LoadConfig, ValuesAreTakenAsGiven) {
  test::TempDataDir data;
  test::write_all(config_file(data), R"({"max_items": 0, "tasks": [], "quick_timeout": 3, "ui_scale": 7.5,
    "unknown": {"deep": [1, 2]}, "recent_task": null,
    "models": [{"name": "m", "protocol": {"anthropic": null}, "api_key": "plain", "model": "a", "vision_model": "b"}]})");
  FakeSecret secret;
  Config c = load_config(secret);
  EXPECT_EQ(c.max_items, 0u);
  EXPECT_EQ(c.quick_timeout, 3.0f);
  EXPECT_EQ(c.ui_scale, 7.5f);
  EXPECT_FALSE(c.recent_task);
  ASSERT_EQ(c.models.size(), 1u);
  EXPECT_EQ(c.models[0].protocol, ApiProtocol::Anthropic);
  EXPECT_EQ(c.models[0].base_url, "");
  ASSERT_TRUE(save_config(c, secret));
  auto text = test::read_all(config_file(data));
  EXPECT_NE(text.find("\n  \"quick_timeout\": 3.0,\n"), std::string::npos);
  EXPECT_NE(text.find("\n  \"ui_scale\": 7.5,\n"), std::string::npos);
  EXPECT_NE(text.find("\n  \"recent_task\": null,\n"), std::string::npos);
  EXPECT_NE(text.find("\"protocol\": \"anthropic\""), std::string::npos);
  EXPECT_EQ(text.find("unknown"), std::string::npos);
}

TEST(LoadConfig, RecentTaskAbsentIsWrittenAsNull) {
  test::TempDataDir data;
  test::write_all(config_file(data), kMinimal);
  FakeSecret secret;
  Config c = load_config(secret);
  EXPECT_FALSE(c.recent_task);
  ASSERT_TRUE(save_config(c, secret));
  EXPECT_NE(test::read_all(config_file(data)).find("\"recent_task\": null"), std::string::npos);
}

TEST(LoadConfig, ArrayFormReadsLikeTheObject) {
  FakeSecret secret;
  const std::string values =
      R"([[["m", "openai", "u", "k", "a", "b", true]], "cp", "op", 7, false, false, false, false, 1.5, true, false,
          0.5, true, "s", "t", 3, 4, "am", "cm", "om", [["r"]], false)";
  auto full = parse_config(values + R"(, [["t", "File", "p"]]])", secret);
  ASSERT_TRUE(full) << full.error().message;
  Config c = *full;
  EXPECT_EQ(c.models.size(), 1u);
  EXPECT_EQ(c.models[0].api_key, "k");
  EXPECT_TRUE(c.models[0].query_balance);
  EXPECT_EQ(c.max_items, 7u);
  EXPECT_EQ(c.quick_timeout, 1.5f);
  EXPECT_EQ(c.ui_scale, 0.5f);
  EXPECT_EQ(c.recent_task, "t");
  EXPECT_EQ(c.agent_retries, 4u);
  EXPECT_EQ(c.opencode_model, "om");
  EXPECT_EQ(c.auto_rules, (std::vector<AutoRule>{AutoRule{"r"}}));
  EXPECT_FALSE(c.web_install);
  ASSERT_EQ(c.tasks.size(), 1u);
  EXPECT_EQ(c.tasks[0].kind, TaskKind::File);

  auto short_form = parse_config(values + "]", secret);
  ASSERT_FALSE(short_form);
  EXPECT_TRUE(
      short_form.error().message.starts_with("invalid length 22, expected struct Config with 23 elements at line"))
      << short_form.error().message;
  auto very_short = parse_config(R"([[], "", ""])", secret);
  ASSERT_FALSE(very_short);
  EXPECT_TRUE(very_short.error().message.starts_with("invalid length 3, expected struct Config with 23 elements"));
  auto too_long = parse_config(values + R"(, [], 1])", secret);
  ASSERT_FALSE(too_long);
  EXPECT_TRUE(too_long.error().message.starts_with("trailing characters"));
}

TEST(SaveConfig, RoundTripKeepsEveryFieldAndNoKeyInClear) {
  test::TempDataDir data;
  FakeSecret secret;
  Config c = config_with_keys();
  ASSERT_TRUE(save_config(c, secret));
  debug_log("saved config");
  EXPECT_EQ(load_config(secret), c);
  for (const char* file : {"config.json", "debug.log"}) {
    auto text = test::read_all(data.path() / file);
    EXPECT_EQ(text.find("sk-first-secret-key"), std::string::npos) << file;
    EXPECT_EQ(text.find("sk-ant-second"), std::string::npos) << file;
  }
  auto text = test::read_all(config_file(data));
  EXPECT_NE(text.find(std::string("\"api_key\": \"") + std::string(PROTECTED_KEY_PREFIX)), std::string::npos);
}

TEST(SaveConfig, PlainKeysFromOlderFilesAreUsedAndStoredProtected) {
  test::TempDataDir data;
  test::write_all(config_file(data), R"({"max_items": 500, "tasks": [], "models": [
    {"name": "m", "api_key": "sk-plain-old", "model": "a", "vision_model": "b"}]})");
  FakeSecret secret;
  Config c = load_config(secret);
  ASSERT_EQ(c.models.size(), 1u);
  EXPECT_EQ(c.models[0].api_key, "sk-plain-old");
  EXPECT_FALSE(c.models[0].api_key_locked);
  EXPECT_EQ(usable_api_key(c.models[0]), "sk-plain-old");
  ASSERT_TRUE(save_config(c, secret));
  auto text = test::read_all(config_file(data));
  EXPECT_EQ(text.find("sk-plain-old"), std::string::npos);
  EXPECT_EQ(load_config(secret).models[0].api_key, "sk-plain-old");
}

TEST(SaveConfig, KeyOfAnotherUserIsKeptLockedNotDestroyed) {
  test::TempDataDir data;
  FakeSecret alice("alice");
  Config c = config_with_keys();
  ASSERT_TRUE(save_config(c, alice));
  auto alice_file = test::read_all(config_file(data));

  FakeSecret bob("bob");
  Config got = load_config(bob);
  ASSERT_EQ(got.models.size(), 2u);
  for (const auto& m : got.models) {
    EXPECT_EQ(m.api_key, "");
    ASSERT_TRUE(m.api_key_locked);
    EXPECT_TRUE(m.api_key_locked->starts_with(PROTECTED_KEY_PREFIX));
    auto usable = usable_api_key(m);
    ASSERT_FALSE(usable);
    EXPECT_EQ(usable.error().message, "API 密钥无法解密（可能来自其他用户或电脑），请在设置中重新填写");
  }
  // Saving unchanged writes the locked values back as they were.
  ASSERT_TRUE(save_config(got, bob));
  EXPECT_EQ(test::read_all(config_file(data)), alice_file);
  EXPECT_EQ(load_config(alice), c);

  // A key typed anew replaces the locked one.
  got.models[0].api_key = "sk-new";
  ASSERT_TRUE(save_config(got, bob));
  Config again = load_config(bob);
  EXPECT_EQ(again.models[0].api_key, "sk-new");
  EXPECT_FALSE(again.models[0].api_key_locked);
  EXPECT_TRUE(again.models[1].api_key_locked);
}

TEST(SaveConfig, DamagedProtectedValueIsLocked) {
  FakeSecret secret;
  auto c = parse_config(std::string(R"({"max_items": 1, "tasks": [], "models": [{"name": "m", "api_key": ")") +
                            std::string(PROTECTED_KEY_PREFIX) + R"(%%%", "model": "", "vision_model": ""}]})",
                        secret);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->models[0].api_key_locked, std::string(PROTECTED_KEY_PREFIX) + "%%%");
}

TEST(SaveConfig, ProtectFailureFailsTheSaveAndKeepsTheFile) {
  test::TempDataDir data;
  FakeSecret secret;
  ASSERT_TRUE(save_config(default_config(), secret));
  secret.fail_protect = true;
  Config c = config_with_keys();
  auto r = save_config(c, secret);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full_text(), "API 密钥加密失败: protect failed");
  EXPECT_EQ(test::read_all(config_file(data)), kDefaultFile);
}

TEST(SaveConfig, FailureCarriesTheSystemMessage) {
  test::TempDataDir data;
  fs::create_directories(config_file(data) / "inside");
  FakeSecret secret;
  auto r = save_config(default_config(), secret);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().full_text().empty());
}

// A file that does not parse yields the defaults, and the first save keeps it aside
// instead of replacing the user's models, keys, tasks and rules.
TEST(SaveConfig, UnparsableFileIsKeptAsideByTheFirstSave) {
  test::TempDataDir data;
  const std::string broken = R"({"max_items": 500, "tasks": [], "models": [{"name": "mine", "api_key": "k",)";
  test::write_all(config_file(data), broken);
  FakeSecret secret;
  Config c;
  load_capturing(c, secret);
  EXPECT_EQ(c, default_config());
  EXPECT_EQ(test::read_all(config_file(data)), broken);
  EXPECT_TRUE(kept_files(data.path()).empty());

  ASSERT_TRUE(save_config(c, secret));
  auto kept = kept_files(data.path());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(test::read_all(kept[0]), broken);
  EXPECT_EQ(test::read_all(config_file(data)), kDefaultFile);
  ASSERT_TRUE(save_config(c, secret));
  EXPECT_EQ(kept_files(data.path()).size(), 1u);
}

TEST(SaveConfig, UnreadableFileIsNotWrittenAtStartAndKeptAsideLater) {
  test::TempDataDir data;
  fs::create_directories(config_file(data) / "inside");
  FakeSecret secret;
  Config c;
  EXPECT_EQ(load_capturing(c, secret), "");
  EXPECT_EQ(c, default_config());
  EXPECT_TRUE(fs::is_directory(config_file(data)));
  ASSERT_TRUE(save_config(c, secret));
  EXPECT_EQ(kept_files(data.path()).size(), 1u);
  EXPECT_EQ(test::read_all(config_file(data)), kDefaultFile);
}

}  // namespace
}  // namespace vorrel
