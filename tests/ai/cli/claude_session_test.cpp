/*
 * Tests how a session drives a command-line program: building its arguments and environment,
 * writing commands to its input, turning its output into events, and ending it. Logic that needs
 * only pipes runs against fake processes and given clocks; killing, exit codes and waiting run
 * against real peer programs, whose pid files show whether the whole process group is gone. Events
 * travel over a channel and end with an Exited event, so most tests read up to it before they look
 * at anything the program left behind. Peers that write pid files find their folder through
 * FAKE_PEER_DIR, which has to be set before they start.
 */
#include "ai/cli/claude_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "../../config/env_var.h"
#include "base/time.h"
#include "cli_test_util.h"
#include "platform/fake/process_fake.h"
#include "platform/os_services.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

using namespace vorrel;
namespace ev = session_event;
using std::chrono::milliseconds;

namespace {

// Expected after the program name in every session, whatever the options. The comparison is exact,
// so the order matters as much as the content.
const std::vector<std::string> FIXED = {
    "-p",        "--input-format",           "stream-json", "--output-format", "stream-json",
    "--verbose", "--permission-prompt-tool", "stdio",       "--allowedTools",  "Read"};

std::vector<std::string> with_fixed(std::string program, std::vector<std::string> rest) {
  std::vector<std::string> out{std::move(program)};
  out.insert(out.end(), FIXED.begin(), FIXED.end());
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

std::vector<SessionEvent> events_until_exit(Receiver<SessionEvent>& rx) {
  std::vector<SessionEvent> out;
  // The loop also ends when next_event gives nothing. The list then lacks its exit event, and
  // exit_text reports "(no exit)" instead of reading a wrong type.
  while (auto e = test::next_event(rx)) {
    out.push_back(std::move(*e));
    if (std::holds_alternative<ev::Exited>(out.back())) break;
  }
  return out;
}

std::string exit_text(const std::vector<SessionEvent>& events) {
  // The type is checked first because std::get throws on an event of another kind.
  if (events.empty() || !std::holds_alternative<ev::Exited>(events.back())) return "(no exit)";
  return std::get<ev::Exited>(events.back()).text;
}

// A session over a real process started by the test, with the reader on its own thread.
struct ReaderRun {
  std::unique_ptr<platform::Processes> procs = platform::make_os_processes();
  std::shared_ptr<SessionChild> child;
  Receiver<SessionEvent> rx;
  std::thread reader;

  explicit ReaderRun(std::vector<std::string> argv) {
    // Error output is discarded, since no logger thread reads it here.
    auto c = procs->spawn({.argv = std::move(argv), .err = platform::Stdio::Null});
    EXPECT_TRUE(c) << c.error().full_text();
    // Shared, because the reader thread and the test's own kill both use the same child.
    child = std::make_shared<SessionChild>(std::move(*c));
    auto [tx, r] = make_channel<SessionEvent>();
    rx = std::move(r);
    // The sender moves into the thread, so once the reader is done no sender is left in the test.
    reader = std::thread([ch = child, tx = std::move(tx)]() mutable {
      cli_stdout_reader(ch, std::move(tx), std::chrono::steady_clock::now);
    });
  }
  ~ReaderRun() {
    // Killing comes before joining: the reader runs until the process has ended, so with a peer
    // that keeps running the join would never return.
    kill_session_process(child);
    reader.join();
  }
};

}  // namespace

TEST(ClaudeSession, ArgumentsInTheirOrder) {
  // The quotes around a command are removed and the blank inside stays part of one program path.
  // Each folder gets its own --add-dir, and text that a shell would act on remains a single
  // argument.
  struct Case {
    ClaudeSessionStart start;
    std::vector<std::string> want;
  } cases[] = {
      {{}, with_fixed("claude", {})},
      {{.resume_id = "sess-1",
        .dirs = {"/a b", "/c"},
        .auto_approve = true,
        .claude_command = "\"/opt/my tools/claude\"",
        .settings_path = "/d/claude-vorrel.json"},
       with_fixed("/opt/my tools/claude", {"--permission-mode", "auto", "--resume", "sess-1", "--add-dir", "/a b",
                                           "--add-dir", "/c", "--settings", "/d/claude-vorrel.json"})},
      {{.resume_id = "x\"; rm -rf ~; echo \"", .claude_command = "/usr/bin/claude"},
       with_fixed("/usr/bin/claude", {"--resume", "x\"; rm -rf ~; echo \""})},  // one argument, as given
  };
  for (const auto& c : cases) EXPECT_EQ(claude_session_args(c.start), c.want);
}

TEST(ClaudeSession, ArgumentsWithLineBreaksOrZeroBytesAreRefused) {
  platform::fake::FakeProcesses procs;
  // The program is registered so that a start would succeed; an empty launch list then proves that
  // the arguments were refused beforehand.
  procs.add_program("claude", [](platform::fake::FakeProcessIo&) { return 0; });
  // The length is given for the last string because the constructor would otherwise stop at the
  // zero byte and produce a harmless "a".
  for (auto bad : {std::string("a\nb"), std::string("a\rb"), std::string("a\0b", 3)}) {
    auto r = spawn_claude_session(procs, {.resume_id = bad});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "启动 claude 失败：参数含有换行符或空字符，已拒绝");
    // Folders go through the same check as the resume id.
    EXPECT_FALSE(spawn_claude_session(procs, {.dirs = {bad}}));
  }
  EXPECT_TRUE(procs.launches().empty());  // nothing was started
}

