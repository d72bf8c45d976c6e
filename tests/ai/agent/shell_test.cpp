// The Bash tool with real shell commands.
#include "ai/agent/shell.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "ai/agent/agent.h"
#include "ai/agent/agent_test_util.h"
#include "ai/api/api_test_util.h"
#include "ai/session/handle.h"
#include "base/text.h"
#include "platform/linux/process_linux.h"
#include "support/eventually.h"
#include "support/mock_model_server.h"

using namespace vorrel;
using namespace vorrel::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// True once the process is gone or only a zombie waiting for its new parent.
bool process_ended(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Waits for the end with a generous bound; the processes were killed already, this
// only gives their new parent time to collect them.
bool ends_soon(int pid) {
  return eventually([&] { return process_ended(pid); }, 20s);
}

int read_pid(const fs::path& p) { return std::stoi(read_all(p)); }

class ShellTest : public ::testing::Test {
 protected:
  AgentFolders f;
  platform::LinuxProcesses processes;

  // An agent in auto mode against `server`, running its commands here.
  AgentSettings agent_settings(const MockModelServer& server) {
    AgentSettings s;
    s.config = mock_config(server, ApiProtocol::Anthropic);
    s.workspace = f.ws;
    s.auto_approve = true;
    s.processes = &processes;
    return s;
  }
  ToolOutput run(const std::string& command, std::chrono::milliseconds timeout = 30s) {
    auto r = run_bash_command(command, f.ws, &processes, timeout);
    return r ? *r : ToolOutput{"(ended the turn) " + r.error().full_text(), true};
  }
};

ToolOutput out(std::string text, bool is_error) { return {std::move(text), is_error}; }

TEST_F(ShellTest, OutputsAndExitCodes) {
  struct Case {
    const char* command;
    ToolOutput expect;
  };
  const Case cases[] = {
      {"echo hi", out("hi\n", false)},
      {"exit 3", out("（退出码 3）", true)},
      {"true", out("（退出码 0）", false)},
      {"echo oops >&2", out("oops\n", false)},
      {"echo out; echo err >&2; exit 1", out("out\n\nerr\n", true)},
      {"echo '   ' ; exit 2", out("（退出码 2）", true)},
      {R"(echo "a  b" 'c  d' \"q\")", out("a  b c  d \"q\"\n", false)},
      {"printf '\\377ok'", out("\xEF\xBF\xBDok", false)},
      {"cat", out("（退出码 0）", false)},  // standard input is empty
      {"pwd", out(f.ws.string() + "\n", false)},
      {"kill -9 $$", out("（退出码 137）", true)},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.command), c.expect) << c.command;
}

TEST_F(ShellTest, OutputIsCutWhileItIsRead) {
  // Far more than is kept: the rest is read and dropped, so the command ends.
  auto big = run("head -c 5000000 /dev/zero | tr '\\0' x; echo tail >&2");
  EXPECT_FALSE(big.is_error);
  EXPECT_EQ(big.text, std::string(BASH_OUTPUT_MAX_CHARS, 'x') + "…");
  auto exact = run("printf %4000s '' | tr ' ' y");
  EXPECT_EQ(exact.text, std::string(BASH_OUTPUT_MAX_CHARS, 'y'));
  auto wide = run("for i in $(seq 5000); do printf '汉'; done");
  EXPECT_EQ(char_count(wide.text), BASH_OUTPUT_MAX_CHARS + 1);
  EXPECT_TRUE(wide.text.ends_with("汉…"));
  // Blank output cut at the bound is still output, not "no output".
  auto blank = run("head -c 100000 /dev/zero | tr '\\0' ' '");
  EXPECT_EQ(blank.text, std::string(BASH_OUTPUT_MAX_CHARS, ' ') + "…");
}

TEST_F(ShellTest, ACommandPastItsTimeLimitIsEndedWithItsWholeGroup) {
  auto r = run("echo $$ > sh.pid; sleep 60 & echo $! > child.pid; wait", 300ms);
  EXPECT_EQ(r, out("命令超时（30 秒）", true));
  ASSERT_TRUE(fs::exists(f.ws / "child.pid"));
  // The shell was reaped by the tool; its child was killed with the group.
  EXPECT_TRUE(process_ended(read_pid(f.ws / "sh.pid")));
  EXPECT_TRUE(ends_soon(read_pid(f.ws / "child.pid")));
}

TEST_F(ShellTest, BackgroundChildrenEndWithTheCommand) {
  // Without ending the group the call would wait for the sleep, which holds the
  // output pipe open, until the time limit.
  auto r = run("sleep 60 & echo $! > bg.pid; echo started");
  EXPECT_EQ(r, out("started\n", false));
  EXPECT_TRUE(ends_soon(read_pid(f.ws / "bg.pid")));
}

