// A task of the OpenCode executor run once on an entry, through the real OpenCode,
// against the loopback mock model server.
#include <gtest/gtest.h>

#include "ai/api/api_test_util.h"
#include "ai/cli/peer_env.h"
#include "ai/run/run.h"
#include "config/paths.h"
#include "platform/linux/process_linux.h"
#include "support/mock_model_server.h"
#include "support/temp_dir.h"

using namespace vorrel;
using namespace vorrel::test;

namespace {

// A distinctive value, so the file search at the end of the test can spot it wherever the run
// might write it.
constexpr const char* KEY = "sk-peer-run-7c41a0-KEY";

TEST(PeerRunTaskOnce, AnOpenCodeTaskAnswersFromTheModel) {
  TempDataDir env;
  PeerEnv peer_env;
  MockModelServer mock;
  // Built after the mock because it needs the mock's address. A package lookup that honours this
  // variable then goes to the loopback server.
  EnvVar registry{"npm_config_registry", mock.base_url() + "/npm/"};
  platform::LinuxProcesses procs;
  mock.set_default("/v1/chat/completions", ScriptedResponse::openai_stream("Answer from the mock"));

  Config config;
  ModelConfig m = mock_config(mock, ApiProtocol::Openai, "/v1");
  m.name = "peer";
  m.api_key = KEY;
  config.models.push_back(m);
  config.opencode_model = "peer";
  config.opencode_path = peer_program("opencode");
  auto task = task_of(TaskKind::Text, "Reply to: {content}");
  task.executor = Executor::OpenCode;
  // With Reuse and no session id passed in, OpenCode opens a new session, and its id must come
  // back in the outcome.
  task.session_mode = SessionMode::Reuse;

  auto r = run_task_once(procs, config, task, text_item("a copied line"), {}, std::nullopt, std::nullopt);
  ASSERT_TRUE(r) << r.error().full_text();
  EXPECT_EQ(r->text, "Answer from the mock");
  ASSERT_TRUE(r->session_id);
  EXPECT_TRUE(r->session_id->starts_with("ses_")) << *r->session_id;
  EXPECT_EQ(r->exchange, std::make_pair(std::string("Reply to: a copied line"), r->text));
  // OpenCode may send more than one chat request, so the prompt has to turn up in at least one,
  // while the key must be on all of them.
  bool prompt_seen = false;
  for (const auto& req : mock.requests()) {
    if (!req.path.ends_with("/chat/completions")) continue;
    EXPECT_EQ(req.header("Authorization"), std::string("Bearer ") + KEY);
    prompt_seen = prompt_seen || req.body.find("Reply to: a copied line") != std::string::npos;
  }
  EXPECT_TRUE(prompt_seen);
  EXPECT_TRUE(std::filesystem::is_directory(workspace_dir(7)));
  // The search starts one level above the data folder, so a copy of the key beside that folder
  // counts too.
  EXPECT_EQ(files_holding(env.path().parent_path(), KEY), std::vector<std::string>{});
}

}  // namespace