TEST(ClaudeSession, EnvironmentAndFolder) {
  platform::fake::FakeProcesses procs;
  // These stand for the environment of the program that starts the session. The first two must not
  // reach the child, while the third is either overridden or passed on.
  procs.set_parent_env("CLAUDECODE", "1");
  procs.set_parent_env("CLAUDE_CODE_ENTRYPOINT", "cli");
  procs.set_parent_env("MAX_THINKING_TOKENS", "4096");
  // Tells the two launches apart: the first one stores its environment in env_on, the next in
  // env_off.
  std::atomic<int> seen{0};
  std::map<std::string, std::string> env_on, env_off;
  std::filesystem::path cwd;
  test::TempDir ws;
  procs.add_program("claude", [&](platform::fake::FakeProcessIo& io) {
    (seen++ == 0 ? env_on : env_off) = io.env();
    cwd = io.cwd();
    return 0;
  });
  {
    auto on = spawn_claude_session(
        procs, {.no_thinking = true, .workspace = ws.path(), .extra_env = {{"ANTHROPIC_AUTH_TOKEN", "k1"}}});
    ASSERT_TRUE(on) << on.error().full_text();
    // Waits for the exit, so the program has stored its environment before the second launch
    // begins and before the maps are read.
    events_until_exit(on->events);
  }
  {
    auto off = spawn_claude_session(procs, {.workspace = ws.path()});
    ASSERT_TRUE(off);
    events_until_exit(off->events);
  }
  // The parent's 4096 is replaced, because no_thinking is applied on top of the inherited
  // environment.
  EXPECT_EQ(env_on.at("MAX_THINKING_TOKENS"), "0");
  EXPECT_EQ(env_on.at("ANTHROPIC_AUTH_TOKEN"), "k1");
  EXPECT_EQ(env_off.at("MAX_THINKING_TOKENS"), "4096");  // inherited unchanged
  for (const auto* env : {&env_on, &env_off}) {
    EXPECT_FALSE(env->contains("CLAUDECODE"));
    EXPECT_FALSE(env->contains("CLAUDE_CODE_ENTRYPOINT"));
  }
  EXPECT_EQ(cwd, ws.path());
}

TEST(ClaudeSession, MissingProgramNamesTheCommand) {
  // Uses real processes, so the failure comes from the system and the error carries its cause.
  auto procs_owner = platform::make_os_processes();
  auto& procs = *procs_owner;
  test::TempDir dir;
  auto r = spawn_claude_session(procs, {.workspace = dir.path(), .claude_command = "\"/no such/claude\""});
  ASSERT_FALSE(r);
  // The message shows the command as configured, quotes included, not the path taken from it.
  EXPECT_EQ(r.error().message, "启动 claude 失败（\"/no such/claude\" 未找到？）");
  EXPECT_FALSE(r.error().causes.empty());
}

