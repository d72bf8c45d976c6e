// Permission and question replies: their JSON forms, where they go, what a decision,
// a withdrawal and the time-out do to the cards.
#include "app/runs/permission.h"

#include <gtest/gtest.h>

#include "app_fixture.h"

using namespace vorrel;
using namespace vorrel::test;
using nlohmann::json;

namespace {

UserQuestion question(std::string text, std::vector<std::string> labels) {
  UserQuestion q;
  q.question = std::move(text);
  q.header = "H";
  for (auto& l : labels) q.options.push_back({l, "d-" + l});
  return q;
}

QuestionAnswer answer(std::vector<size_t> selected, std::string custom = "") { return {std::move(selected), custom}; }

session_event::PermissionRequest request(std::string id, std::vector<UserQuestion> questions = {}) {
  session_event::PermissionRequest r;
  r.request_id = std::move(id);
  r.tool = "Write";
  r.questions = std::move(questions);
  return r;
}

struct Cards : AppFixture {
  int64_t id = add_text("e").id;
  Receiver<SessionCommand> commands;
  Receiver<PermissionReply> replies;
  MonoClock::time_point t0 = MonoClock::now();

  // The entry's live session: Claude Code (commands) or the agent (replies).
  void claude_session() {
    auto [tx, rx] = make_channel<SessionCommand>();
    commands = std::move(rx);
    app->entries[id].live_session.emplace(SessionHandle(session_handle::ClaudeCode(tx, nullptr)));
  }
  void agent_session() {
    auto [tx, rx] = make_channel<PermissionReply>();
    replies = std::move(rx);
    app->entries[id].live_session.emplace(SessionHandle(session_handle::Agent{{}, tx, nullptr}));
  }
  PermissionState state(size_t i) { return std::get<ChatLine::Permission>(chat_lines_of(*app, id).at(i).v).state; }
};

}  // namespace

