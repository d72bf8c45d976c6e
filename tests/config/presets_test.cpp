/*
 * Checks the table of provider presets and the functions that tie a ModelConfig to it. find_preset
 * recognises a row by address, protocol and both models; apply_preset copies a row into a config,
 * and switch_preset_protocol moves a recognised config to the row's other address. url_host
 * underlies the host comparisons, among them the rule that a balance URL stays on its provider's
 * host. parse_preset_table holds rows read from text to similar rules, and agent_model_config
 * picks a model from the Config by name.
 */
#include "config/presets.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace vorrel {
namespace {

// Returns a reference into the table, because Recognition compares find_preset's result by address
// and a copy would never match. The row order is checked by name in the first test.
const ProviderPreset& deepseek() { return PROVIDER_PRESETS[0]; }
const ProviderPreset& kimi() { return PROVIDER_PRESETS[1]; }

// Fields that are not passed keep the values of default_model_config.
ModelConfig with(std::string base_url, ApiProtocol protocol, std::string model, std::string vision) {
  ModelConfig m = default_model_config();
  m.base_url = std::move(base_url);
  m.protocol = protocol;
  m.model = std::move(model);
  m.vision_model = std::move(vision);
  return m;
}

TEST(Presets, TableKeepsItsInvariants) {
  EXPECT_EQ(deepseek().name, "DeepSeek");
  EXPECT_EQ(kimi().name, "Kimi Code");
  EXPECT_EQ(deepseek().model, "deepseek-v4-pro");
  EXPECT_EQ(kimi().vision_model, "k3");
  // The two rows build their addresses in opposite ways: here the Anthropic address is the OpenAI
  // one plus "/anthropic", while for Kimi the OpenAI address is the Anthropic one plus "/v1".
  EXPECT_EQ(std::string(deepseek().anthropic_base_url), std::string(deepseek().openai_base_url) + "/anthropic");
  EXPECT_EQ(std::string(deepseek().balance_url.value_or("")),
            std::string(deepseek().openai_base_url) + "/user/balance");
  EXPECT_TRUE(kimi().openai_base_url.ends_with("/coding/v1"));
  EXPECT_EQ(std::string(kimi().anthropic_base_url) + "/v1", kimi().openai_base_url);
  EXPECT_FALSE(kimi().balance_url);
  EXPECT_TRUE(deepseek().key_hint.ends_with("sk-XXXX"));
  // Together the two conditions ask for exactly five X at the end.
  EXPECT_TRUE(kimi().key_hint.ends_with("XXXXX") && !kimi().key_hint.ends_with("XXXXXX"));
  for (const auto& p : PROVIDER_PRESETS) {
    // find_preset ignores slashes at the end of a configured address, so the table itself holds
    // the form without them.
    EXPECT_FALSE(p.openai_base_url.ends_with('/'));
    EXPECT_FALSE(p.anthropic_base_url.ends_with('/'));
    EXPECT_EQ(url_host(p.openai_base_url), url_host(p.anthropic_base_url));
    if (p.balance_url) {
      EXPECT_EQ(url_host(*p.balance_url), url_host(p.openai_base_url));
    }
    EXPECT_TRUE(p.website.starts_with("https://"));
  }
}

TEST(Presets, Recognition) {
  const std::string ds(deepseek().openai_base_url);
  std::string upper = ds;
  upper[8] = 'A';
  // Slashes at the end are forgiven, a leading space is not. The address must belong to the
  // protocol in use: the Anthropic one counts under Anthropic but not under Openai. Both models
  // must match as well, so "k3" with vision model "k2" is no preset.
  struct Case {
    ModelConfig model;
    const ProviderPreset* expected;
  } cases[] = {
      {with(ds, ApiProtocol::Openai, "deepseek-v4-pro", "deepseek-v4-pro"), &deepseek()},
      {with(ds + "///", ApiProtocol::Openai, "deepseek-v4-pro", "deepseek-v4-pro"), &deepseek()},
      {with(" " + ds, ApiProtocol::Openai, "deepseek-v4-pro", "deepseek-v4-pro"), nullptr},
      {with(upper, ApiProtocol::Openai, "deepseek-v4-pro", "deepseek-v4-pro"), nullptr},
      {with(std::string(deepseek().anthropic_base_url), ApiProtocol::Openai, "deepseek-v4-pro", "deepseek-v4-pro"),
       nullptr},
      {with(std::string(deepseek().anthropic_base_url), ApiProtocol::Anthropic, "deepseek-v4-pro", "deepseek-v4-pro"),
       &deepseek()},
      {with(std::string(kimi().openai_base_url), ApiProtocol::Openai, "k3", "k3"), &kimi()},
      {with(std::string(kimi().openai_base_url), ApiProtocol::Openai, "k3", "k2"), nullptr},
      {default_model_config(), nullptr},
  };
  for (const auto& c : cases) EXPECT_EQ(find_preset(c.model), c.expected) << c.model.base_url;
}

TEST(Presets, ApplyAndSwitchProtocol) {
  ModelConfig m = default_model_config();
  m.api_key = "sk-keep";
  m.name = "mine";
  m.protocol = ApiProtocol::Anthropic;
  m.query_balance = true;
  // The protocol already set in the config decides which address is copied. Address and models are
  // overwritten; key, name and the balance switch stay, even though this preset has no balance
  // URL.
  apply_preset(m, kimi());
  EXPECT_EQ(m.base_url, kimi().anthropic_base_url);
  EXPECT_TRUE(m.base_url.ends_with("/coding"));
  EXPECT_EQ(m.model, "k3");
  EXPECT_EQ(m.vision_model, "k3");
  EXPECT_EQ(m.api_key, "sk-keep");
  EXPECT_EQ(m.name, "mine");
  EXPECT_TRUE(m.query_balance);

  ModelConfig d =
      with(std::string(deepseek().openai_base_url) + "/", ApiProtocol::Openai, "deepseek-v4-pro", "deepseek-v4-pro");
  ModelConfig same = d;
  EXPECT_FALSE(switch_preset_protocol(same, ApiProtocol::Openai));  // old equals current
  EXPECT_EQ(same, d);
  // The caller sets the new protocol first and passes the old one, which is needed to recognise
  // the address still in the config. True means the address was rewritten; equal protocols, or an
  // address of no preset, leave the config as it was.
  d.protocol = ApiProtocol::Anthropic;
  EXPECT_TRUE(switch_preset_protocol(d, ApiProtocol::Openai));
  EXPECT_EQ(d.base_url, deepseek().anthropic_base_url);
  EXPECT_TRUE(d.base_url.ends_with("/anthropic"));
  EXPECT_EQ(d.model, "deepseek-v4-pro");

  ModelConfig custom = default_model_config();
  custom.protocol = ApiProtocol::Anthropic;
  ModelConfig before = custom;
  EXPECT_FALSE(switch_preset_protocol(custom, ApiProtocol::Openai));
  EXPECT_EQ(custom, before);
}

TEST(Presets, UrlHost) {
  // Blanks around the URL are dropped, U+3000 included, and a scheme is required. The host then
  // runs to the next '/', so a user name, a port and even "?q=1" stay part of it. A host that is
  // empty or blank gives no value.
  struct Case {
    const char* url;
    std::optional<std::string_view> host;
  } cases[] = {
      {"https://api.example.com/v1", "api.example.com"},
      {"  https://Api.Example.com  ", "Api.Example.com"},
      {"http://user@host:8080/x?y", "user@host:8080"},
      {"https://host?q=1", "host?q=1"},
      {"api.example.com/v1", std::nullopt},
      {"https:///v1", std::nullopt},
      {"https://   /v1", std::nullopt},
      {"https://", std::nullopt},
      {"\u3000https://h/\u3000", "h"},
  };
  for (const auto& c : cases) EXPECT_EQ(url_host(c.url), c.host) << c.url;
}

TEST(Presets, BalanceUrl) {
  const std::string balance(*deepseek().balance_url);
  auto host = std::string(*url_host(deepseek().openai_base_url));
  std::string upper_host;
  // toupper is undefined for negative values, hence the cast through unsigned char.
  for (char ch : host) upper_host += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(preset_balance_url(deepseek().openai_base_url), balance);
  // The host alone decides, in any case and with any path. A port is part of the host, so ":443"
  // no longer matches although it is the default for https.
  EXPECT_EQ(preset_balance_url("https://" + upper_host + "/some/other/path"), balance);
  EXPECT_EQ(preset_balance_url(deepseek().anthropic_base_url), balance);
  EXPECT_EQ(preset_balance_url("https://" + host + ":443/v1"), std::nullopt);
  EXPECT_EQ(preset_balance_url(kimi().openai_base_url), std::nullopt);
  EXPECT_EQ(preset_balance_url("not a url"), std::nullopt);
}

TEST(Presets, WithoutTheTestHookTheBuiltInRowsAreUsed) {
  // The variable must be unset when the tests start, otherwise the comparison below would be with
  // another table.
  ASSERT_EQ(std::getenv("VORREL_TEST_PRESETS"), nullptr);
  ASSERT_EQ(provider_presets().size(), PROVIDER_PRESETS.size());
  // Equal pointers show that the built-in array itself is returned, not a copy.
  EXPECT_EQ(provider_presets().data(), PROVIDER_PRESETS.data());
}

TEST(Presets, TestTableFromAFile) {
  // Left without its closing brace so that with_members can add further members before ending the
  // object and the array.
  const std::string row =
      R"({"name":"Mock","openai_base_url":"http://127.0.0.1:5000/v1","anthropic_base_url":"http://127.0.0.1:5000",)"
      R"("key_hint":"sk-XX","model":"m","vision_model":"v","website":"http://127.0.0.1:5000/site")";
  auto with_members = [&](const std::string& more) { return "[" + row + more + "}]"; };
  // Errors name the row counted from 0 and the first text field found missing, or the address at
  // fault: with hosts "h" and "g" that is the second one. A balance URL and a prompt limit may be
  // absent, but if present they must be of the right type, and the limit must be above 0.
  struct Case {
    std::string name, text;
    bool ok;
    std::string error;
  } cases[] = {
      {"a row without a balance URL", with_members(""), true, ""},
      {"a balance URL on the endpoints' host", with_members(R"(,"balance_url":"http://127.0.0.1:5000/user/balance")"),
       true, ""},
      {"a balance URL elsewhere", with_members(R"(,"balance_url":"http://127.0.0.2:5000/user/balance")"), false,
       "预设 0 的余额接口不在其服务商的主机上: http://127.0.0.2:5000/user/balance"},
      {"a balance URL that is not a text", with_members(R"(,"balance_url":1)"), false,
       "预设 0 缺少文本字段 balance_url"},
      {"a prompt limit", with_members(R"(,"max_prompt_bytes":65536)"), true, ""},
      {"a prompt limit of 0", with_members(R"(,"max_prompt_bytes":0)"), false, "预设 0 的 max_prompt_bytes 不是正整数"},
      {"a prompt limit that is a text", with_members(R"(,"max_prompt_bytes":"1")"), false,
       "预设 0 的 max_prompt_bytes 不是正整数"},
      {"not an array", "{}", false, "预设表不是 JSON 数组"},
      {"not JSON", "[", false, "预设表不是 JSON 数组"},
      {"a row that is not an object", "[1]", false, "预设 0 不是对象"},
      {"a missing member", R"([{"name":"x"}])", false, "预设 0 缺少文本字段 openai_base_url"},
      {"a base URL ending in a slash",
       R"([{"name":"M","openai_base_url":"http://h/v1/","anthropic_base_url":"http://h","key_hint":"","model":"m",)"
       R"("vision_model":"v","website":""}])",
       false, "预设 0 的 Base URL 无效: http://h/v1/"},
      {"endpoints on two hosts",
       R"([{"name":"M","openai_base_url":"http://h/v1","anthropic_base_url":"http://g","key_hint":"","model":"m",)"
       R"("vision_model":"v","website":""}])",
       false, "预设 0 的 Base URL 无效: http://g"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = parse_preset_table(c.text);
    ASSERT_EQ(rows.has_value(), c.ok) << (rows ? "" : rows.error().full_text());
    if (!c.ok) {
      EXPECT_EQ(rows.error().full_text(), c.error);
      // Failed rows have no value, so the field checks below are for good rows only.
      continue;
    }
    ASSERT_EQ(rows->size(), 1u);
    const PresetRow& r = rows->front();
    EXPECT_EQ(r.name, "Mock");
    EXPECT_EQ(r.openai_base_url, "http://127.0.0.1:5000/v1");
    EXPECT_EQ(r.anthropic_base_url, "http://127.0.0.1:5000");
    EXPECT_EQ(r.key_hint, "sk-XX");
    EXPECT_EQ(r.model, "m");
    EXPECT_EQ(r.vision_model, "v");
    EXPECT_EQ(r.website, "http://127.0.0.1:5000/site");
  }
}

TEST(Presets, AgentModelConfig) {
  Config c;
  c.agent_model = "b";
  // With no models there is nothing to fall back on, so the result is empty even though a name is
  // set.
  EXPECT_FALSE(agent_model_config(c));
  ModelConfig a = default_model_config(), b = default_model_config();
  a.name = "a";
  b.name = "b";
  c.models = {a, b};
  EXPECT_EQ(agent_model_config(c), b);
  c.agent_model = "";
  EXPECT_EQ(agent_model_config(c), a);
  c.agent_model = "deleted";
  EXPECT_EQ(agent_model_config(c), a);
  // Names are compared with case: "B" is not "b", so the first model is used, just as for an empty
  // or deleted name.
  c.agent_model = "B";
  EXPECT_EQ(agent_model_config(c), a);
}

}  // namespace
}  // namespace vorrel
