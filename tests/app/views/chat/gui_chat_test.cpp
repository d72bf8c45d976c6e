// The chat view of an entry inside the detail panel, drawn headless with the
// recording painter: each kind of line, both cards with every button, the reply box,
// the rounds of a shared conversation and the rules by which a message goes out.
#include "app/views/chat/chat_view.h"

#include <gtest/gtest.h>

#include <imgui.h>

#include <fmt/format.h>

#include <future>
#include <thread>

#include "ai/api/client.h"
#include "app/runs/chat_send.h"
#include "app/runs/dispatch.h"
#include "app/runs/permission.h"
#include "app/runs/results.h"
#include "app/shell/pump.h"
#include "app/views/chat/chat_parts.h"
#include "app/views/history/detail_panel.h"
#include "chat_fixture.h"
#include "gui_panels_fixture.h"
#include "one_shot_task.h"
#include "support/eventually.h"
#include "support/mock_model_server.h"

using namespace vorrel;
using test::PanelFixture;

namespace {

using Lines = std::vector<ChatLine>;

// Every test works on one entry, `id`, of the app the base fixture sets up. `commands` is
// connected to a session once claude_session() has run, so tests that expect a command call that
// first.
struct ChatFixture : test::ChatPanelFixture {
  Receiver<SessionCommand> commands;
  // Replaces the whole conversation instead of appending, so a test can call it again to start
  // from other lines. It writes the lines alone; marks such as chat_busy or
  // pending_permission_item have to be set beside it.
  void lines(Lines l) { app->entries[id].chat_lines = std::move(l); }
  // A Claude Code session whose commands the test reads.
  void claude_session() {
    // The sending end goes into the entry's handle and the receiving end stays with the test, so a
    // click or key press can be checked with try_recv() without a running session process.
    auto [tx, rx] = make_channel<SessionCommand>();
    commands = std::move(rx);
    app->entries[id].live_session.emplace(SessionHandle(session_handle::ClaudeCode(tx, nullptr)));
  }
  // Refers to the stored prompt, not a copy, so a test sees what a click changed in it. A missing
  // line or one of another kind throws instead of returning a wrong card.
  PermissionPrompt& card(size_t i) { return std::get<ChatLine::Permission>(chat_lines_of(*app, id).at(i).v); }
  // Compares the complete text of a paint operation, so a longer text that merely contains `t`
  // does not count. This is what tells one switch from two, which has_text() cannot.
  size_t count_text(std::string_view t) const {
    size_t n = 0;
    for (const PaintOp* op : gui.record().of_kind(OpKind::Text)) n += op->text == t;
    return n;
  }
};

// Fills in the request id and tool; each test adds the fields it is about and leaves the others at
// their defaults.
PermissionPrompt prompt(std::string request_id, std::string tool) {
  PermissionPrompt p;
  p.request_id = std::move(request_id);
  p.tool = std::move(tool);
  return p;
}

// The two questions cover the differing forms: a single choice with a header, where one
// description repeats its label and one does not, and a multiple choice without header or
// descriptions.
PermissionPrompt question_prompt() {
  PermissionPrompt p = prompt("q1", "AskUserQuestion");
  p.questions = {UserQuestion{"用哪种语言？", "语言", {{"中文", "中文"}, {"English", "英文回答"}}, false},
                 UserQuestion{"要哪些部分", "", {{"摘要", ""}, {"要点", ""}, {"结论", ""}}, true}};
  // One empty answer per question, in the same order; the tests index answers[0] and answers[1]
  // directly.
  p.answers.assign(2, {});
  return p;
}

}  // namespace