TEST(Permission, ReplyFormsAreCompactWithSortedKeys) {
  PermissionSuggestion s{"本会话不再询问（acceptEdits）", json{{"type", "setMode"}, {"mode", "acceptEdits"}}};
  std::vector<UserQuestion> qs = {question("Q?", {"x", "y"})};
  struct Case {
    json reply;
    std::string text;
  } cases[] = {
      {allow_reply(), R"({"behavior":"allow"})"},
      {allow_with_suggestion_reply(s),
       R"({"behavior":"allow","updatedPermissions":[{"mode":"acceptEdits","type":"setMode"}]})"},
      {deny_reply(PERMISSION_DENY_MESSAGE), R"({"behavior":"deny","message":"用户拒绝"})"},
      {deny_reply(PERMISSION_SKIP_MESSAGE), R"({"behavior":"deny","message":"用户暂未回答，先跳过"})"},
      {deny_reply(PERMISSION_TIMEOUT_MESSAGE), R"({"behavior":"deny","message":"用户超时未响应，自动拒绝"})"},
      {answers_reply(qs, {answer({1})}),
       R"({"behavior":"allow","updatedInput":{"answers":{"Q?":"y"},"questions":[{"header":"H","multiSelect":false,)"
       R"("options":[{"description":"d-x","label":"x"},{"description":"d-y","label":"y"}],"question":"Q?"}]}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.reply.dump(), c.text);
}

TEST(Permission, QuestionAnswers) {
  auto q = question("Q", {"a", "b", "c"});
  struct Case {
    QuestionAnswer a;
    std::string want;
  } cases[] = {
      {answer({2, 0}), "c, a"},            // in the order chosen
      {answer({1}, "  mine \n"), "mine"},  // free text wins, trimmed
      {answer({1}, " \t "), "b"},          // blank free text counts as empty
      {answer({}), ""},
      {answer({7}), ""},  // an option that does not exist
  };
  for (const auto& c : cases) EXPECT_EQ(collect_question_answers({q}, {c.a}), json({{"Q", c.want}}));
  // Two questions with one text: the later answer; answers beyond the questions are ignored.
  EXPECT_EQ(collect_question_answers({q, q}, {answer({0}), answer({1}), answer({2})}), json({{"Q", "b"}}));
}

TEST(Permission, ArrivalAddsAWaitingCardWithADeadline) {
  Cards f;
  f.claude_session();
  permission_request_arrived(*f.app, f.id, request("r1", {question("Q", {"a"})}), f.t0);
  // A question card says what it asks, not the tool's name; a permission names its tool.
  EXPECT_EQ(f.app->toast_text, "Claude Code 有问题等你回答: Q");
  EXPECT_EQ(all_deadlines(*f.app).at("r1"), f.t0 + std::chrono::seconds(600));
  EXPECT_TRUE(ids_with(*f.app, &EntryState::pending_permission_item).count(f.id));
  const auto& p = std::get<ChatLine::Permission>(chat_lines_of(*f.app, f.id).back().v);
  EXPECT_EQ(p.answers.size(), 1u);
  EXPECT_EQ(p.state, PermissionState::Pending);
}

TEST(Permission, DecisionGoesToTheSessionAndSettlesTheNewestWaitingCard) {
  Cards f;
  f.claude_session();
  permission_request_arrived(*f.app, f.id, request("r1"), f.t0);
  permission_request_arrived(*f.app, f.id, request("r1"), f.t0);  // the same id again
  apply_permission_decision(*f.app, f.id, {"r1", allow_reply()});
  EXPECT_EQ(f.state(0), PermissionState::Pending);
  EXPECT_EQ(f.state(1), PermissionState::Allowed);
  auto sent = f.commands.try_recv();
  ASSERT_TRUE(sent);
  const auto& reply = std::get<session_command::Reply>(*sent);
  EXPECT_EQ(reply.request_id, "r1");
  EXPECT_EQ(reply.response, allow_reply());
  EXPECT_FALSE(all_deadlines(*f.app).count("r1"));
  EXPECT_TRUE(ids_with(*f.app, &EntryState::pending_permission_item).count(f.id));  // the older card still waits
  // A reply without a string behavior denies.
  apply_permission_decision(*f.app, f.id, {"r1", json{{"behavior", 1}}});
  EXPECT_EQ(f.state(0), PermissionState::Denied);
  EXPECT_FALSE(ids_with(*f.app, &EntryState::pending_permission_item).count(f.id));
  // Withdrawn after the decision: the card keeps its state.
  permission_request_withdrawn(*f.app, f.id, "r1");
  EXPECT_EQ(f.state(0), PermissionState::Denied);
}

TEST(Permission, WithdrawalRevokesAndDropsTheDeadline) {
  Cards f;
  f.claude_session();
  permission_request_arrived(*f.app, f.id, request("r1"), f.t0);
  permission_request_withdrawn(*f.app, f.id, "r1");
  EXPECT_EQ(f.state(0), PermissionState::Revoked);
  EXPECT_TRUE(all_deadlines(*f.app).empty());
  EXPECT_FALSE(ids_with(*f.app, &EntryState::pending_permission_item).count(f.id));
  EXPECT_FALSE(f.commands.try_recv());
}

// The agent answers only the request a reply names; a reply meant for another
// request is dropped by the agent.
TEST(Permission, AgentRepliesCarryTheirRequestId) {
  Cards f;
  f.agent_session();
  permission_request_arrived(*f.app, f.id, request("perm-1"), f.t0);
  permission_request_arrived(*f.app, f.id, request("perm-2"), f.t0 + std::chrono::seconds(1));
  apply_permission_decision(*f.app, f.id, {"perm-2", deny_reply(PERMISSION_DENY_MESSAGE)});
  auto r = f.replies.try_recv();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->request_id, "perm-2");
  EXPECT_EQ(r->reply, deny_reply(PERMISSION_DENY_MESSAGE));
  // perm-1 times out exactly at its deadline.
  expire_permission_requests(*f.app, f.t0 + std::chrono::seconds(600) - std::chrono::nanoseconds(1));
  EXPECT_FALSE(f.replies.try_recv());
  expire_permission_requests(*f.app, f.t0 + std::chrono::seconds(600));
  r = f.replies.try_recv();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->request_id, "perm-1");
  EXPECT_EQ(r->reply.dump(), R"({"behavior":"deny","message":"用户超时未响应，自动拒绝"})");
  EXPECT_EQ(f.state(0), PermissionState::Denied);
  EXPECT_EQ(f.state(1), PermissionState::Denied);
  EXPECT_TRUE(all_deadlines(*f.app).empty());
  EXPECT_FALSE(ids_with(*f.app, &EntryState::pending_permission_item).count(f.id));
}

TEST(Permission, WithoutASessionNothingIsSentButTheCardSettles) {
  Cards f;
  permission_request_arrived(*f.app, f.id, request("r1"), f.t0);
  expire_permission_requests(*f.app, f.t0 + std::chrono::hours(1));
  EXPECT_EQ(f.state(0), PermissionState::Denied);
  // A decision whose id matches no card changes nothing and still recomputes.
  apply_permission_decision(*f.app, f.id, {"nope", allow_reply()});
  EXPECT_EQ(f.state(0), PermissionState::Denied);
}