TEST(ClaudeSession, InputLines) {
  // The line break inside the text is escaped, so a turn of several lines still fills only one
  // line of input. The time argument has no effect on a turn.
  EXPECT_EQ(session_command_line(session_command::UserTurn{"hi \"you\"\n"}, 0),
            R"({"message":{"content":[{"text":"hi \"you\"\n","type":"text"}],"role":"user"},"type":"user"})");
  nlohmann::json reply = nlohmann::json::object();
  // The keys are set in reverse order on purpose: the JSON library sorts them, so "behavior" still
  // comes first in the line.
  reply["updatedPermissions"] = nlohmann::json::array({{{"type", "setMode"}, {"mode", "acceptEdits"}}});
  reply["behavior"] = "allow";
  EXPECT_EQ(session_command_line(session_command::Reply{"req-1", reply}, 0),
            R"({"response":{"request_id":"req-1","response":{"behavior":"allow","updatedPermissions":)"
            R"([{"mode":"acceptEdits","type":"setMode"}]},"subtype":"success"},"type":"control_response"})");
  // Only an interrupt uses the time, which becomes the end of its request id.
  EXPECT_EQ(session_command_line(session_command::Interrupt{}, 1797329984004),
            R"({"request":{"subtype":"interrupt"},"request_id":"vorrel-int-1797329984004","type":"control_request"})");
}

TEST(ClaudeSession, WriterSendsEachCommandAsOneLineAndClosesInputAtTheEnd) {
  platform::fake::FakeProcesses procs;
  std::string got;
  procs.add_program("claude", [&](platform::fake::FakeProcessIo& io) {
    // An empty piece means that the input was closed, so the program ends only when the writer
    // lets go of the pipe.
    for (std::string piece; !(piece = io.read_stdin()).empty();) got += piece;
    return 0;  // the end of the input came
  });
  auto s = spawn_claude_session(procs, {});
  ASSERT_TRUE(s);
  s->commands.send(session_command::UserTurn{"one"});
  s->commands.send(session_command::UserTurn{"two"});
  // Repeated interrupts are not merged; both count towards the 4 lines below.
  s->commands.send(session_command::Interrupt{});
  s->commands.send(session_command::Interrupt{});
  // Commands already queued are still written before the close. Without this line the program
  // would wait for more input and no exit would arrive.
  s->commands = Sender<SessionCommand>();  // the handle's sender dropped: the writer closes the input
  // The program fills got, so it may be read only after the exit event.
  auto events = events_until_exit(s->events);
  EXPECT_EQ(exit_text(events), "进程退出（代码 0）");
  auto lines = split_lines(got);
  ASSERT_EQ(lines.size(), 4u);
  // Interrupt lines are not compared, because their ids come from the real clock; turns are the
  // same at any time.
  EXPECT_EQ(lines[0], session_command_line(session_command::UserTurn{"one"}, 0));
  EXPECT_EQ(lines[1], session_command_line(session_command::UserTurn{"two"}, 0));
  EXPECT_TRUE(got.ends_with("}\n"));
}

TEST(ClaudeSession, InterruptsInOneMillisecondShareTheirId) {
  platform::fake::FakeProcesses procs;
  std::string got;
  procs.add_program("p", [&](platform::fake::FakeProcessIo& io) {
    for (std::string piece; !(piece = io.read_stdin()).empty();) got += piece;
    return 0;
  });
  auto c = procs.spawn({.argv = {"p"}});
  ASSERT_TRUE(c);
  auto child = std::make_shared<SessionChild>(std::move(*c));
  auto [tx, rx] = make_channel<SessionCommand>();
  tx.send(session_command::Interrupt{});
  tx.send(session_command::Interrupt{});
  // Dropped before the writer starts: the writer runs on this very thread and returns only when
  // the channel has no sender left.
  tx = Sender<SessionCommand>();
  // A clock that stands still gives both interrupts the id vorrel-int-42. They are still written
  // as two lines.
  cli_stdin_writer(child, std::move(rx), [] { return int64_t{42}; });
  // The writer may return before the program has read everything, so got is complete only after
  // the process has ended.
  child->process->wait();
  auto lines = split_lines(got);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], lines[1]);
  EXPECT_NE(lines[0].find("vorrel-int-42"), std::string::npos);
}

