// How session events, turn ends, follow-up replies and session exits change an
// entry's conversation and run state.
#include "app/runs/conversation.h"

#include <gtest/gtest.h>

#include "app/runs/dispatch.h"
#include "app/runs/permission.h"
#include "app_fixture.h"
#include "config/paths.h"

using namespace vorrel;
using namespace vorrel::test;
namespace um = ui_message;
namespace ev = session_event;

namespace {

struct ConvFixture : AppFixture {
  ClipItem item = add_text("entry");
  int64_t id = item.id;
  // The session of the entry: a stand-in handle whose channels the test holds.
  Receiver<SessionCommand> commands;
  Receiver<PermissionReply> replies;

  ConvFixture() {
    auto [ctx, crx] = make_channel<SessionCommand>();
    auto [rtx, rrx] = make_channel<PermissionReply>();
    commands = std::move(crx);
    replies = std::move(rrx);
    app->entries[id].live_session.emplace(SessionHandle(session_handle::Agent{ctx, rtx, nullptr}));
    app->entries[id].session_serial = 5;
  }
  void send(UiMessage m) {
    app->ui_tx.send(std::move(m));
    pump_events(*app);
  }
  void event(SessionEvent e) { send(um::Session{id, std::move(e), 5}); }
  // A run of task T started by run_task, as it leaves the entry.
  void running(const std::string& t = "T") {
    app->entries[id].running_item = true;
    app->entries[id].running_task_name = t;
    app->entries[id].chat_busy = true;
    ++app->run_count;
  }
  std::vector<ChatLine>& lines() { return chat_lines_of(*app, id); }
};

RunOutcome reply(std::string text, std::optional<std::string> sid = std::nullopt) {
  RunOutcome o;
  o.text = std::move(text);
  o.session_id = std::move(sid);
  return o;
}

}  // namespace

TEST(Conversation, EventsBecomeLines) {
  ConvFixture f;
  f.event(ev::Text{"a"});
  f.event(ev::Text{"b"});
  f.event(ev::Thinking{"hm"});
  f.event(ev::ToolUse{"t1", "Read", std::string("x.txt")});
  EXPECT_EQ(f.app->toast_text, "正在执行: Read");
  f.event(ev::ToolUse{"t1", "Read", std::nullopt});
  f.event(ev::ToolResult{"t1", "ok", true});
  f.event(ev::ToolResult{"zz", "lost", false});
  f.event(ev::Status{"status"});
  f.event(ev::ThinkingTokens{42});
  std::vector<ChatLine> want = {
      ChatLine(ChatLine::Assistant{"a"}),
      ChatLine(ChatLine::Assistant{"b"}),
      ChatLine(ChatLine::Thinking{"hm"}),
      ChatLine(ChatLine::Tool{"t1", "Read", std::string("x.txt"), ToolState::Running}),
      ChatLine(ChatLine::Tool{"t1", "Read", std::nullopt, ToolState::Failed}),  // only the later one
      ChatLine(ChatLine::Note{"工具结果: lost"}),
      ChatLine(ChatLine::Note{"status"}),
  };
  EXPECT_EQ(f.lines(), want);
  EXPECT_TRUE(ids_with(*f.app, &EntryState::streamed_reply).count(f.id));
  EXPECT_EQ(values_of(*f.app, &EntryState::thinking_estimate).at(f.id), 42u);
  EXPECT_EQ(load_transcript(f.id)->size(), want.size());
}

TEST(Conversation, FollowupTurnEndAddsTheReplyOnlyWhenNothingStreamed) {
  ConvFixture f;
  f.app->history.chat_item = f.id;
  f.app->entries[f.id].chat_busy = true;
  f.send(um::SessionFinal{f.id, reply("whole", "s1"), 5});
  EXPECT_EQ(f.lines(), std::vector<ChatLine>{ChatLine(ChatLine::Assistant{"whole"})});
  EXPECT_EQ(f.app->toast_text, "对话已更新");
  EXPECT_EQ(values_of(*f.app, &EntryState::item_session_id).at(f.id), "s1");
  EXPECT_FALSE(ids_with(*f.app, &EntryState::chat_busy).count(f.id));
  f.app->entries[f.id].chat_busy = true;
  f.event(ev::Text{"streamed"});
  f.send(um::SessionFinal{f.id, reply("streamed"), 5});
  EXPECT_EQ(f.lines().size(), 2u);
  EXPECT_FALSE(ids_with(*f.app, &EntryState::streamed_reply).count(f.id));
  EXPECT_EQ(f.stored(f.id)->content, "streamed");
}

