/*
 * Runs the one-shot execution of a command-line AI program and checks the answer, session id or
 * error text that comes back. The CliRun tests call spawn_cli_and_read with hand-made options,
 * some against real fake-peer processes, where pipes, exit codes and process groups matter, and
 * some against in-memory fakes that only supply output. The OpenCodeRun tests go one level up
 * through run_cli_task, which builds the arguments and environment from a task, and read back what
 * the fake program received. The last test covers the settings file written for Claude.
 */
#include "ai/cli/cli_run.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../../config/env_var.h"
#include "cli_test_util.h"
#include "platform/fake/process_fake.h"
#include "platform/os_services.h"
#include "support/temp_dir.h"

using namespace vorrel;
namespace ev = session_event;
using platform::fake::FakeProcessIo;

namespace {

// The command line must be copied before argv is moved on the next line. An empty argv throws in
// at(0). The output format stays at its default, so callers that feed JSON lines set it
// themselves.
CliRunOptions plain_run(std::vector<std::string> argv, const std::filesystem::path& ws) {
  CliRunOptions o;
  o.command_line = argv.at(0);
  o.argv = std::move(argv);
  o.workspace = ws;
  return o;
}

// The mode decides the command line the tests expect: Reuse adds --format json, from which a
// session id can be read back, while New reads plain text and reports no id.
AiTask opencode_task(SessionMode mode, bool no_thinking = false) {
  AiTask t;
  t.name = "oc";
  t.executor = Executor::OpenCode;
  t.session_mode = mode;
  t.no_thinking = no_thinking;
  return t;
}

// The key is a distinctive text, so that a test can search a written file for it and prove it
// absent. The protocol is OpenAI's; the Claude settings test switches it on its own copy.
ModelConfig model_config() {
  ModelConfig m;
  m.name = "M";
  m.protocol = ApiProtocol::Openai;
  m.base_url = "http://127.0.0.1:1/v1";
  m.api_key = "sk-SECRET-run";
  m.model = "m";
  return m;
}

// What one start of the fake received. One entry is added per start, so the size of the list is
// also the number of starts.
struct Seen {
  std::vector<std::string> argv;
  std::map<std::string, std::string> env;
  std::string input;
};

// A fake OpenCode that records what it was given and answers with `reply`.
void add_opencode(platform::fake::FakeProcesses& procs, std::vector<Seen>& seen,
                  std::function<int(FakeProcessIo&, size_t)> reply) {
  // The list is held by reference and must outlive the runs, while reply is copied into the
  // program.
  procs.add_program("opencode", [&seen, reply](FakeProcessIo& io) {
    Seen s{io.argv(), io.env(), {}};
    // An empty piece means the end of the input, so the whole prompt is gathered before the fake
    // answers.
    for (std::string piece; !(piece = io.read_stdin()).empty();) s.input += piece;
    // Recorded before replying, so reply sees 1 on the first start, and a start that ends in
    // failure is counted too.
    seen.push_back(s);
    return reply(io, seen.size());
  });
}

// The file can be read by its owner only. On Windows the data folder is private to
// its user by its access list, and the C++ library shows no owner bits to check.
void expect_user_only([[maybe_unused]] const std::filesystem::path& p) {
#ifndef _WIN32
  // The mask keeps the nine read, write and execute bits, and equality demands exactly 0600: a
  // group or other bit fails the check, and so does an owner execute bit.
  EXPECT_EQ(std::filesystem::status(p).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif
}

}  // namespace

// The peer prints "  first", a line starting with the byte 0xFF, and "second  ". Only the outer
// blanks go; the inner line breaks stay, and the bad byte becomes U+FFFD, which is EF BF BD in
// UTF-8.
TEST(CliRun, PlainAnswerIsTrimmedAndBadBytesReplaced) {
  test::TempDir ws;
  auto procs_owner = platform::make_os_processes();
  auto& procs = *procs_owner;
  // With FAKE_EXIT unset the peer's atoi sees an empty text and gives 0, so this run succeeds in
  // spite of the peer's name.
  auto r = spawn_cli_and_read(procs, plain_run({test::fake_peer("output_then_fail")}, ws.path()));
  ASSERT_TRUE(r) << r.error().full_text();
  // The literal is split because a hex escape takes every hex digit that follows, and the letters
  // of "bad" are all hex digits.
  EXPECT_EQ(r->text,
            "first\n\xef\xbf\xbd"
            "bad\nsecond");
  EXPECT_EQ(r->session_id, std::nullopt);
}

TEST(CliRun, ExitCodesAndEmptyOutput) {
  test::TempDir ws;
  auto procs_owner = platform::make_os_processes();
  auto& procs = *procs_owner;
  std::string err600(600, 'x');
  test::EnvVar e1("FAKE_EXIT", "3");
  test::EnvVar e2("FAKE_STDERR", err600);
  // The peer prints a usable answer here as well, but a non-zero exit code still makes the run an
  // error. Of the 600 characters on its error stream the message keeps 500.
  auto r = spawn_cli_and_read(procs, plain_run({test::fake_peer("output_then_fail")}, ws.path()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full_text(), "CLI 退出码 3: " + std::string(500, 'x'));

  // The doubled backslashes reach the peer as escapes, which it turns into real line breaks. The
  // output is then blank once trimmed, and that is an error even with exit code 0.
  auto blank = spawn_cli_and_read(procs, plain_run(test::fake_print("\\n  \\n", "", 0), ws.path()));
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().full_text(), "CLI 无输出");
  // When both faults apply the exit code is reported, not the empty output. The error text keeps
  // its final line break.
  auto blank3 = spawn_cli_and_read(procs, plain_run(test::fake_print("\\n", "oops\\n", 3), ws.path()));
  ASSERT_FALSE(blank3);
  EXPECT_EQ(blank3.error().full_text(), "CLI 退出码 3: oops\n");

  // Standard error with a stray byte still says what went wrong.
  auto bad = spawn_cli_and_read(procs, plain_run(test::fake_print("", "bad \\xff key", 4), ws.path()));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().full_text(), "CLI 退出码 4: bad \xef\xbf\xbd key");
}