TEST(ChatView, EveryLineKindIsDrawnInItsOwnForm) {
  ChatFixture f;
  // The positions matter below: the assistant lines are 1 to 3, the thinking line is 4, and the
  // three tool lines cover the running, finished and failed states.
  f.lines({ChatLine::User{"请总结"}, ChatLine::Assistant{"第一段"}, ChatLine::Assistant{"，第二段"},
           ChatLine::Assistant{"，第三段"}, ChatLine::Thinking{"我在想"},
           ChatLine::Tool{"t1", "Read", "notes.md", ToolState::Running},
           ChatLine::Tool{"t2", "Edit", {}, ToolState::Ok},
           ChatLine::Tool{"t3", "Bash", "rm -rf build", ToolState::Failed}, ChatLine::Note{"已中断"}});
  f.app->entries[f.id].chat_busy = true;
  f.frame();
  f.frame();
  EXPECT_TRUE(f.has_text("请总结"));
  // Three streamed lines are one message: one header, one switch, the texts run together.
  EXPECT_EQ(f.count_text("原文"), 1u);
  // The text can be found as one piece only if the three lines were joined before drawing; three
  // separate labels would fail here.
  EXPECT_FALSE(f.gui.record().texts_containing("第一段，第二段，第三段").empty());
  EXPECT_TRUE(f.has_text("思考过程"));
  EXPECT_FALSE(f.has_text("我在想")) << "a thinking block starts closed";
  EXPECT_TRUE(f.has_text("Read") && f.has_text("notes.md") && f.has_text("Edit") && f.has_text("√"));
  EXPECT_TRUE(f.has_text("×") && f.has_text("Bash"));
  EXPECT_TRUE(f.has_text("已中断"));
  EXPECT_TRUE(f.has_text("Claude Code 工作中…"));
  EXPECT_TRUE(f.has_text("■ 停止"));
  // The thought bubble is painted, never left to the font.
  EXPECT_TRUE(f.gui.record().texts_containing("💭").empty());

  // With an estimate present the busy line changes its wording and carries the number: 42 gives
  // "思考中（42 tokens）".
  f.app->entries[f.id].thinking_estimate = 42;
  f.frame();
  EXPECT_TRUE(f.has_text("Claude Code 思考中（42 tokens）…"));
  // The number is the thinking line's index in the conversation, so every thinking block opens by
  // itself.
  ASSERT_TRUE(f.click("think", 4));
  f.frame();
  EXPECT_TRUE(f.has_text("我在想"));
  f.frame();
  EXPECT_TRUE(f.has_text("我在想")) << "stays open";
  f.app->entries[f.id].chat_busy = false;
  f.frame();
  EXPECT_FALSE(f.has_text("Claude Code 工作中…"));
}

TEST(ChatView, MessageSwitchesToPlainTextByItsOwnKey) {
  ChatFixture f;
  // The tool line at index 1 splits the assistant lines into two messages: one starts at 0, the
  // other at 2 and takes in index 3.
  f.lines({ChatLine::Assistant{"**甲**"}, ChatLine::Tool{"t", "Read", {}, ToolState::Ok}, ChatLine::Assistant{"乙"},
           ChatLine::Assistant{"丙"}});
  f.frame();
  EXPECT_EQ(f.count_text("原文"), 2u);
  ASSERT_TRUE(f.click("chat-view-toggle"));  // the last switch drawn: the second message
  f.frame();
  // The switch is stored under the index of the message's first line, here 2, and per entry. A
  // message that grows at its end therefore keeps its setting.
  EXPECT_TRUE(f.app->chat.raw_views[f.id].count({CHAT_GROUP_VIEW, 2}));
  EXPECT_FALSE(f.app->chat.raw_views[f.id].count({CHAT_GROUP_VIEW, 0}));
  // The switched message now offers the way back, "渲染", while the other one still shows "原文".
  EXPECT_EQ(f.count_text("渲染"), 1u);
  // Plain: one label per line.
  EXPECT_TRUE(f.has_text("乙") && f.has_text("丙"));
}

TEST(ChatView, PermissionCardButtonsAnswerTheSessionAndSettleTheCard) {
  struct Case {
    const char* salt;
    const char* reply;
    const char* label;
  };
  // The replies are compared as dumped text, which works because nlohmann::json keeps object keys
  // sorted. The suggestion below is written with "type" and "toolName" first, yet comes out with
  // "rules" before "type" and "ruleContent" before "toolName".
  const Case cases[] = {
      {"perm-allow", R"({"behavior":"allow"})", "已允许"},
      {"perm-deny", R"({"behavior":"deny","message":"用户拒绝"})", "已拒绝"},
      {"perm-suggestion",
       R"({"behavior":"allow","updatedPermissions":[{"rules":[{"ruleContent":"ls","toolName":"Bash"}],"type":"addRules"}]})",
       "已允许"},
  };
  for (const Case& c : cases) {
    // A card settles with its first answer, so every button needs a new fixture.
    ChatFixture f;
    f.claude_session();
    PermissionPrompt p = prompt("r1", "Bash");
    p.description = "列出文件";
    p.brief = "ls -la";
    // The button puts "允许并" before this label, and the JSON beside it travels back in the reply
    // inside the updatedPermissions array.
    p.suggestions = {PermissionSuggestion{
        "添加白名单: Bash ls",
        nlohmann::json::parse(R"({"type":"addRules","rules":[{"toolName":"Bash","ruleContent":"ls"}]})")}};
    f.lines({p});
    // Set by hand because lines() does not touch it; without this the last check of the loop would
    // hold before any button was pressed.
    f.app->entries[f.id].pending_permission_item = true;
    f.frame();
    EXPECT_TRUE(f.has_text("权限请求: Bash")) << c.salt;
    EXPECT_TRUE(f.has_text("列出文件") && f.has_text("ls -la"));
    EXPECT_TRUE(f.has_text("允许并添加白名单: Bash ls"));
    ASSERT_TRUE(f.click(c.salt)) << c.salt;
    // Read before another frame is drawn, so the click itself must have sent the reply. try_recv()
    // does not wait: a missing command fails the test instead of hanging it.
    auto cmd = f.commands.try_recv();
    ASSERT_TRUE(cmd) << c.salt;
    const auto& reply = std::get<session_command::Reply>(*cmd);
    EXPECT_EQ(reply.request_id, "r1");
    EXPECT_EQ(reply.response.dump(), c.reply) << c.salt;
    f.frame();
    EXPECT_TRUE(f.has_text(c.label)) << c.salt;
    // With the buttons gone, a second click cannot answer the same request again.
    EXPECT_FALSE(f.hit("perm-allow"));
    EXPECT_FALSE(f.app->entries[f.id].pending_permission_item);
  }
}