TEST(ClaudeSession, ThinkingTokensAreThinned) {
  platform::fake::FakeProcesses procs;
  procs.add_program("p", [](platform::fake::FakeProcessIo& io) {
    for (int i = 1; i <= 11; ++i)
      io.write_stdout(R"({"type":"system","subtype":"thinking_tokens","estimated_tokens":)" + std::to_string(i) +
                      "}\n");
    // An ordinary text after the estimates shows that thinning leaves other events alone.
    io.write_stdout(R"({"type":"assistant","message":{"content":[{"type":"text","text":"t"}]}})"
                    "\n");
    return 0;
  });
  auto c = procs.spawn({.argv = {"p"}});
  ASSERT_TRUE(c);
  auto child = std::make_shared<SessionChild>(std::move(*c));
  // The reader asks the clock once at its start and once per estimate: the first ten
  // come within 100 ms, the eleventh 200 ms after the first.
  std::vector<int> at_ms = {0, 0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 200};
  size_t call = 0;
  auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  auto [tx, rx] = make_channel<SessionEvent>();
  // The reader runs on this thread and returns after the exit, so one drain afterwards collects
  // everything. The clock's index stops at the last entry, so further calls keep getting 200 ms.
  cli_stdout_reader(child, std::move(tx),
                    [&] { return t0 + milliseconds(at_ms.at(std::min(call++, at_ms.size() - 1))); });
  auto events = rx.drain();
  std::vector<uint64_t> counts;
  for (const auto& e : events) {
    if (auto* t = std::get_if<ev::ThinkingTokens>(&e)) counts.push_back(t->count);
  }
  // The first estimate passes although no time has gone by since the start. Numbers 2 to 10 fall
  // within 100 ms of it and are dropped, not delivered later.
  EXPECT_EQ(counts, (std::vector<uint64_t>{1, 11}));
  ASSERT_EQ(events.size(), 4u);  // tokens, tokens, text, exit
  EXPECT_TRUE(std::holds_alternative<ev::Text>(events[2]));
}

TEST(ClaudeSession, SilentProgramGivesOnlyItsExit) {
  // Prints nothing and ends with code 2.
  ReaderRun run(test::fake_print("", "", 2));
  auto events = events_until_exit(run.rx);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(exit_text(events), "进程退出（代码 2）");
}

TEST(ClaudeSession, CrashMidLineEndsWithTheExitCode) {
  ReaderRun run({test::fake_peer("crash_mid_line")});
  auto events = events_until_exit(run.rx);
  // The unfinished line gives no event of its own and does not hold back the exit.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<ev::SessionId>(events[0]).id, "s-2");
  EXPECT_EQ(exit_text(events), "进程退出（代码 3）");
}

