// The chat view of the real program on a desktop with openbox, driven by clicks and
// typing: an embedded-agent task whose shell command is allowed or denied on its
// card, a follow-up typed into the reply box of a one-shot result, and the kept
// conversation shown again after a restart. Every control is clicked where the same
// frame, laid out headless with the same state, puts it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <thread>

#include "app/runs/permission.h"
#include "app/state/transcript.h"
#include "base/fs.h"
#include "config/config.h"
#include "smoke/chat_drive.h"

using namespace vorrel;
using namespace vorrel::test;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr const char* COMMAND = "echo vorrel-ran-$((6*7))";

struct ChatSmoke : ChatDrive {
  ChatSmoke() { failure_shot = "chat-failure.png"; }
  // Waits until the AI button of the card shows the orange of a waiting question.
  bool question_shown(int64_t id) {
    const PaintOp* h = mirror->hit("card", id);
    if (!h) return false;
    const Rect r = h->rect;
    return wait_until(
        [&] {
          Screenshot s = desk.capture(win.x + static_cast<int>(r.min.x), win.y + static_cast<int>(r.min.y),
                                      static_cast<int>(r.width()), static_cast<int>(r.height()));
          size_t n = 0;
          for (size_t i = 0; i + 2 < s.rgb.size(); i += 3)
            n += std::abs(s.rgb[i] - 230) < 30 && std::abs(s.rgb[i + 1] - 160) < 30 && std::abs(s.rgb[i + 2] - 60) < 30;
          return n > 8;
        },
        LONG_WAIT);
  }
  // The mirror's entry goes through what the agent's turn shows: its tool line and card.
  void mirror_permission(int64_t id, const std::string& task) {
    EntryState& e = mirror->app.entries[id];
    e.running_item = true;
    e.running_task_name = task;
    e.chat_busy = true;
    append_chat_line(mirror->app.entries, id, ChatLine(ChatLine::Tool{"toolu_1", "Bash", COMMAND}));
    session_event::PermissionRequest req;
    req.request_id = "perm-1";
    req.tool = "Bash";
    req.description = std::string("执行命令: ") + COMMAND;
    req.brief = req.description;
    permission_request_arrived(mirror->app, id, req);
  }
  // A one-shot task's answer on entry 1, and its conversation open on the 对话 tab with
  // the reply box at its foot; the mirror alike.
  void answered_entry_in_chat() {
    mock.enqueue("/v1/messages", ScriptedResponse::anthropic_text("第一次的回答"));
    ASSERT_NO_FATAL_FAILURE(run_first_one_shot());
    ASSERT_NO_FATAL_FAILURE(open_chat());
  }
  // The detail panel of entry 1 on its 对话 tab.
  void open_chat() { open_conversation(); }
  // Types a follow-up into the reply box and sends it with Enter.
  void send_followup(const std::string& text) { follow_up(text); }
  fs::path transcript_file() const { return data.path() / "transcripts" / "1.json"; }
  bool mapped() { return desk.find_window("Vorrel").value_or(WindowInfo{}).mapped; }
  bool transcript_is(const std::vector<std::string>& kinds) { return transcript_kinds(transcript_file()) == kinds; }
  // The program started again on the same data folder, entry 1's conversation open.
  void restarted_in_chat() {
    mirror.reset();
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(make_mirror());
    ASSERT_EQ(mirror->add_text("what is a clipboard"), 1);
    ASSERT_NO_FATAL_FAILURE(mirror_first_result());
    ASSERT_NO_FATAL_FAILURE(open_chat());
  }
};

// The agent's turn: a shell command first, then a line that says what became of it.
ScriptedResponse agent_turn(const RecordedRequest& req) {
  const auto results = request_tool_results(req.json());
  if (results.empty())
    return anthropic_reply({anthropic_tool_use_block("toolu_1", "Bash", {{"command", COMMAND}})}, "tool_use");
  const bool denied = results[0].value("is_error", false);
  return anthropic_reply({anthropic_text_block(denied ? "命令未运行（被拒绝）" : "命令已运行，输出 vorrel-ran-42")},
                         "end_turn");
}

// The answer clicked on the card, and the theme it is seen in.
struct CardAnswer {
  bool allow;
  bool dark;
};

class ChatAgentCard : public ChatSmoke, public ::testing::WithParamInterface<CardAnswer> {};

}  // namespace