TEST_F(ShellTest, AProcessThatLeftTheGroupDoesNotHoldTheCallOpen) {
  auto r = run("setsid sleep 60 & echo $! > escaped.pid; echo left");
  EXPECT_EQ(r, out("left\n", false));
  int pid = read_pid(f.ws / "escaped.pid");
  ::kill(pid, SIGKILL);  // ours to clean up: it escaped the group on purpose
  EXPECT_TRUE(ends_soon(pid));
}

TEST_F(ShellTest, StartFailures) {
  auto missing = run_bash_command("echo hi", f.ws / "gone", &processes, 30s);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->is_error);
  EXPECT_TRUE(missing->text.starts_with("执行失败: ")) << missing->text;
  EXPECT_EQ(run_bash_command("echo hi", f.ws, nullptr, 30s), out("执行失败: 没有可用的进程服务", true));
}

// The file the command writes once it runs, waited for with a bound (outside state).
bool appears(const fs::path& p) {
  return eventually([&] { return fs::exists(p) && !read_all(p).empty(); }, 20s);
}

TEST_F(ShellTest, AStopEndsTheCommandAndItsWholeGroupAtOnce) {
  std::stop_source stop;
  std::thread stopper([&] {
    if (appears(f.ws / "child.pid")) stop.request_stop();
  });
  const auto t0 = std::chrono::steady_clock::now();
  auto r = run_bash_command("echo $$ > sh.pid; sleep 60 & echo $! > child.pid; sleep 60", f.ws, &processes, 30s,
                            stop.get_token());
  const auto took = std::chrono::steady_clock::now() - t0;
  stopper.join();
  EXPECT_EQ(r, fail("已中断"));
  EXPECT_LT(took, 10s) << "neither the time limit nor the command was waited for";
  EXPECT_TRUE(process_ended(read_pid(f.ws / "sh.pid")));
  EXPECT_TRUE(ends_soon(read_pid(f.ws / "child.pid")));
}

// "■ 停止" (and the quit) during a shell command of the agent: the turn ends as an
// interrupted one, the command's group is gone, and the session takes the next turn.
TEST_F(ShellTest, AStopDuringTheAgentsCommandEndsTheTurnAndLeavesNoChild) {
  MockModelServer server;
  ScopedApiTimings timings;
  AgentSettings settings = agent_settings(server);
  server.enqueue("/v1/messages",
                 anthropic_reply({anthropic_tool_use_block(
                                     "toolu_1", "Bash",
                                     {{"command", "echo $$ > sh.pid; sleep 60 & echo $! > child.pid; sleep 60"}})},
                                 "tool_use"));
  auto a = start_agent(settings);
  ASSERT_TRUE(a);
  a->handle.commands.send(session_command::UserTurn{"run"});
  ASSERT_TRUE(appears(f.ws / "child.pid"));
  const auto t0 = std::chrono::steady_clock::now();
  interrupt_session(SessionHandle(session_handle::Agent{a->handle.commands, a->handle.replies, a->handle.cancel}));
  auto fin = next_event_of<session_event::Final>(a->events);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  ASSERT_TRUE(fin);
  EXPECT_EQ(fin->result, fail("已中断"));
  EXPECT_TRUE(process_ended(read_pid(f.ws / "sh.pid")));
  EXPECT_TRUE(ends_soon(read_pid(f.ws / "child.pid")));

  server.enqueue("/v1/messages", anthropic_reply({anthropic_text_block("好")}, "end_turn"));
  a->handle.commands.send(session_command::UserTurn{"next"});
  fin = next_event_of<session_event::Final>(a->events);
  ASSERT_TRUE(fin);
  ASSERT_TRUE(fin->result) << fin->result.error().full_text();
  // Neither the interrupted reply nor a result of its command joined the history.
  auto msgs = server.requests().at(1).json()["messages"];
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[1]["content"][0]["text"], "next");
}

TEST_F(ShellTest, TheAgentRunsCommandsInAutoModeAndHandsBackTheOutput) {
  MockModelServer server;
  ScopedApiTimings timings;
  AgentSettings settings = agent_settings(server);
  server.enqueue("/v1/messages", anthropic_reply({anthropic_tool_use_block("toolu_1", "Bash",
                                                                           {{"command",
                                                                             "echo made > made.txt; "
                                                                             "echo done"}})},
                                                 "tool_use"));
  server.enqueue("/v1/messages", anthropic_reply({anthropic_text_block("好了")}, "end_turn"));
  auto started = start_agent(settings);
  ASSERT_TRUE(started);
  started->handle.commands.send(session_command::UserTurn{"run"});
  auto result = next_event_of<session_event::ToolResult>(started->events);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->text, "done\n");
  EXPECT_FALSE(result->is_error);
  auto fin = next_event_of<session_event::Final>(started->events);
  ASSERT_TRUE(fin);
  ASSERT_TRUE(fin->result);
  EXPECT_EQ(fin->result->text, "好了");
  EXPECT_EQ(read_all(f.ws / "made.txt"), "made\n");
  auto msgs = server.requests().at(1).json()["messages"];
  EXPECT_EQ(msgs[2]["content"][0]["content"], "done\n");
}

}  // namespace
