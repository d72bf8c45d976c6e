// OpenCode itself, once per run, against the loopback mock model server.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ai/cli/cli_run.h"
#include "cli_test_util.h"
#include "peer_env.h"
#include "platform/linux/process_linux.h"
#include "support/mock_model_server.h"
#include "support/temp_dir.h"

using namespace vorrel;
using nlohmann::json;

namespace {

constexpr const char* KEY = "sk-peer-oc-51d2e8-KEY";

// OpenCode was seen to hang for ever in some runs: every run here has a bound.
constexpr auto RUN_LIMIT = std::chrono::minutes(5);

// Holds what the runs of one test share. Each run() starts the program anew, so a conversation
// goes on only through the data folder and the session id passed in.
struct OpenCodePeer {
  test::TempDataDir env;
  test::PeerEnv peer_env;
  test::MockModelServer mock;
  // Points package look-ups at the mock server. It must stay below `mock`, whose address it uses,
  // and is set before a run because the program inherits it.
  test::EnvVar registry{"npm_config_registry", mock.base_url() + "/npm/"};
  platform::LinuxProcesses procs;
  std::filesystem::path ws = env.path() / "workspace" / "1";

  OpenCodePeer() { std::filesystem::create_directories(ws); }
  ModelConfig model() const {
    ModelConfig m;
    m.name = "peer";
    m.protocol = ApiProtocol::Openai;
    // With this suffix the chat requests arrive at /v1/chat/completions, the path for which the
    // tests set their replies.
    m.base_url = mock.base_url() + "/v1";
    m.api_key = KEY;
    m.model = "mock-model";
    return m;
  }
  // Returns the outcome of the whole run, or an error. Without a session_id a new session begins,
  // and its id is in the outcome for the next call.
  Result<RunOutcome> run(const std::string& prompt, std::optional<std::string> session_id) {
    AiTask task;
    task.name = "oc";
    task.executor = Executor::OpenCode;
    task.session_mode = SessionMode::Reuse;
    return run_cli_task(procs, task, prompt, {}, session_id, ws, test::peer_program("opencode"), model(), RUN_LIMIT);
  }
  // The chat requests that carry the user's prompt (OpenCode also asks for a title).
  std::vector<json> prompt_requests(const std::string& prompt) {
    std::vector<json> out;
    for (const auto& r : mock.requests()) {
      // Other requests, such as package look-ups, reach the same server, so the path is checked
      // before the body is read as JSON.
      if (!r.path.ends_with("/chat/completions")) continue;
      auto b = r.json();
      // Only the last message counts. In a continued session the earlier prompts are in the
      // history, so "first prompt" would also be found in the requests for "second prompt".
      std::string last = b.contains("messages") && !b["messages"].empty() ? b["messages"].back().dump() : "";
      if (last.find(prompt) != std::string::npos && r.body.find("title generator") == std::string::npos)
        out.push_back(b);
    }
    return out;
  }
};

}  // namespace

TEST(PeerOpenCode, JsonOutputGivesTheAnswerAndSession) {
  OpenCodePeer p;
  // Set for the path, so a request for a title gets the same text as the prompt.
  p.mock.set_default("/v1/chat/completions", test::ScriptedResponse::openai_stream("Hello from the mock"));
  auto r = p.run("say hello", std::nullopt);
  ASSERT_TRUE(r) << r.error().full_text();
  EXPECT_EQ(r->text, "Hello from the mock");
  ASSERT_TRUE(r->session_id);
  EXPECT_TRUE(r->session_id->starts_with("ses_")) << *r->session_id;
  EXPECT_EQ(r->exchange, std::make_pair(std::string("say hello"), r->text));
  auto reqs = p.mock.requests();
  ASSERT_FALSE(reqs.empty());
  for (const auto& req : reqs) {
    if (req.path.ends_with("/chat/completions")) {
      EXPECT_EQ(req.header("Authorization"), std::string("Bearer ") + KEY);
    }
  }
  // The run is over here, so this sees what the program left behind, including files beside the
  // data folder.
  EXPECT_EQ(test::files_holding(p.env.path().parent_path(), KEY), std::vector<std::string>{});
  EXPECT_FALSE(p.prompt_requests("say hello").empty());
}

TEST(PeerOpenCode, SharedSessionIsReused) {
  OpenCodePeer p;
  p.mock.set_default("/v1/chat/completions", test::ScriptedResponse::openai_stream("first answer"));
  auto first = p.run("first prompt", std::nullopt);
  ASSERT_TRUE(first) << first.error().full_text();
  ASSERT_TRUE(first->session_id);
  // Drops the first run's requests, so those checked below belong to the second.
  p.mock.clear_requests();
  p.mock.set_default("/v1/chat/completions", test::ScriptedResponse::openai_stream("second answer"));
  auto second = p.run("second prompt", first->session_id);
  ASSERT_TRUE(second) << second.error().full_text();
  EXPECT_EQ(second->text, "second answer");
  // The same id must come back; a new one would mean that the session was not continued.
  EXPECT_EQ(second->session_id, first->session_id);
  auto reqs = p.prompt_requests("second prompt");
  ASSERT_FALSE(reqs.empty());
  EXPECT_NE(reqs.back()["messages"].dump().find("first prompt"), std::string::npos);  // the earlier turn came along
}

TEST(PeerOpenCode, UnknownSessionIsRetriedWithoutIt) {
  OpenCodePeer p;
  p.mock.set_default("/v1/chat/completions", test::ScriptedResponse::openai_stream("fresh answer"));
  // The new data folder has no such session. The failed attempt stays hidden from the caller, who
  // gets an answer and a different session id.
  auto r = p.run("hello again", "ses_000000000000000000unknown");
  ASSERT_TRUE(r) << r.error().full_text();
  EXPECT_EQ(r->text, "fresh answer");
  ASSERT_TRUE(r->session_id);
  EXPECT_NE(*r->session_id, "ses_000000000000000000unknown");
  EXPECT_EQ(test::files_holding(p.env.path().parent_path(), KEY), std::vector<std::string>{});
}
