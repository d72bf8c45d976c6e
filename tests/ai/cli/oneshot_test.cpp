/*
 * Checks how a CLI kind and the settings resolve to a model configuration. With nothing chosen the
 * check succeeds without a configuration; a chosen name must exist, have an API key and, for
 * Claude Code, use the Anthropic protocol.
 */
#include "ai/cli/oneshot.h"

#include <gtest/gtest.h>

using namespace vorrel;

namespace {

TEST(CliModelConfig, Checks) {
  Config config;
  auto r = check_cli_model_config(config, CliKind::Claude);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);  // the program's own configuration, even without any models

  ModelConfig anth;
  anth.name = "A";
  anth.protocol = ApiProtocol::Anthropic;
  anth.api_key = "k";
  ModelConfig oai = anth;
  oai.name = "O";
  oai.protocol = ApiProtocol::Openai;
  ModelConfig keyless = anth;
  keyless.name = "K";
  keyless.api_key.clear();
  config.models = {anth, oai, keyless};

  struct Case {
    CliKind kind;
    const char* name;
    const char* error;
  };
  const Case cases[] = {
      {CliKind::Claude, "A", nullptr},
      {CliKind::OpenCode, "O", nullptr},
      {CliKind::Claude, "gone", "设置里为 Claude Code 选用的大模型配置「gone」已不存在，请在「设置」中重选"},
      {CliKind::OpenCode, "gone", "设置里为 OpenCode 选用的大模型配置「gone」已不存在，请在「设置」中重选"},
      {CliKind::OpenCode, "K", "大模型配置「K」未填 API Key（请在「设置」中填写）"},
      {CliKind::Claude, "O",
       "Claude Code 只能使用 Anthropic 协议的配置（「O」是 OpenAI 兼容协议，请在「设置」中切换协议或改选其他配置）"},
  };
  // A row sets only the name of its own kind, so names from earlier rows stay: claude_model is
  // still "gone" while row "K" checks opencode_model.
  for (const auto& c : cases) {
    (c.kind == CliKind::Claude ? config.claude_model : config.opencode_model) = c.name;
    // The outer result carries the refusal, the inner optional the configuration found.
    auto res = check_cli_model_config(config, c.kind);
    if (c.error) {
      ASSERT_FALSE(res) << c.name;
      EXPECT_EQ(res.error().full_text(), c.error);
    } else {
      ASSERT_TRUE(res) << res.error().full_text();
      ASSERT_TRUE(*res);
      EXPECT_EQ((*res)->name, c.name);
    }
  }
}

}  // namespace