TEST(ChatView, DangerousCardIsFramedInRedAndAgentCardsOfferNoSuggestions) {
  ChatFixture f;
  PermissionPrompt p = prompt("perm-1", "Bash");
  // This flag is the one difference from a plain Bash prompt, whose title would read "权限请求: Bash".
  p.dangerous = true;
  f.lines({p});
  f.frame();
  EXPECT_TRUE(f.has_text("危险操作（自动模式需确认）: Bash"));
  EXPECT_FALSE(f.hit("perm-suggestion"));
  // Other outlines may be drawn in the same frame, so one stroke with both the colour and the
  // width is enough. The exact comparison works because 1.5 has an exact float value.
  bool red_frame = false;
  for (const PaintOp* op : f.gui.record().of_kind(OpKind::RectStroke))
    red_frame |= op->color == DANGER_RED && op->width == 1.5f;
  EXPECT_TRUE(red_frame);
  EXPECT_TRUE(f.gui.record().texts_containing("⛔").empty());
}

TEST(ChatView, QuestionCardSubmitsOnlyWhenEveryQuestionIsAnswered) {
  ChatFixture f;
  f.claude_session();
  f.lines({question_prompt()});
  f.frame();
  EXPECT_TRUE(f.has_text("Claude 等待你的选择"));
  EXPECT_TRUE(f.has_text("语言") && f.has_text("用哪种语言？"));
  EXPECT_TRUE(f.has_text("中文")) << "a description equal to its label is shown once";
  EXPECT_TRUE(f.has_text("English — 英文回答"));
  EXPECT_TRUE(f.has_text("要哪些部分（可多选）"));
  // Disabled: a click sends nothing.
  ASSERT_TRUE(f.click("perm-submit"));
  // At this point neither question has an answer, so the submit button is drawn but has no effect.
  EXPECT_FALSE(f.commands.try_recv());
  // The number combines question and option as question * 1000 + option: 1 is the second option of
  // the first question, 1002 the third option of the second question.
  ASSERT_TRUE(f.click("perm-option", 1));  // English
  ASSERT_TRUE(f.click("perm-option", 1));  // again: stays the only choice
  // In a single choice a second click does not take the selection back, unlike a toggle.
  EXPECT_EQ(f.card(0).answers[0].selected, std::vector<size_t>{1});
  ASSERT_TRUE(f.click("perm-option", 1002));  // 结论, then 摘要
  ASSERT_TRUE(f.click("perm-option", 1000));
  // A multiple choice keeps the order of the clicks, not that of the options: third, then first
  // gives {2, 0}.
  EXPECT_EQ(f.card(0).answers[1].selected, (std::vector<size_t>{2, 0}));
  ASSERT_TRUE(f.click("perm-submit"));
  auto cmd = f.commands.try_recv();
  ASSERT_TRUE(cmd);
  const auto& reply = std::get<session_command::Reply>(*cmd).response;
  // Answers are keyed by the question's text, not its header, and hold labels, not descriptions.
  // Several choices are joined in click order, so {2, 0} becomes "结论, 摘要".
  EXPECT_EQ(reply["updatedInput"]["answers"].dump(), R"({"用哪种语言？":"English","要哪些部分":"结论, 摘要"})");
  f.frame();
  EXPECT_TRUE(f.has_text("已提交"));
  EXPECT_TRUE(f.has_text("回答: 结论, 摘要"));
}