TEST(CliRun, MissingProgramNamesTheCommandLine) {
  test::TempDir ws;
  auto procs_owner = platform::make_os_processes();
  auto& procs = *procs_owner;
  auto o = plain_run({"/no/such/opencode", "run"}, ws.path());
  // Differs from argv on purpose: argv is what gets started, and this text is what the error
  // message shows.
  o.command_line = "/no/such/opencode run";
  auto r = spawn_cli_and_read(procs, o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "启动 CLI 失败（/no/such/opencode run 未找到？）");
}

TEST(CliRun, PromptLargerThanAPipeIsWrittenWhileTheOutputIsRead) {
  test::TempDir ws;
  auto procs_owner = platform::make_os_processes();
  auto& procs = *procs_owner;
  auto o = plain_run({test::fake_peer("echo_stdin")}, ws.path());
  // 4 MiB of "p" plus 4 more bytes, 4194308 in all. The peer echoes each piece as it reads it, so
  // a run that wrote the whole prompt before reading would leave both sides blocked on full pipes.
  // There are no outer blanks to trim, so the sizes must match exactly.
  o.prompt = std::string(4 << 20, 'p') + "\nend";
  auto r = spawn_cli_and_read(procs, o);
  ASSERT_TRUE(r) << r.error().full_text();
  EXPECT_EQ(r->text.size(), o.prompt.size());
}

TEST(CliRun, HangingRunIsEndedWithItsGroupAtTheTimeLimit) {
  test::TempDir ws;
  // Must be set before the run starts, since the peer takes the folder for its pid files from the
  // environment it inherits.
  test::EnvVar peer_dir("FAKE_PEER_DIR", ws.path().string());
  auto procs_owner = platform::make_os_processes();
  auto& procs = *procs_owner;
  auto o = plain_run({test::fake_peer("hang")}, ws.path());
  o.time_limit = std::chrono::seconds(2);
  // The peer has already printed "working" when the limit strikes, yet the result is the
  // time-limit error and not a partial answer.
  auto r = spawn_cli_and_read(procs, o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full_text(), "CLI 运行超时（超过 2 秒），已结束其进程");
  EXPECT_TRUE(test::process_gone(test::read_pid_file(ws.path() / "pid")));
  // The child was started by the peer, not by the run, so ending the peer alone would leave it
  // alive.
  EXPECT_TRUE(test::process_gone(test::read_pid_file(ws.path() / "child")));
}