TEST(Conversation, RunTurnEndFinishesTheRunWithoutALine) {
  ConvFixture f;
  f.running();
  f.app->entries[f.id].thinking_estimate = 9;
  f.app->entries[f.id].artifact_cache = std::vector<std::string>{"x"};
  f.send(um::SessionFinal{f.id, reply("done"), 5});
  EXPECT_TRUE(f.lines().empty());
  EXPECT_TRUE(ids_with(*f.app, &EntryState::running_item).empty());
  EXPECT_TRUE(values_of(*f.app, &EntryState::running_task_name).empty());
  EXPECT_EQ(f.app->run_count, 0);
  EXPECT_FALSE(values_of(*f.app, &EntryState::thinking_estimate).count(f.id));
  EXPECT_FALSE(f.app->entries[f.id].artifact_cache.has_value());
  EXPECT_EQ(f.app->toast_text, "任务「T」完成，结果已替换原记录");
  EXPECT_EQ(f.notify.shown().back(), (std::pair<std::string, std::string>("AI 任务「T」完成", "done")));
  EXPECT_EQ(f.app->saved_config.recent_task, "T");
  EXPECT_EQ(f.stored(f.id)->content, "done");
  // Not on show, no card: the session is let go.
  EXPECT_FALSE(live_session_ids(*f.app).count(f.id));
}

TEST(Conversation, FailedAndInterruptedTurns) {
  struct Case {
    std::string error;
    std::string toast;
    bool windows_toast;
    bool logged;
  } cases[] = {
      {"已中断", "已停止", false, false},
      {"模型出错（max_turns）", "执行失败: 模型出错（max_turns）", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    ConvFixture f;
    f.running();
    f.app->quick_paste_item = f.id;
    f.app->entries[f.id].streamed_reply = true;
    f.send(um::SessionFinal{f.id, fail(c.error), 5});
    EXPECT_EQ(f.lines(), std::vector<ChatLine>{ChatLine(ChatLine::Note{c.error})});
    EXPECT_EQ(f.app->toast_text, c.toast);
    EXPECT_EQ(f.notify.shown().size(), c.windows_toast ? 1u : 0u);
    if (c.windows_toast) {
      EXPECT_EQ(f.notify.shown()[0].first, "AI 任务「T」失败");
    }
    std::string log = std::filesystem::exists(data_dir() / "debug.log") ? read_all(data_dir() / "debug.log") : "";
    EXPECT_EQ(log.find("会话轮失败 (item " + std::to_string(f.id) + ")") != std::string::npos, c.logged);
    EXPECT_TRUE(ids_with(*f.app, &EntryState::running_item).empty());
    EXPECT_EQ(f.app->run_count, 0);
    EXPECT_FALSE(f.app->quick_paste_item);
    EXPECT_FALSE(ids_with(*f.app, &EntryState::streamed_reply).count(f.id));
    EXPECT_EQ(f.stored(f.id)->content, "entry");  // a failed turn keeps the entry as it was
  }
}

// A turn stopped, failed or cut off by the session's exit while a tool waited for its
// result: the result never comes, so the tool shows as not done (not a spinner for
// ever, and not as succeeded after a restart). A turn that ends well leaves tools alone.
TEST(Conversation, ToolsStillRunningWhenATurnFailsEndAsFailed) {
  const std::vector<std::pair<std::string, std::function<UiMessage(int64_t)>>> ends{
      {"stopped",
       [](int64_t id) {
         return um::SessionFinal{id, fail("已中断"), 5};
       }},
      {"failed",
       [](int64_t id) {
         return um::SessionFinal{id, fail("API 错误 500: boom"), 5};
       }},
      {"exited",
       [](int64_t id) {
         return um::SessionExited{id, "进程退出（代码 1）", 5};
       }},
      {"answered",
       [](int64_t id) {
         return um::SessionFinal{id, reply("好了"), 5};
       }},
  };
  for (const auto& [name, end] : ends) {
    SCOPED_TRACE(name);
    ConvFixture f;
    f.running();
    f.event(ev::ToolUse{"t1", "Read", "a.txt"});
    f.event(ev::ToolResult{"t1", "ok", false});
    f.event(ev::ToolUse{"t2", "Bash", "sleep 9"});
    f.send(end(f.id));
    const bool answered = name == "answered";
    ASSERT_GE(f.lines().size(), 2u);
    EXPECT_EQ(std::get<ChatLine::Tool>(f.lines()[0].v).state, ToolState::Ok);
    EXPECT_EQ(std::get<ChatLine::Tool>(f.lines()[1].v).state, answered ? ToolState::Running : ToolState::Failed);
    const std::string stored = read_all(transcript_path(f.id));
    EXPECT_EQ(stored.find(R"("name":"Bash","brief":"sleep 9","ok":false)") != std::string::npos, !answered) << stored;
  }
}

TEST(Conversation, TurnEndKeepsTheSessionWhileShownOrWaiting) {
  for (int keep : {0, 1, 2}) {
    ConvFixture f;
    if (keep == 1) f.app->history.chat_item = f.id;
    if (keep == 2) f.app->entries[f.id].pending_permission_item = true;
    f.send(um::SessionFinal{f.id, reply("r"), 5});
    EXPECT_EQ(live_session_ids(*f.app).count(f.id), keep ? 1u : 0u) << keep;
  }
}

// The reply is stored whenever the entry is in the store, also when a search hides
// it from the list on show.
TEST(Conversation, ReplyOfAnEntryFilteredOutOfTheListIsStored) {
  ConvFixture f;
  f.add_text("another");
  f.app->history.search_text = "another";
  reload_list(*f.app);
  ASSERT_EQ(f.app->history.size(), 1u);
  ASSERT_NE(f.app->history.ids[0], f.id);
  f.running();
  f.send(um::SessionFinal{f.id, reply("hidden result", "sx"), 5});
  ClipItem stored = *f.stored(f.id);
  EXPECT_EQ(stored.content, "hidden result");
  ASSERT_TRUE(stored.orig);
  EXPECT_EQ(stored.orig->content, "entry");
  EXPECT_EQ(stored.session_id, "sx");
  // An entry that is gone from the store gets nothing and breaks nothing.
  f.send(um::SessionFinal{9999, reply("nowhere"), 0});
  EXPECT_FALSE(f.stored(9999));
}

TEST(Conversation, SessionIdOfASharedTaskIsSavedOnce) {
  ConvFixture f;
  f.send(um::SessionId{f.id, "plain", 5});
  EXPECT_EQ(values_of(*f.app, &EntryState::item_session_id).at(f.id), "plain");
  EXPECT_TRUE(f.app->cli_sessions.empty());
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "sessions.json"));
  f.app->entries[f.id].session_task_name = "S";
  f.send(um::SessionId{f.id, "shared", 5});
  EXPECT_EQ(f.app->cli_sessions.at("S"), "shared");
  auto written = std::filesystem::last_write_time(data_dir() / "sessions.json");
  std::filesystem::remove(data_dir() / "sessions.json");
  f.send(um::SessionId{f.id, "shared", 5});
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "sessions.json")) << "the same id is not written again";
  (void)written;
}