// One stray byte costs a character: the text arrives with U+FFFD and the session
// goes on until it is ended.
TEST(ClaudeSession, InvalidUtf8IsReplacedAndTheSessionGoesOn) {
  test::TempDir dir;
  // Set before the peer starts, since a process gets its environment at launch. Declared before
  // run, so it and the folder outlive the peer.
  test::EnvVar peer_dir("FAKE_PEER_DIR", dir.path().string());
  ReaderRun run({test::fake_peer("bad_utf8")});
  auto id = test::next_event(run.rx);
  ASSERT_TRUE(id);
  EXPECT_EQ(std::get<ev::SessionId>(*id).id, "s-1");
  auto text = test::next_event(run.rx);
  ASSERT_TRUE(text);
  ASSERT_TRUE(std::holds_alternative<ev::Text>(*text));
  // Two replacement characters, spelled out as their UTF-8 bytes.
  EXPECT_EQ(std::get<ev::Text>(*text).text, "\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_FALSE(run.rx.try_recv());  // still running: nothing has ended it
  kill_session_process(run.child);
  auto events = events_until_exit(run.rx);
  // A killed process has no exit code of its own, which the text shows as None.
  EXPECT_EQ(exit_text(events), "进程退出（代码 None）");
  int child_pid = test::read_pid_file(dir.path() / "child");
  ASSERT_GT(child_pid, 0);
  // This is the peer's own child, so the kill has to reach the whole group and not just the
  // process that was started.
  EXPECT_TRUE(test::process_gone(child_pid));
}

TEST(ClaudeSession, FloodAndOverlongLineAreReadWithinBounds) {
  ReaderRun run({test::fake_peer("flood")});
  auto events = events_until_exit(run.rx);
  ASSERT_EQ(events.size(), 2u);  // the 17 MB line and the retries give nothing
  // An id that comes after the flood shows that the reader dropped the overlong line and found the
  // start of the next one.
  EXPECT_EQ(std::get<ev::SessionId>(events[0]).id, "after-flood");
  EXPECT_EQ(exit_text(events), "进程退出（代码 0）");
}

TEST(ClaudeSession, StopWhileTheReaderWaitsForTheProcessDoesNotBlock) {
  test::TempDir dir;
  test::EnvVar peer_dir("FAKE_PEER_DIR", dir.path().string());
  auto procs_owner = platform::make_os_processes();
  auto& procs = *procs_owner;
  auto s = spawn_claude_session(procs, {.workspace = dir.path(), .claude_command = test::fake_peer("closed_output")});
  ASSERT_TRUE(s) << s.error().full_text();
  // Also serves as the signal to go on: once the pid can be read, the output is already closed.
  int child_pid = test::read_pid_file(dir.path() / "child");
  // Its output is closed (the child pid is written after that): the reader waits for
  // a process that keeps running.
  {
    // The handle takes the command sender and the child, while the event receiver stays in s and
    // can still deliver the exit.
    session_handle::ClaudeCode handle(std::move(s->commands), std::move(s->child));
  }  // dropped: this returns at once although the reader is waiting
  auto events = events_until_exit(s->events);
  EXPECT_EQ(exit_text(events), "进程退出（代码 None）");
  EXPECT_TRUE(test::process_gone(child_pid));
}

TEST(ClaudeSession, DroppingTheHandleOfAnIdleSessionEndsItsGroup) {
  test::TempDir dir;
  test::EnvVar peer_dir("FAKE_PEER_DIR", dir.path().string());
  auto procs_owner = platform::make_os_processes();
  auto& procs = *procs_owner;
  auto s = spawn_claude_session(procs, {.workspace = dir.path(), .claude_command = test::fake_peer("hang")});
  ASSERT_TRUE(s) << s.error().full_text();
  // Both pid files are read while the peers are alive, so the checks at the end refer to processes
  // that did run.
  int pid = test::read_pid_file(dir.path() / "pid");
  int child_pid = test::read_pid_file(dir.path() / "child");
  auto handle = std::make_unique<session_handle::ClaudeCode>(std::move(s->commands), std::move(s->child));
  // Dropping the handle is the only stop given here; no command is sent and the kill is not called
  // directly.
  handle.reset();
  EXPECT_EQ(exit_text(events_until_exit(s->events)), "进程退出（代码 None）");
  EXPECT_TRUE(test::process_gone(pid));
  EXPECT_TRUE(test::process_gone(child_pid));
}

// The quit stops the three pipe threads of a session whose handle the App still
// holds: the process group ends, and with it every one of them.
TEST(ClaudeSession, TheQuitEndsTheProcessAndAllThreePipeThreads) {
  test::TempDir dir;
  test::EnvVar peer_dir("FAKE_PEER_DIR", dir.path().string());
  auto procs_owner = platform::make_os_processes();
  auto& procs = *procs_owner;
  // Started without spawn_claude_session, so that the test can run the three pipe functions on its
  // own threads with its own stop token.
  auto c = procs.spawn({.argv = {test::fake_peer("hang")}});
  ASSERT_TRUE(c) << c.error().full_text();
  int pid = test::read_pid_file(dir.path() / "pid");
  int child_pid = test::read_pid_file(dir.path() / "child");
  auto child = std::make_shared<SessionChild>(std::move(*c));
  auto [cmd_tx, cmd_rx] = make_channel<SessionCommand>();
  auto [ev_tx, ev_rx] = make_channel<SessionEvent>();
  std::stop_source quit;
  std::vector<Thread> threads;
  // A failed assertion in here leaves only the lambda; the test itself would go on with fewer
  // threads.
  auto add = [&](Result<Thread> t) {
    ASSERT_TRUE(t);
    threads.push_back(std::move(*t));
  };
  add(spawn_thread("logger", [child, stop = quit.get_token()] { cli_stderr_logger(child, stop); }));
  // The writer owns the only receiver. When its thread ends the receiver goes too, and later
  // commands have nowhere to wait.
  add(spawn_thread("writer", [child, rx = std::move(cmd_rx), stop = quit.get_token()]() mutable {
    cli_stdin_writer(child, std::move(rx), unix_now_ms, stop);
  }));
  add(spawn_thread("reader", [child, tx = std::move(ev_tx), stop = quit.get_token()] {
    cli_stdout_reader(child, tx, std::chrono::steady_clock::now, stop);
  }));
  // The only signal given: neither the handle's destructor nor an explicit kill takes part, so the
  // threads have to end the process group themselves.
  quit.request_stop();
  for (auto& t : threads) t.join();  // returns: the command sender is still held
  EXPECT_EQ(exit_text(events_until_exit(ev_rx)), "进程退出（代码 None）");
  EXPECT_TRUE(test::process_gone(pid));
  EXPECT_TRUE(test::process_gone(child_pid));
  cmd_tx.send(session_command::UserTurn{"after"});  // dropped, nothing waits for it
}

TEST(ClaudeSession, ErrorOutputGoesToTheDebugLog) {
  // Output made only of blanks gives no log line at all.
  EXPECT_EQ(claude_stderr_log_line(" \n\t "), std::nullopt);
  std::string long_text(1000, 'e');
  // Cut to 300 characters, with an ellipsis added as a sign that something is missing.
  EXPECT_EQ(claude_stderr_log_line(long_text), "claude stderr: " + std::string(300, 'e') + "…");
  // Blanks are looked at only to detect an empty text; otherwise they are kept, line break
  // included.
  EXPECT_EQ(claude_stderr_log_line(" oops\n"), "claude stderr:  oops\n");

  // debug.log is looked for in this folder, so the test reads its own log.
  test::TempDataDir env;
  auto procs_owner = platform::make_os_processes();
  auto& procs = *procs_owner;
  auto s = spawn_claude_session(procs, {.workspace = env.path(), .claude_command = test::fake_peer("rejects_options")});
  ASSERT_TRUE(s);
  events_until_exit(s->events);
  s->commands = Sender<SessionCommand>();
  // The logger writes after the error stream's end, which the exit may precede.
  std::string log;
  test::eventually(
      [&] {
        // The file may not exist yet on the first tries. What was last read stays in log and is
        // printed if the check below fails.
        if (std::filesystem::exists(env.path() / "debug.log")) log = test::read_all(env.path() / "debug.log");
        return log.find("claude stderr: ") != std::string::npos;
      },
      std::chrono::seconds(60));
  EXPECT_NE(log.find("claude stderr: "), std::string::npos) << log;
}

TEST(SessionHandles, TurnsAndInterruptsReachEitherKind) {
  auto [ctx, crx] = make_channel<SessionCommand>();
  auto [atx, arx] = make_channel<SessionCommand>();
  auto [rtx, rrx] = make_channel<PermissionReply>();
  auto cancel = std::make_shared<CancelFlag>();
  std::vector<SessionHandle> handles;
  // No process stands behind this handle, so its calls and its destructor have to cope with a null
  // child.
  handles.emplace_back(session_handle::ClaudeCode(ctx, nullptr));
  handles.emplace_back(session_handle::Agent{atx, rtx, cancel});
  for (const auto& h : handles) {
    send_user_turn(h, "next");
    interrupt_session(h);
  }
  // Permission replies go to the ClaudeCode kind alone, and over the same channel as its turns and
  // interrupts, which keeps the three in the order of the calls.
  send_permission_reply(std::get<session_handle::ClaudeCode>(handles[0]), "r1", {{"behavior", "allow"}});
  auto claude = crx.drain();
  ASSERT_EQ(claude.size(), 3u);
  EXPECT_EQ(std::get<session_command::UserTurn>(claude[0]).text, "next");
  EXPECT_TRUE(std::holds_alternative<session_command::Interrupt>(claude[1]));
  EXPECT_EQ(std::get<session_command::Reply>(claude[2]).request_id, "r1");
  auto agent = arx.drain();
  ASSERT_EQ(agent.size(), 1u);  // the agent is interrupted by its flag, not by a command
  EXPECT_TRUE(cancel->is_set());

  // A session that has ended takes the calls and drops them.
  crx = Receiver<SessionCommand>();
  send_user_turn(handles[0], "lost");
  interrupt_session(handles[0]);
}
