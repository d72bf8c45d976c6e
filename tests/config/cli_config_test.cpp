#include "config/cli_config.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using namespace vorrel;

namespace {

ModelConfig model(ApiProtocol protocol, std::string key, std::string model = "m-1",
                  std::string base = "http://127.0.0.1:9/") {
  ModelConfig m;
  m.name = "NAME-X";
  m.protocol = protocol;
  m.base_url = std::move(base);
  m.api_key = std::move(key);
  m.model = std::move(model);
  m.vision_model = "VISION-X";
  return m;
}

}  // namespace

TEST(ClaudeSettings, OnlyForAnthropicWithAKey) {
  struct Case {
    ApiProtocol protocol;
    std::string key;
    bool given;
  } cases[] = {
      {ApiProtocol::Openai, "k", false}, {ApiProtocol::Anthropic, "", false}, {ApiProtocol::Anthropic, "k", true}};
  for (const auto& c : cases) {
    auto m = model(c.protocol, c.key);
    EXPECT_EQ(claude_settings_json(m).has_value(), c.given);
    EXPECT_EQ(claude_settings_env(m).empty(), !c.given);
  }
}

TEST(ClaudeSettings, DocumentHoldsUrlAndModelsButNeverTheKey) {
  auto m = model(ApiProtocol::Anthropic, "sk-SECRET-1");
  auto doc = claude_settings_json(m);
  ASSERT_TRUE(doc);
  EXPECT_EQ(*doc, R"({"env":{"ANTHROPIC_BASE_URL":"http://127.0.0.1:9/","ANTHROPIC_MODEL":"m-1",)"
                  R"("ANTHROPIC_SMALL_FAST_MODEL":"m-1","CLAUDE_CODE_SUBAGENT_MODEL":"m-1"}})");
  EXPECT_EQ(doc->find("sk-SECRET-1"), std::string::npos);
  EXPECT_EQ(doc->find("VISION-X"), std::string::npos);
  EXPECT_EQ(doc->find("NAME-X"), std::string::npos);
  EXPECT_EQ(claude_settings_env(m), (EnvPairs{{"ANTHROPIC_AUTH_TOKEN", "sk-SECRET-1"}}));
}

TEST(OpenCodeConfig, DocumentPerProtocolWithTheKeyByReference) {
  auto m = model(ApiProtocol::Openai, "sk-SECRET-2");
  std::string doc = opencode_config_json(m);
  EXPECT_EQ(doc, R"({"$schema":"https://opencode.ai/config.json","model":"vorrel/m-1","provider":{"vorrel":{)"
                 R"("models":{"m-1":{"name":"m-1"}},"name":"Vorrel","npm":"@ai-sdk/openai-compatible",)"
                 R"("options":{"apiKey":"{env:VORREL_OPENCODE_API_KEY}","baseURL":"http://127.0.0.1:9/"}}},)"
                 R"("small_model":"vorrel/m-1"})");
  EXPECT_EQ(doc.find("sk-SECRET-2"), std::string::npos);
  EXPECT_EQ(opencode_config_env(m), (EnvPairs{{"VORREL_OPENCODE_API_KEY", "sk-SECRET-2"}}));

  auto a = nlohmann::json::parse(opencode_config_json(model(ApiProtocol::Anthropic, "")));
  EXPECT_EQ(a["provider"]["vorrel"]["npm"], "@ai-sdk/anthropic");
}

TEST(OpenCodeConfig, EmptyModelAndOddTextStayAsGiven) {
  auto doc = nlohmann::json::parse(opencode_config_json(model(ApiProtocol::Openai, "k", "", " http://h/\"x\" ")));
  EXPECT_EQ(doc["model"], "vorrel/");
  EXPECT_EQ(doc["small_model"], "vorrel/");
  EXPECT_EQ(doc["provider"]["vorrel"]["models"], nlohmann::json({{"", {{"name", ""}}}}));
  EXPECT_EQ(doc["provider"]["vorrel"]["options"]["baseURL"], " http://h/\"x\" ");
}