TEST(ChatView, QuestionCardSkipAndOwnAnswer) {
  ChatFixture f;
  f.claude_session();
  PermissionPrompt p = question_prompt();
  // The first question is answered by typed text alone, the second by a selection alone; the
  // blanks around the text check that it is trimmed for display.
  p.answers[0].custom = "  日语 ";
  p.answers[1].selected = {1};
  f.lines({p});
  f.frame();
  // Typed text counts as an answer without any option selected. Skipping is thus tested on a card
  // that could have been submitted.
  EXPECT_TRUE(all_questions_answered(f.card(0)));
  ASSERT_TRUE(f.click("perm-skip"));
  auto cmd = f.commands.try_recv();
  ASSERT_TRUE(cmd);
  // A skip goes out as a denial with a fixed message; the answers already given are not part of
  // it.
  EXPECT_EQ(std::get<session_command::Reply>(*cmd).response.dump(),
            R"({"behavior":"deny","message":"用户暂未回答，先跳过"})");
  f.frame();
  EXPECT_TRUE(f.has_text("已跳过"));
  // The settled card still shows what was entered, although the session was not told of it.
  EXPECT_TRUE(f.has_text("回答: 日语"));
  EXPECT_TRUE(f.has_text("回答: 要点"));
}

TEST(ChatView, CardOfAReplacedSessionShowsItCannotBeAnsweredAndSendsNothing) {
  ChatFixture f;
  f.claude_session();
  f.lines({prompt("r1", "Bash")});
  update_pending_permission(*f.app, f.id);
  // A new session takes the entry's place: the old one's card is withdrawn.
  auto [tx, rx] = make_channel<SessionEvent>();
  // This receiver belongs to the new session, so a late decision on the old card that went to the
  // wrong session would turn up here.
  auto [ctx, crx] = make_channel<SessionCommand>();
  register_session(*f.app, f.id, std::move(rx), SessionHandle(session_handle::ClaudeCode(ctx, nullptr)));
  // The test gives up its sending end, so no event from it can alter the card afterwards.
  tx = Sender<SessionEvent>{};
  f.frame();
  EXPECT_TRUE(f.has_text("已撤销（会话中断）"));
  EXPECT_FALSE(f.hit("perm-allow"));
  EXPECT_FALSE(f.app->entries[f.id].pending_permission_item);
  // A decision on it reaches no session.
  apply_permission_decision(*f.app, f.id, {"r1", allow_reply()});
  EXPECT_FALSE(crx.try_recv());
  // The late decision must not turn the withdrawn card into an allowed one either.
  EXPECT_EQ(f.card(0).state, PermissionState::Revoked);
}

TEST(ChatView, ReplyBoxEnterSendsShiftEnterBreaksTheLine) {
  ChatFixture f;
  f.claude_session();
  f.lines({ChatLine::Assistant{"你好"}});
  f.frame();
  EXPECT_TRUE(f.has_text(REPLY_HINT));
  // The click gives the field the keyboard; the typing and key presses that follow depend on it.
  ASSERT_TRUE(f.click("chat-reply"));
  f.gui.type("第一行", f.body);
  // The modifier is set directly in ImGui's input state and has to be cleared after the key press,
  // or the next Enter would count as a line break too.
  ImGui::GetIO().KeyShift = true;
  f.gui.key(ImGuiKey_Enter, f.body);
  ImGui::GetIO().KeyShift = false;
  EXPECT_EQ(f.app->panel.chat_reply, "第一行\n");
  EXPECT_FALSE(f.commands.try_recv());
  f.gui.type("第二行", f.body);
  f.gui.key(ImGuiKey_Enter, f.body);
  auto cmd = f.commands.try_recv();
  ASSERT_TRUE(cmd);
  // The line break typed with Shift is kept, and the Enter that sends adds none at the end.
  EXPECT_EQ(std::get<session_command::UserTurn>(*cmd).text, "第一行\n第二行");
  EXPECT_TRUE(f.app->panel.chat_reply.empty());
  // Sending marks the entry busy and adds the user's line at once, before the session has reported
  // anything.
  EXPECT_TRUE(f.app->entries[f.id].chat_busy);
  EXPECT_EQ(chat_lines_of(*f.app, f.id).back(), ChatLine(ChatLine::User{"第一行\n第二行"}));

  // Busy: the button stops the turn, the field takes no text and a send keeps it.
  f.frame();
  EXPECT_TRUE(f.has_text("■ 停止"));
  ASSERT_TRUE(f.click("chat-stop"));
  cmd = f.commands.try_recv();
  ASSERT_TRUE(cmd);
  EXPECT_TRUE(std::holds_alternative<session_command::Interrupt>(*cmd));
  EXPECT_TRUE(f.app->entries[f.id].chat_busy) << "busy until the session ends the turn";
  f.app->panel.chat_reply = "稍后再发";
  EXPECT_FALSE(send_chat_message(*f.app, f.id, f.app->panel.chat_reply));
  EXPECT_EQ(f.app->panel.chat_reply, "稍后再发");
}