TEST_P(ChatAgentCard, AShellCommandIsAllowedOrDeniedOnItsCard) {
  const bool allow = GetParam().allow;
  ScriptedResponse r;
  r.responder = agent_turn;
  mock.set_fallback(r);
  config = default_config();
  config.models = {mock_model(mock, ApiProtocol::Anthropic)};
  config.agent_model = "mock";
  AiTask agent = text_task("跑命令", Executor::Api);
  agent.one_shot = false;
  agent.perm_mode = PermMode::Ask;
  config.tasks = {agent};
  config.auto_rules.clear();
  config.dark_theme = GetParam().dark;
  save_settings();
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(make_mirror());
  ASSERT_NO_FATAL_FAILURE(copy("请运行一个命令", 1));

  ASSERT_NO_FATAL_FAILURE(run_from_menu(1, "跑命令"));
  ASSERT_TRUE(mock.wait_for_requests(1, LONG_WAIT));
  ASSERT_TRUE(question_shown(1)) << "the card's AI button waits for an answer; " << mock.request_count()
                                 << " requests; first " << mock.requests()[0].path << " "
                                 << mock.requests()[0].body.substr(0, 300)
                                 << " transcript: " << read_all(data.path() / "transcripts" / "1.json");
  mirror_permission(1, "跑命令");
  // The waiting button opens the conversation.
  ASSERT_TRUE(click("ai", 1, 1));
  ASSERT_NO_FATAL_FAILURE(follow_width());
  const std::string tag = std::string(allow ? "allow" : "deny") + (GetParam().dark ? "" : "-light");
  shot("chat-agent-card-" + tag + ".png");

  ASSERT_TRUE(click(allow ? "perm-allow" : "perm-deny"));
  ASSERT_TRUE(mock.wait_for_requests(2, LONG_WAIT));
  const auto results = request_tool_results(mock.requests()[1].json());
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].value("is_error", !allow), !allow);
  const std::string output = results[0].dump();
  EXPECT_EQ(output.find("vorrel-ran-42") != std::string::npos, allow) << output;

  // The final answer is a line of the conversation, stored in order.
  const fs::path transcript = data.path() / "transcripts" / "1.json";
  ASSERT_TRUE(wait_until(
      [&] {
        auto kinds = transcript_kinds(transcript);
        return !kinds.empty() && kinds.back() == "assistant";
      },
      LONG_WAIT))
      << read_all(transcript);
  const std::string stored = read_all(transcript);
  EXPECT_NE(stored.find(allow ? "命令已运行" : "命令未运行"), std::string::npos) << stored;
  EXPECT_LT(stored.find("Bash"), stored.find(allow ? "命令已运行" : "命令未运行")) << stored;
  settle();
  shot("chat-agent-answered-" + tag + ".png");
}

INSTANTIATE_TEST_SUITE_P(Click, ChatAgentCard,
                         ::testing::Values(CardAnswer{true, true}, CardAnswer{false, true}, CardAnswer{true, false}),
                         [](const auto& test) {
                           return std::string(test.param.allow ? "Allow" : "Deny") + (test.param.dark ? "" : "Light");
                         });

TEST_F(ChatSmoke, AFollowUpTypedIntoTheReplyBoxCarriesTheHistoryAndSurvivesARestart) {
  ASSERT_NO_FATAL_FAILURE(answered_entry_in_chat());
  mock.enqueue("/v1/messages", ScriptedResponse::anthropic_text("追问的回答 follow-up answer"));
  shot("chat-followup-before.png");
  ASSERT_NO_FATAL_FAILURE(send_followup("tell me more"));
  ASSERT_TRUE(mock.wait_for_requests(2, LONG_WAIT));
  const json messages = mock.requests()[1].json()["messages"];
  ASSERT_EQ(messages.size(), 3u) << messages.dump();
  EXPECT_EQ(messages[0]["role"], "user");
  EXPECT_NE(messages[0].dump().find("what is a clipboard"), std::string::npos) << messages.dump();
  EXPECT_EQ(messages[1]["role"], "assistant");
  EXPECT_NE(messages[1].dump().find("第一次的回答"), std::string::npos);
  EXPECT_NE(messages[2].dump().find("tell me more"), std::string::npos);

  const fs::path transcript = data.path() / "transcripts" / "1.json";
  ASSERT_TRUE(wait_until(
      [&] {
        return transcript_kinds(transcript) == std::vector<std::string>{"user", "assistant", "user", "assistant"};
      },
      LONG_WAIT))
      << read_all(transcript);
  EXPECT_NE(read_all(transcript).find("follow-up answer"), std::string::npos);
  settle();
  shot("chat-followup-answered.png");
  const size_t ink = lines_ink();

  // A restart shows the same conversation.
  mirror.reset();
  vorrel->stop();
  ASSERT_NO_FATAL_FAILURE(restarted_in_chat());
  shot("chat-followup-restarted.png");
  EXPECT_GT(lines_ink(), ink * 8 / 10) << "the four lines are drawn again";
  EXPECT_EQ(transcript_kinds(transcript), (std::vector<std::string>{"user", "assistant", "user", "assistant"}));
}