TEST(CliRun, WhatTheProgramLeavesRunningEndsWithTheRun) {
  test::TempDir ws;
  test::EnvVar peer_dir("FAKE_PEER_DIR", ws.path().string());
  auto procs_owner = platform::make_os_processes();
  auto& procs = *procs_owner;
  auto o = plain_run({test::fake_peer("leaves_child")}, ws.path());
  o.time_limit = std::chrono::minutes(10);  // the run must not wait for the child
  // The child inherits the output stream and keeps it open, so a run that waited for the end of
  // output would sit here until the limit. The answer has to be returned once the peer itself has
  // ended.
  auto r = spawn_cli_and_read(procs, o);
  ASSERT_TRUE(r) << r.error().full_text();
  EXPECT_EQ(r->text, "the answer");
  EXPECT_TRUE(test::process_gone(test::read_pid_file(ws.path() / "child")));
}

// In the first case "Hel" and "lo " are joined and then trimmed to "Hello". In the second the
// error event wins, although text follows it and the exit code is 0. In the third the plain lines
// and the blank one between them are kept, the step_start event gives only its session id, and the
// broken JSON line is dropped.
TEST(CliRun, JsonLines) {
  platform::fake::FakeProcesses procs;
  test::TempDir ws;
  struct Case {
    std::string output;
    std::string want;  // answer, or "!" and the error
    std::optional<std::string> session;
  } cases[] = {
      {R"({"type":"text","sessionID":"s1","part":{"text":"Hel"}})"
       "\n"
       R"({"type":"text","part":{"text":"lo "}})"
       "\n",
       "Hello", "s1"},
      {R"({"type":"error","error":{"name":"APIError","data":{"message":"down"}}})"
       "\n"
       R"({"type":"text","part":{"text":"x"}})"
       "\n",
       "!OpenCode 返回错误: down", std::nullopt},
      {"plain one\n\n{\"type\":\"step_start\",\"sessionID\":\"s2\"}\n{broken\nplain two\n", "plain one\n\nplain two",
       "s2"},
  };
  for (const auto& c : cases) {
    // Registers "oc" anew for each case, so the test relies on the latest registration being the
    // one that runs.
    procs.add_program("oc", [out = c.output](FakeProcessIo& io) {
      io.write_stdout(out);
      return 0;
    });
    auto o = plain_run({"oc"}, ws.path());
    o.output = CliOutput::JsonLines;
    auto r = spawn_cli_and_read(procs, o);
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().full_text(), c.want.substr(1));
    } else {
      ASSERT_TRUE(r) << r.error().full_text();
      EXPECT_EQ(r->text, c.want);
      EXPECT_EQ(r->session_id, c.session);
    }
  }
}

TEST(CliRun, ProgressEventsAsLinesArrive) {
  platform::fake::FakeProcesses procs;
  test::TempDir ws;
  procs.add_program("oc", [](FakeProcessIo& io) {
    io.write_stdout(
        R"({"type":"tool_use","part":{"callID":"c","tool":"edit","state":{"input":{"filePath":"/w/a.txt"}}}})"
        "\n"
        R"({"type":"text","part":{"text":"done"}})"
        "\n");
    return 0;
  });
  auto [tx, rx] = make_channel<SessionEvent>();
  auto o = plain_run({"oc"}, ws.path());
  o.output = CliOutput::JsonLines;
  o.progress = tx;
  ASSERT_TRUE(spawn_cli_and_read(procs, o));
  // The run has returned by now, so its events are already queued and drain needs no waiting.
  auto events = rx.drain();
  ASSERT_EQ(events.size(), 2u);
  // The tool's own name "edit" is reported as "Edit", and the brief is the filePath of its input.
  EXPECT_EQ(std::get<ev::ToolUse>(events[0]).name, "Edit");
  EXPECT_EQ(std::get<ev::ToolUse>(events[0]).brief, "/w/a.txt");
  EXPECT_EQ(std::get<ev::Text>(events[1]).text, "done");
}