// The box of a reply sent with Enter stays empty in the frames after (the field's own
// copy of the sent text does not come back), keeps the keyboard through the turn and
// takes the next reply once the turn has ended; typing during the turn changes nothing.
TEST(ChatView, ASentReplyLeavesTheBoxEmptyAndReadyForTheNext) {
  ChatFixture f;
  f.claude_session();
  f.lines({ChatLine::Assistant{"你好"}});
  f.frame();
  ASSERT_TRUE(f.click("chat-reply"));
  f.gui.type("第一句", f.body);
  f.gui.key(ImGuiKey_Enter, f.body);
  // This also takes the first turn out of the channel; left there, it would be what the later
  // try_recv() returns instead of the second reply.
  ASSERT_TRUE(f.commands.try_recv());
  for (int i = 0; i < 3; ++i) f.frame();
  EXPECT_EQ(f.app->panel.chat_reply, "") << "the sent text does not come back";
  EXPECT_TRUE(f.has_text(REPLY_HINT));

  f.gui.type("打字", f.body);
  EXPECT_EQ(f.app->panel.chat_reply, "") << "no typing while the turn runs";
  f.app->entries[f.id].chat_busy = false;  // the session ended the turn
  // A frame with the turn over is drawn before typing, so the field accepts text again. There is
  // no new click, which is how the kept keyboard focus is proved.
  f.frame();
  f.gui.type("第二句", f.body);
  EXPECT_EQ(f.app->panel.chat_reply, "第二句");
  f.gui.key(ImGuiKey_Enter, f.body);
  auto cmd = f.commands.try_recv();
  ASSERT_TRUE(cmd);
  EXPECT_EQ(std::get<session_command::UserTurn>(*cmd).text, "第二句");
  f.frame();
  EXPECT_EQ(f.app->panel.chat_reply, "");
}

TEST(ChatView, EnterInAnEmptyFieldSendsNothing) {
  ChatFixture f;
  f.claude_session();
  f.lines({ChatLine::Assistant{"你好"}});
  ASSERT_TRUE(f.click("chat-reply"));
  f.gui.key(ImGuiKey_Enter, f.body);
  // A turn begun by mistake would show as a command in the channel or as a busy mark, which would
  // also close the box to typing.
  EXPECT_FALSE(f.commands.try_recv());
  EXPECT_FALSE(f.app->entries[f.id].chat_busy);
  EXPECT_TRUE(f.app->panel.chat_reply.empty()) << "white space only empties the box";
}