// A reply the mock holds back until the test lets it go.
struct HeldReply {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  ~HeldReply() { release(); }
  void release() {
    std::lock_guard lk(mu);
    released = true;
    cv.notify_all();
  }
  ScriptedResponse reply(std::string text) {
    ScriptedResponse r;
    r.responder = [this, text](const RecordedRequest&) {
      std::unique_lock lk(mu);
      cv.wait_for(lk, std::chrono::minutes(2), [&] { return released; });
      return ScriptedResponse::anthropic_text(text);
    };
    return r;
  }
};

// Sent, then the window closed with its ×: the answer that comes meanwhile is written
// to the conversation while the window stays closed, and a kill and a restart keep it.
TEST_F(ChatSmoke, AFollowUpAnsweredWhileTheWindowIsClosedIsKeptAtOnceAndAfterAKill) {
  HeldReply held;
  ASSERT_NO_FATAL_FAILURE(answered_entry_in_chat());
  mock.enqueue("/v1/messages", held.reply("窗口关着时到的回答 hidden answer"));
  const size_t two_lines = lines_ink();
  ASSERT_NO_FATAL_FAILURE(send_followup("answer while hidden"));
  ASSERT_TRUE(mock.wait_for_requests(2, LONG_WAIT));
  ASSERT_TRUE(click("关闭（最小化到托盘）"));
  ASSERT_TRUE(wait_until([&] { return !mapped(); }, LONG_WAIT)) << "the × hides the window";
  held.release();
  const std::vector<std::string> four{"user", "assistant", "user", "assistant"};
  ASSERT_TRUE(wait_until([&] { return transcript_is(four); }, LONG_WAIT)) << read_all(transcript_file());
  EXPECT_FALSE(mapped()) << "written before the window is shown again";
  EXPECT_NE(read_all(transcript_file()).find("hidden answer"), std::string::npos);

  ASSERT_EQ(kill(vorrel->pid(), SIGKILL), 0);
  ASSERT_TRUE(vorrel->wait(LONG_WAIT).has_value());
  ASSERT_NO_FATAL_FAILURE(restarted_in_chat());
  shot("chat-hidden-answer-restarted.png");
  EXPECT_TRUE(transcript_is(four)) << read_all(transcript_file());
  EXPECT_NE(read_all(transcript_file()).find("hidden answer"), std::string::npos);
  EXPECT_GT(lines_ink(), two_lines * 6 / 5) << "the four lines are drawn";
}

// The mock's connections that the program holds open (its side of each is the mock's
// port on the server's side, established).
size_t open_connections(int port) {
  auto out = run_output({"ss", "-Htn", "state", "established", "( sport = :" + std::to_string(port) + " )"});
  if (!out) return static_cast<size_t>(-1);
  return static_cast<size_t>(std::count(out->begin(), out->end(), '\n'));
}

// "■ 停止" on a follow-up whose reply hangs ends its request at once (the program lets
// its connection go) and sends it no more: the next follow-up goes out and is answered,
// and the stopped message reached the mock exactly once.
TEST_F(ChatSmoke, StopOnAHangingFollowUpEndsItsOneRequest) {
  HeldReply held;
  ASSERT_NO_FATAL_FAILURE(answered_entry_in_chat());
  mock.enqueue("/v1/messages", held.reply("不该出现的回答"));
  mock.set_default("/v1/messages", ScriptedResponse::anthropic_text("下一个回答 next answer"));
  ASSERT_NO_FATAL_FAILURE(send_followup("hang please"));
  ASSERT_TRUE(mock.wait_for_requests(2, LONG_WAIT));
  // The held request's connection is the only one (each request has its own).
  const size_t open = open_connections(mock.port());
  ASSERT_EQ(open, 1u);
  EntryState& e = mirror->app.entries[1];
  e.chat_busy = true;
  ASSERT_TRUE(click("chat-stop"));
  ASSERT_TRUE(wait_until([&] { return open_connections(mock.port()) < open; }, LONG_WAIT))
      << "the stopped request's connection is still open";
  e.chat_busy = false;
  held.release();
  settle();
  shot("chat-stopped-followup.png");

  ASSERT_NO_FATAL_FAILURE(send_followup("next please"));
  ASSERT_TRUE(
      wait_until([&] { return read_all(transcript_file()).find("next answer") != std::string::npos; }, LONG_WAIT))
      << read_all(transcript_file());
  size_t stopped = 0;
  for (const RecordedRequest& r : mock.requests()) {
    const json messages = r.json()["messages"];
    stopped += !messages.empty() && messages.back().dump().find("hang please") != std::string::npos;
  }
  EXPECT_EQ(stopped, 1u) << "the stopped message was sent again";
  EXPECT_EQ(mock.request_count(), 3u);
  EXPECT_EQ(read_all(transcript_file()).find("不该出现的回答"), std::string::npos);
}