TEST(Conversation, FollowupReplies) {
  ConvFixture f;
  f.app->entries[f.id].chat_busy = true;
  f.send(um::FollowupReply{f.id, false, "answer"});
  f.send(um::FollowupReply{f.id, true, "超时"});
  EXPECT_EQ(f.lines(), (std::vector<ChatLine>{ChatLine(ChatLine::Assistant{"answer"}),
                                              ChatLine(ChatLine::Note{"追问失败: 超时"})}));
  EXPECT_FALSE(ids_with(*f.app, &EntryState::chat_busy).count(f.id));
}

TEST(Conversation, SessionExit) {
  struct Case {
    const char* what;
    bool busy;
    bool run;
    std::vector<ChatLine> lines;
    std::string toast;
  } cases[] = {
      {"idle", false, false, {}, ""},
      {"during a follow-up turn", true, false, {ChatLine(ChatLine::Note{"会话进程退出: 进程退出（代码 1）"})}, ""},
      {"during a run",
       true,
       true,
       {ChatLine(ChatLine::Note{"会话进程退出: 进程退出（代码 1）"})},
       "任务「T」中断: 进程退出（代码 1）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ConvFixture f;
    if (c.run) f.running();
    if (c.busy) f.app->entries[f.id].chat_busy = true;
    f.send(um::SessionExited{f.id, "进程退出（代码 1）", 5});
    EXPECT_FALSE(live_session_ids(*f.app).count(f.id));
    EXPECT_FALSE(ids_with(*f.app, &EntryState::chat_busy).count(f.id));
    EXPECT_TRUE(ids_with(*f.app, &EntryState::running_item).empty());
    EXPECT_EQ(f.app->run_count, 0);
    EXPECT_EQ(f.lines(), c.lines);
    EXPECT_EQ(f.app->toast_text, c.toast);
    EXPECT_NE(read_all(data_dir() / "debug.log").find("会话进程退出 (item"), std::string::npos);
  }
}

// A card of a session that has ended can never be answered: it is settled, so that
// it neither waits for a deadline nor keeps the entry's next session alive.
TEST(Conversation, SessionExitSettlesItsWaitingCards) {
  ConvFixture f;
  session_event::PermissionRequest req;
  req.request_id = "perm-1";
  req.tool = "Bash";
  f.event(req);
  ASSERT_TRUE(ids_with(*f.app, &EntryState::pending_permission_item).count(f.id));
  ASSERT_TRUE(all_deadlines(*f.app).count("perm-1"));
  f.send(um::SessionExited{f.id, "gone", 5});
  EXPECT_TRUE(all_deadlines(*f.app).empty());
  EXPECT_FALSE(ids_with(*f.app, &EntryState::pending_permission_item).count(f.id));
  EXPECT_EQ(std::get<ChatLine::Permission>(f.lines().back().v).state, PermissionState::Revoked);
  // The next session's turn ends on an entry that is not on show: it is let go.
  auto [ctx, crx] = make_channel<SessionCommand>();
  auto [rtx, rrx] = make_channel<PermissionReply>();
  f.app->entries[f.id].live_session.emplace(SessionHandle(session_handle::Agent{ctx, rtx, nullptr}));
  f.app->entries[f.id].session_serial = 6;
  f.send(um::SessionFinal{f.id, reply("r"), 6});
  EXPECT_FALSE(live_session_ids(*f.app).count(f.id));
}

TEST(Conversation, MessagesOfAReplacedSessionAreIgnored) {
  ConvFixture f;
  f.running();
  f.send(um::Session{f.id, ev::Text{"old"}, 4});
  f.send(um::SessionFinal{f.id, reply("old"), 4});
  f.send(um::SessionExited{f.id, "old gone", 4});
  EXPECT_TRUE(f.lines().empty());
  EXPECT_TRUE(live_session_ids(*f.app).count(f.id));
  EXPECT_TRUE(ids_with(*f.app, &EntryState::chat_busy).count(f.id));
  EXPECT_EQ(f.app->run_count, 1);
  EXPECT_EQ(f.stored(f.id)->content, "entry");
}

TEST(Conversation, EngineLabelFollowsTheEntrysTask) {
  ConvFixture f;
  EXPECT_EQ(chat_engine_label(*f.app, f.id), "Claude Code");  // no task ran
  AiTask oc;
  oc.name = "OC";
  oc.executor = Executor::OpenCode;
  AiTask agent;
  agent.name = "AG";
  agent.one_shot = false;
  Config c;
  c.tasks = {oc, agent};
  f.set_config(c);
  f.app->entries[f.id].item_task_name = "OC";
  EXPECT_EQ(chat_engine_label(*f.app, f.id), "OpenCode");
  f.app->entries[f.id].running_task_name = "AG";
  EXPECT_EQ(chat_engine_label(*f.app, f.id), "内嵌 Agent");
  f.app->entries[f.id].running_task_name = "renamed";
  EXPECT_EQ(chat_engine_label(*f.app, f.id), "Claude Code");
}

// Every end of a run's turn asks again for the balance of the configuration its
// session runs with, whatever the outcome; a follow-up turn and a session exit do not.
TEST(Conversation, EndOfARunTurnRefreshesTheBalance) {
  struct Case {
    const char* what;
    bool run;
    std::function<UiMessage(int64_t)> message;
    bool asked;
  };
  const Case cases[] = {
      {"run succeeded", true,
       [](int64_t id) {
         return um::SessionFinal{id, reply("r"), 5};
       },
       true},
      {"run failed", true,
       [](int64_t id) {
         return um::SessionFinal{id, fail("boom"), 5};
       },
       true},
      {"run stopped", true,
       [](int64_t id) {
         return um::SessionFinal{id, fail("已中断"), 5};
       },
       true},
      {"follow-up turn", false,
       [](int64_t id) {
         return um::SessionFinal{id, reply("r"), 5};
       },
       false},
      {"session exited during a run", true,
       [](int64_t id) {
         return um::SessionExited{id, "gone", 5};
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ConvFixture f;
    ModelConfig ds;
    ds.name = "ds";
    ds.base_url = "https://api.deepseek.com/anthropic";
    ds.api_key = "k";
    ds.query_balance = true;
    AiTask t;
    t.name = "T";
    t.executor = Executor::Claude;
    ModelConfig other = ds;
    other.name = "other";
    Config cfg;
    cfg.models = {ds, other};
    cfg.tasks = {t};
    // The session started with "ds"; the settings have named another since.
    f.app->entries[f.id].session_model = ds;
    cfg.claude_model = "other";
    f.set_config(cfg);
    std::vector<std::pair<std::string, std::chrono::seconds>> asked;
    f.app->balance_query_starter = [&](BalanceQueryJob job) { asked.emplace_back(job.config.name, job.delay); };
    if (c.run) f.running("T");
    f.send(c.message(f.id));
    EXPECT_EQ(asked.size(), c.asked ? 1u : 0u);
    if (c.asked) {
      EXPECT_EQ(asked[0], (std::pair<std::string, std::chrono::seconds>("ds", BALANCE_AFTER_TASK_DELAY)));
    }
  }
}