TEST(OpenCodeRun, NewSessionWithAModelConfiguration) {
  test::TempDataDir env;
  platform::fake::FakeProcesses procs;
  // Set in the parent's environment to show below that it is not handed on to the program.
  procs.set_parent_env("CLAUDECODE", "1");
  std::vector<Seen> seen;
  add_opencode(procs, seen, [](FakeProcessIo& io, size_t) {
    io.write_stdout("answer\n");
    return 0;
  });
  // The session id is passed although the mode is New, and it must not show up in the arguments
  // checked below.
  auto r = run_cli_task(procs, opencode_task(SessionMode::New, true), "the prompt", {}, "ignored-for-new", env.path(),
                        std::nullopt, model_config());
  ASSERT_TRUE(r) << r.error().full_text();
  EXPECT_EQ(r->text, "answer");
  EXPECT_EQ(r->session_id, std::nullopt);
  EXPECT_EQ(r->exchange, std::make_pair(std::string("the prompt"), std::string("answer")));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].argv, (std::vector<std::string>{"opencode", "run", "--model", "vorrel/m"}));
  EXPECT_EQ(seen[0].input, "the prompt");
  auto config_path = env.path() / "opencode-vorrel.json";
  EXPECT_EQ(seen[0].env.at("OPENCODE_CONFIG"), config_path.string());
  EXPECT_EQ(seen[0].env.at("VORREL_OPENCODE_API_KEY"), "sk-SECRET-run");
  // Comes from the task's no_thinking flag, the true given to opencode_task above.
  EXPECT_EQ(seen[0].env.at("MAX_THINKING_TOKENS"), "0");
  EXPECT_FALSE(seen[0].env.contains("CLAUDECODE"));
  std::string file = test::read_all(config_path);
  // The key travels in the environment only; the file, which stays on disk after the run, must not
  // contain it.
  EXPECT_EQ(file.find("sk-SECRET-run"), std::string::npos);
  EXPECT_EQ(nlohmann::json::parse(file)["model"], "vorrel/m");
  expect_user_only(config_path);
}

TEST(OpenCodeRun, WithoutAModelConfigurationNothingIsWritten) {
  test::TempDataDir env;
  platform::fake::FakeProcesses procs;
  std::vector<Seen> seen;
  add_opencode(procs, seen, [](FakeProcessIo& io, size_t) {
    io.write_stdout(R"({"type":"text","sessionID":"ses_new","part":{"text":"ok"}})"
                    "\n");
    return 0;
  });
  // The quotes keep the path with its space together as one program name. This start fails before
  // any fake runs, so seen holds only the second run's entry.
  auto r = run_cli_task(procs, opencode_task(SessionMode::Reuse), "p", {}, std::nullopt, env.path(),
                        "\"/opt/o c/opencode\"", std::nullopt);
  EXPECT_FALSE(r);  // "/opt/o c/opencode" is not the registered fake
  auto r2 = run_cli_task(procs, opencode_task(SessionMode::Reuse), "p", {}, std::nullopt, env.path(), std::nullopt,
                         std::nullopt);
  ASSERT_TRUE(r2) << r2.error().full_text();
  EXPECT_EQ(r2->session_id, "ses_new");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].argv, (std::vector<std::string>{"opencode", "run", "--format", "json"}));
  EXPECT_FALSE(seen[0].env.contains("OPENCODE_CONFIG"));
  EXPECT_FALSE(std::filesystem::exists(env.path() / "opencode-vorrel.json"));
  EXPECT_EQ(r.error().message, "启动 CLI 失败（\"/opt/o c/opencode\" run --format json 未找到？）");
}