TEST(ChatRounds, GroupingAndTheMarkedRound) {
  using M = std::vector<ApiMessage>;
  // Both rounds end in the same reply, so the reply text alone cannot tell them apart; the cases
  // below rely on that.
  const M four{{"user", "q1"}, {"assistant", "a1"}, {"user", "q2"}, {"assistant", "a1"}};
  auto rounds = group_rounds(four);
  ASSERT_EQ(rounds.size(), 2u);
  EXPECT_EQ(rounds[1].request->text, "q2");
  // A user message opens a round and the next message of another role closes it. This gives (none,
  // a0), (q1, none), (q2, s) and (none, a2): a request followed by another stays unanswered, and a
  // reply without a request gets its own round.
  const M odd{{"assistant", "a0"}, {"user", "q1"}, {"user", "q2"}, {"system", "s"}, {"assistant", "a2"}};
  rounds = group_rounds(odd);
  ASSERT_EQ(rounds.size(), 4u);
  EXPECT_FALSE(rounds[0].request);
  EXPECT_FALSE(rounds[1].reply);
  EXPECT_EQ(rounds[2].reply->text, "s");
  EXPECT_FALSE(rounds[3].request);

  struct Case {
    const char* name;
    M messages;
    std::optional<LastExchange> exchange;
    std::optional<std::string> replaced;
    std::optional<size_t> want;
  };
  // The prompt is the strongest sign: q1 picks round 0 although round 1 has the same reply. With
  // an empty or unknown prompt the text a1 picks the later of the two matching rounds, and a9
  // picks none. A single pair is marked even without an exchange.
  const Case cases[] = {
      {"empty", {}, LastExchange{"T", "q", "a"}, std::nullopt, std::nullopt},
      {"only pair", {{"user", "x"}, {"assistant", "y"}}, std::nullopt, std::nullopt, 0},
      {"prompt decides", four, LastExchange{"T", "q1", "a1"}, std::nullopt, 0},
      {"empty prompt takes the last reply", four, LastExchange{"T", "", "a1"}, std::nullopt, 1},
      {"content decides", four, LastExchange{"T", "q9", "a1"}, std::string("a1"), 1},
      {"nothing matches", four, LastExchange{"T", "q9", "a9"}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(marked_round(c.messages, c.exchange, c.replaced), c.want) << c.name;
}

TEST(ChatRounds, SharedConversationShowsAsRoundsWithTheCurrentOneFramed) {
  ChatFixture f;
  AiTask t;
  t.name = "共享";
  t.executor = Executor::Api;
  t.one_shot = true;
  t.session_mode = SessionMode::Reuse;
  f.app->saved_config.tasks.push_back(t);
  // The entry finds the conversation by task name, so this name, the task's own and the key in
  // api_sessions must agree.
  f.app->entries[f.id].item_task_name = "共享";
  // The prompt "问二" is what makes the second of the two rounds the current one.
  f.app->entries[f.id].last_exchange = LastExchange{"共享", "问二", "答二"};
  f.app->api_sessions["共享"] = {{"user", "问一"}, {"assistant", "答一"}, {"user", "问二"}, {"assistant", "答二"}};
  f.frame();
  EXPECT_TRUE(f.has_text("内嵌 Agent") && f.has_text("共享"));
  EXPECT_TRUE(f.has_text("第 1 轮"));
  EXPECT_TRUE(f.has_text("第 2 轮（当前轮）"));
  EXPECT_TRUE(f.has_text("问一") && f.has_text("问二"));
  EXPECT_FALSE(f.hit("chat-reply")) << "the rounds view has no reply box";
  // The current round's frame holds its request's box inside its margin, on the right too.
  const PaintOp* frame = nullptr;
  std::vector<Rect> boxes;
  // Strokes are told apart by colour, and the border-coloured ones are collected in paint order,
  // so boxes[0] belongs to the first round and boxes[1] to the framed second one.
  for (const PaintOp* op : f.gui.record().of_kind(OpKind::RectStroke)) {
    if (op->color == theme().hyperlink) {
      frame = op;
    } else if (op->color == ImGui::GetColorU32(ImGuiCol_Border)) {
      boxes.push_back(op->rect);
    }
  }
  ASSERT_TRUE(frame);
  ASSERT_EQ(boxes.size(), 2u) << "one request box per round";
  const Rect inner = boxes[1];
  EXPECT_GE(inner.min.x, frame->rect.min.x + 5);
  EXPECT_LE(inner.max.x, frame->rect.max.x - 5);
  EXPECT_GT(inner.min.y, frame->rect.min.y);
  EXPECT_LT(inner.max.y, frame->rect.max.y);
  // The margin is taken from the inside of the marked round: its request box gets narrower while
  // the frame ends where the box of an unmarked round ends.
  EXPECT_NEAR(boxes[0].max.x, frame->rect.max.x, 1) << "the frame is as wide as an unmarked round";
  ASSERT_TRUE(f.click("round-view-toggle"));
  EXPECT_TRUE(f.app->chat.raw_views[f.id].count({ROUND_VIEW, 1}));
  // Both views keep their switches in the same set; the view constant in the key stops round 1
  // from also switching the chat message at index 1.
  EXPECT_FALSE(f.app->chat.raw_views[f.id].count({CHAT_GROUP_VIEW, 1}));
  ASSERT_TRUE(f.click("task-config-link"));
  EXPECT_TRUE(f.app->history.tasks_open);
  EXPECT_EQ(f.app->history.selected_task_name, "共享");
}

TEST(ChatRounds, EntryWithoutAnythingShowsTheHint) {
  ChatFixture f;
  f.frame();
  EXPECT_TRUE(f.has_text("该条目暂无对话记录"));
}

// A run stopped before it stored a session id or a result left only its transcript;
// shown again after a restart (nothing in memory, reached without opening it), the
// entry shows that conversation, not the hint.
TEST(ChatView, AStoredTranscriptAloneShowsAsTheConversation) {
  ChatFixture f;
  AiTask t;
  t.name = "长任务";
  t.executor = Executor::Claude;
  f.app->saved_config.tasks = {t};
  f.app->entries[f.id].item_task_name = "长任务";
  std::filesystem::create_directories(f.data.path() / "transcripts");
  // The transcript is looked up by entry id, so the file must carry this name and exist before the
  // first frame. In each record "t" gives the kind of line.
  test::write_all(f.data.path() / "transcripts" / (std::to_string(f.id) + ".json"),
                  R"([{"t":"assistant","text":"原文"},{"t":"note","text":"已中断"}])");
  f.frame();
  f.frame();
  EXPECT_FALSE(f.has_text("该条目暂无对话记录"));
  EXPECT_TRUE(f.has_text("已中断"));
  EXPECT_TRUE(f.hit("chat-reply"));
  // The transcript is loaded into the entry as ordinary chat lines, not merely drawn from the
  // file.
  EXPECT_EQ(chat_lines_of(*f.app, f.id), (Lines{ChatLine::Assistant{"原文"}, ChatLine::Note{"已中断"}}));
}

// Which way a message goes, by what the entry has.
TEST(ChatSend, RulesOfTheSend) {
  struct Case {
    const char* name;
    std::function<void(ChatFixture&)> setup;
    ChatRoute route;
  };
  // Links the entry to a new task by name but leaves session_task_name unset; the shared agent
  // case sets that itself.
  auto task = [](ChatFixture& f, Executor e, bool one_shot, SessionMode mode) {
    AiTask t;
    t.name = "T";
    t.executor = e;
    t.one_shot = one_shot;
    t.session_mode = mode;
    f.app->saved_config.tasks.push_back(t);
    f.app->entries[f.id].item_task_name = "T";
  };
  // Some setups capture `task` by reference, which holds because they run in the loop below, while
  // it still exists.
  const Case cases[] = {
      {"no task: Claude Code", [](ChatFixture&) {}, ChatRoute::NewClaude},
      {"one-shot new", [&](ChatFixture& f) { task(f, Executor::Api, true, SessionMode::New); }, ChatRoute::Followup},
      {"live session", [](ChatFixture& f) { f.claude_session(); }, ChatRoute::LiveSession},
      {"shared agent task",
       [&](ChatFixture& f) {
         task(f, Executor::Api, false, SessionMode::Reuse);
         f.app->entries[f.id].session_task_name = "T";
       },
       ChatRoute::NewAgent},
      {"OpenCode", [&](ChatFixture& f) { task(f, Executor::OpenCode, false, SessionMode::New); },
       ChatRoute::OpenCodeRun},
  };
  for (const Case& c : cases) {
    ChatFixture f;
    c.setup(f);
    EXPECT_EQ(chat_route(*f.app, f.id), c.route) << c.name;
  }

  // A blank message is dropped; a busy entry keeps the message for later.
  ChatFixture f;
  // The result tells whether the message is dealt with: true for a blank one although nothing goes
  // out, false for one a busy entry refuses.
  EXPECT_TRUE(send_chat_message(*f.app, f.id, "  \n "));
  // Not even an empty conversation is created, so the entry still counts as having none.
  EXPECT_FALSE(f.app->entries[f.id].chat_lines);
  f.app->entries[f.id].chat_busy = true;
  EXPECT_FALSE(send_chat_message(*f.app, f.id, "下一句"));
  EXPECT_FALSE(f.app->entries[f.id].chat_lines);

  // An agent without a usable model: both notes and the turn is over at once.
  ChatFixture g;
  task(g, Executor::Api, false, SessionMode::Reuse);
  g.app->entries[g.id].session_task_name = "T";
  // The blanks around the text are trimmed before it becomes a line. The result is true although
  // the start fails, since the message is already in the conversation.
  EXPECT_TRUE(send_chat_message(*g.app, g.id, " 你好 "));
  const Lines want{ChatLine::User{"你好"}, ChatLine::Note{AGENT_MODEL_NEEDED_NOTE},
                   ChatLine::Note{SESSION_START_FAILED_NOTE}};
  EXPECT_EQ(chat_lines_of(*g.app, g.id), want);
  // A failed start has to clear the busy mark and leave no run counted, or the entry would refuse
  // every later message.
  EXPECT_FALSE(g.app->entries[g.id].chat_busy);
  EXPECT_EQ(g.shared->running_runs.load(), 0);
}

TEST(ChatSend, FollowupHistoryIsTheConversationOrItsSeed) {
  ChatFixture f;
  f.app->entries[f.id].last_exchange = LastExchange{"T", "P", "R"};
  EXPECT_EQ(followup_history(*f.app, f.id), (std::vector<ApiMessage>{{"user", "P"}, {"assistant", "R"}}));
  // An assistant line alone does not replace the seed: until the user has written something, the
  // history comes from last_exchange and the line's text is left out.
  f.lines({ChatLine::Assistant{"seed"}});
  EXPECT_EQ(followup_history(*f.app, f.id), (std::vector<ApiMessage>{
                                                {"user", "P"},
                                                {"assistant", "R"},
                                            }));
  // Once there is a user line the seed is dropped and the history begins at that line. "before"
  // falls away for standing ahead of it, and the thinking line is skipped.
  f.lines({ChatLine::Assistant{"before"}, ChatLine::User{"u"}, ChatLine::Thinking{"x"}, ChatLine::Assistant{"a"}});
  EXPECT_EQ(followup_history(*f.app, f.id), (std::vector<ApiMessage>{{"user", "u"}, {"assistant", "a"}}));
}

// "■ 停止" on a follow-up in flight ends the turn at once; its answer, when the model
// sends it after all, never lands in the conversation.
// A one-shot conversation of a "new" task answered by `mock`, whose follow-up `text`
// the user typed and sent; the request has reached the mock.
void ask_followup(ChatFixture& f, const test::MockModelServer& mock, const std::string& text) {
  test::use_one_shot_task(*f.app, f.id, mock.base_url());
  f.lines({ChatLine::Assistant{"第一次"}});
  f.frame();
  // A failed ASSERT returns from this helper alone, and the calling test carries on after it.
  ASSERT_TRUE(f.click("chat-reply"));
  f.gui.type(text, f.body);
  f.gui.key(ImGuiKey_Enter, f.body);
  ASSERT_EQ(chat_lines_of(*f.app, f.id).back(), ChatLine(ChatLine::User{text}));
  ASSERT_TRUE(f.app->entries[f.id].chat_busy);
  // Waiting for the request makes sure that the caller's stop meets one really in flight; the 30
  // seconds are a limit, not a pause.
  ASSERT_TRUE(mock.wait_for_requests(1, std::chrono::seconds(30)));
}

TEST(ChatSend, StopEndsAFollowUpAndDropsItsLateAnswer) {
  test::MockModelServer mock;
  // Holds the mock's answer back until the test releases it, so the order of stop and answer does
  // not depend on timing. The responder captures the shared_future by value, since it must be
  // copyable and may run more than once.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  test::ScriptedResponse slow;
  slow.responder = [released](const test::RecordedRequest&) {
    released.wait();
    return test::ScriptedResponse::anthropic_text("迟到的回答");
  };
  mock.set_fallback(slow);
  ChatFixture f;
  ask_followup(f, mock, "再说说");
  f.frame();
  ASSERT_TRUE(f.has_text("■ 停止"));
  ASSERT_TRUE(f.click("chat-stop"));
  // Checked while the mock is still held, so the stop does not wait for the worker. A live session
  // differs: there the entry stays busy until the session ends the turn.
  EXPECT_FALSE(f.app->entries[f.id].chat_busy);
  EXPECT_EQ(chat_lines_of(*f.app, f.id).back(), ChatLine(ChatLine::Note{FOLLOWUP_STOPPED_NOTE}));
  f.frame();
  EXPECT_TRUE(f.has_text("发送"));

  release.set_value();
  // The worker must have ended before events are pumped; otherwise the check below could pass
  // merely because the answer had not arrived yet.
  ASSERT_TRUE(test::eventually([&] { return f.shared->running_runs.load() == 0; }, std::chrono::seconds(30)))
      << "the worker ended";
  pump_events(*f.app);
  const Lines want{ChatLine::Assistant{"第一次"}, ChatLine::User{"再说说"}, ChatLine::Note{FOLLOWUP_STOPPED_NOTE}};
  EXPECT_EQ(chat_lines_of(*f.app, f.id), want);
  // Stopping twice, or with nothing in flight, changes nothing.
  stop_followup(*f.app, f.id);
  EXPECT_EQ(chat_lines_of(*f.app, f.id), want);
}

// The stop ends the request in flight at once: the mock, which would keep every attempt
// waiting past its time-out, sees the one request and no retry of it.
TEST(ChatSend, StopOnAHangingFollowUpEndsItsRequestAndEveryRetry) {
  // The timings are shared by the whole process. The old ones are saved before the constructor's
  // body replaces them, and the destructor restores them even when an ASSERT leaves the test
  // early.
  struct ShortAttempts {
    ApiTimings saved = api_timings();
    ShortAttempts() {
      ApiTimings t;
      t.request_timeout = std::chrono::milliseconds(300);
      // Removes the pause between attempts, so a retry would follow a time-out immediately and
      // could not be missed for being late.
      t.sleep = [](std::chrono::milliseconds) {};
      set_api_timings(t);
    }
    ~ShortAttempts() { set_api_timings(saved); }
  } short_attempts;
  test::MockModelServer mock;
  test::ScriptedResponse hang = test::ScriptedResponse::anthropic_text("不该有的回答");
  // Far longer than the 300 ms time-out, so no attempt could ever get this answer.
  hang.delay = std::chrono::seconds(120);
  mock.set_fallback(hang);
  {
    // The inner scope ends the app before the mock goes down and before the timings are restored.
    ChatFixture f;
    f.app->saved_config.agent_retries = 3;
    ask_followup(f, mock, "慢慢答");
    f.frame();
    ASSERT_TRUE(f.click("chat-stop"));
    EXPECT_TRUE(test::eventually([&] { return f.shared->running_runs.load() == 0; }, std::chrono::seconds(30)))
        << "the worker ended";
    // Counted after the worker has ended, because until then another attempt could still raise the
    // number.
    EXPECT_EQ(mock.request_count(), 1u);
    pump_events(*f.app);
    EXPECT_EQ(chat_lines_of(*f.app, f.id).back(), ChatLine(ChatLine::Note{FOLLOWUP_STOPPED_NOTE}));
  }
}