// The first start fails with an error naming the session, in capitals, which still counts. The
// second start drops only the --session pair, gets the whole prompt again, and its new id replaces
// the old one.
TEST(OpenCodeRun, LostSessionIsRetriedOnceWithoutIt) {
  test::TempDataDir env;
  platform::fake::FakeProcesses procs;
  std::vector<Seen> seen;
  add_opencode(procs, seen, [](FakeProcessIo& io, size_t n) {
    if (n == 1) {
      io.write_stderr("Error: SESSION not found");
      return 1;
    }
    io.write_stdout(R"({"type":"text","sessionID":"ses_fresh","part":{"text":"again"}})"
                    "\n");
    return 0;
  });
  auto r = run_cli_task(procs, opencode_task(SessionMode::Reuse), "p", {}, "ses_old", env.path(), std::nullopt,
                        std::nullopt);
  ASSERT_TRUE(r) << r.error().full_text();
  EXPECT_EQ(r->session_id, "ses_fresh");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].argv, (std::vector<std::string>{"opencode", "run", "--format", "json", "--session", "ses_old"}));
  EXPECT_EQ(seen[1].argv, (std::vector<std::string>{"opencode", "run", "--format", "json"}));
  EXPECT_EQ(seen[1].input, "p");
}

TEST(OpenCodeRun, OtherFailuresAreNotRetried) {
  test::TempDataDir env;
  // Each case lacks one condition for a retry: the first error does not mention a session, the
  // second run had no session to drop, and the third is in New mode, which does not resume one.
  struct Case {
    SessionMode mode;
    std::optional<std::string> session;
    std::string err;
  } cases[] = {{SessionMode::Reuse, "ses_old", "quota exceeded"},
               {SessionMode::Reuse, std::nullopt, "session gone"},
               {SessionMode::New, "ses_old", "session gone"}};
  for (const auto& c : cases) {
    // Fresh for each case, so a count of 1 below means one start for that case.
    platform::fake::FakeProcesses procs;
    std::vector<Seen> seen;
    add_opencode(procs, seen, [err = c.err](FakeProcessIo& io, size_t) {
      io.write_stderr(err);
      return 1;
    });
    auto r = run_cli_task(procs, opencode_task(c.mode), "p", {}, c.session, env.path(), std::nullopt, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full_text(), "CLI 退出码 1: " + c.err);
    EXPECT_EQ(seen.size(), 1u) << c.err;
  }
}

TEST(OpenCodeRun, SessionIdWithALineBreakIsRefused) {
  test::TempDataDir env;
  platform::fake::FakeProcesses procs;
  std::vector<Seen> seen;
  // Registered so that the refusal cannot be mistaken for a missing program. The empty list at the
  // end shows that the check comes before the start.
  add_opencode(procs, seen, [](FakeProcessIo&, size_t) { return 0; });
  auto r = run_cli_task(procs, opencode_task(SessionMode::Reuse), "p", {}, "ses\n--dangerous", env.path(), std::nullopt,
                        std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "启动 CLI 失败：参数含有换行符或空字符，已拒绝");
  EXPECT_TRUE(seen.empty());
}

TEST(ClaudeSettingsFile, WrittenUserOnlyWithoutTheKey) {
  test::TempDataDir env;
  // The result has two layers: the outer one tells failure from success, the inner one is empty
  // when no file was needed, as with no model or one that speaks the OpenAI protocol.
  EXPECT_EQ(*write_claude_settings(std::nullopt), std::nullopt);
  auto openai = model_config();
  EXPECT_EQ(*write_claude_settings(openai), std::nullopt);
  // Has to be checked before the Anthropic call below, which creates this very file.
  EXPECT_FALSE(std::filesystem::exists(env.path() / "claude-vorrel.json"));
  auto anthropic = model_config();
  anthropic.protocol = ApiProtocol::Anthropic;
  auto p = write_claude_settings(anthropic);
  ASSERT_TRUE(p && *p);
  EXPECT_EQ(**p, env.path() / "claude-vorrel.json");
  EXPECT_EQ(test::read_all(**p).find("sk-SECRET-run"), std::string::npos);
  expect_user_only(**p);
}
