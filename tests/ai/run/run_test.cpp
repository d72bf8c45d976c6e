/*
 * Runs single tasks through run_task_once against a mock model server and fake child processes,
 * then checks build_task_input by itself. In the run tests the server's request count and the
 * recorded launches or calls show which side did the work: the model executor talks to the server,
 * OpenCode is launched as a program, and a task that fails a check reaches neither. The input
 * tests need no fixture, as they look at just the returned prompt, folders or error.
 */
#include "ai/run/run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>

#include "ai/api/api_test_util.h"
#include "config/paths.h"
#include "platform/fake/process_fake.h"
#include "support/mock_model_server.h"
#include "support/temp_dir.h"

using namespace vorrel;
using namespace vorrel::test;

namespace {

class RunTaskOnce : public ::testing::Test {
 protected:
  // The body runs after the members are built, so the server can already give its address. Retries
  // are set to zero so that repeats cannot blur the request counts.
  RunTaskOnce() {
    config.models.push_back(mock_config(server, ApiProtocol::Openai));
    config.agent_retries = 0;
  }
  // Passes no session id; the test that continues a session calls run_task_once itself.
  Result<RunOutcome> run(const AiTask& task, const ClipItem& item) {
    return run_task_once(processes, config, task, item, {}, std::nullopt, std::nullopt);
  }

  TempDataDir data;
  MockModelServer server;
  ScopedApiTimings timings;
  Config config;
  platform::fake::FakeProcesses processes;
};

TEST_F(RunTaskOnce, TheModelExecutorSendsOneRequest) {
  server.enqueue("/chat/completions", ScriptedResponse::openai_text("好"));
  auto r = run(task_of(TaskKind::Text, "Q {content}"), text_item("a"));
  ASSERT_TRUE(r) << r.error().full_text();
  EXPECT_EQ(r->text, "好");
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_TRUE(processes.launches().empty());
}

// One task object is changed from step to step, and each step must fail on a different check. The
// counts at the end cover all three.
TEST_F(RunTaskOnce, CommandLineTasksStopAtTheirChecks) {
  auto task = task_of(TaskKind::Text, "x");
  task.executor = Executor::Claude;
  config.claude_model = "missing";
  auto r = run(task, text_item("a"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full_text(), "设置里为 Claude Code 选用的大模型配置「missing」已不存在，请在「设置」中重选");

  task.executor = Executor::OpenCode;
  task.kind = TaskKind::File;
  // An entry without a path fails with its own message, although this test has not set an OpenCode
  // program either.
  r = run(task, files_item(""));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full_text(), "条目中没有文件路径");

  // Without this the missing model would be reported again, and the run would not get as far as
  // the refusal checked below.
  config.claude_model.clear();
  task.executor = Executor::Claude;
  r = run(task, files_item("/tmp/a.txt"));
  ASSERT_FALSE(r);  // a Claude Code task runs as a session, never once
  EXPECT_EQ(r.error().full_text(), "暂不支持以 Claude Code 一次性运行任务");
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_TRUE(processes.launches().empty());
}

// The configured OpenCode, as a fake program under the path the setting names.
struct OpenCodeCall {
  std::vector<std::string> argv;
  std::filesystem::path cwd;
  std::map<std::string, std::string> env;
  std::string input;
};

TEST_F(RunTaskOnce, OpenCodeTasksRunTheConfiguredProgramInTheEntrysFolder) {
  auto program = data.path() / "bin" / "opencode";
  std::filesystem::create_directories(program.parent_path());
  // The file just has to exist; the fake program registered under the same path is what runs.
  std::ofstream(program) << "";
  // The blanks must be trimmed off: the first argument is compared with the bare path below.
  config.opencode_path = "  " + program.string() + " ";
  config.opencode_model = "mock";
  std::vector<OpenCodeCall> calls;
  std::mutex mu;
  processes.add_program(program.string(), [&](platform::fake::FakeProcessIo& io) {
    OpenCodeCall call{io.argv(), io.cwd(), io.env(), {}};
    // Input can arrive in pieces, and an empty piece marks its end.
    for (std::string piece; !(piece = io.read_stdin()).empty();) call.input += piece;
    std::lock_guard lk(mu);
    calls.push_back(call);
    // Answers in the form that was asked for: a JSON line with a session id for "--format", else
    // plain text with blanks around it that the run must strip.
    if (std::ranges::find(call.argv, "--format") != call.argv.end()) {
      io.write_stdout(R"({"type":"text","sessionID":"ses_kept","part":{"text":"shared answer"}})"
                      "\n");
    } else {
      io.write_stdout("\n  the answer  \n");
    }
    return 0;
  });

  auto task = task_of(TaskKind::File, "Sum up {content}");
  task.executor = Executor::OpenCode;
  auto r = run(task, files_item("/tmp/a.txt"));
  ASSERT_TRUE(r) << r.error().full_text();
  EXPECT_EQ(r->text, "the answer");
  EXPECT_EQ(r->session_id, std::nullopt);
  EXPECT_EQ(r->exchange, std::make_pair(std::string("Sum up （文件：/tmp/a.txt）"), std::string("the answer")));

  // The same task now continues a session. Its command gains the JSON format and the session id,
  // and the answer is taken out of the JSON line.
  task.session_mode = SessionMode::Reuse;
  auto shared = run_task_once(processes, config, task, files_item("/tmp/a.txt"), {}, std::nullopt, "ses_kept");
  ASSERT_TRUE(shared) << shared.error().full_text();
  EXPECT_EQ(shared->text, "shared answer");
  EXPECT_EQ(shared->session_id, "ses_kept");

  std::lock_guard lk(mu);
  ASSERT_EQ(calls.size(), 2u);
  // The model argument is "vorrel/text-model", not the configured name "mock". The prompt is not
  // among the arguments, as it goes through standard input.
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{program.string(), "run", "--model", "vorrel/text-model"}));
  EXPECT_EQ(calls[1].argv, (std::vector<std::string>{program.string(), "run", "--model", "vorrel/text-model",
                                                     "--format", "json", "--session", "ses_kept"}));
  for (const auto& call : calls) {
    EXPECT_EQ(call.cwd, workspace_dir(7));
    EXPECT_EQ(call.input, "Sum up （文件：/tmp/a.txt）");
    EXPECT_EQ(call.env.at("OPENCODE_CONFIG"), (data.path() / "opencode-vorrel.json").string());
  }
  EXPECT_TRUE(std::filesystem::is_directory(workspace_dir(7)));
  EXPECT_EQ(server.request_count(), 0u);  // the model is OpenCode's to call
}

TEST(TaskInput, BuiltByKind) {
  // A row with an error expects failure, and its prompt and dirs are then not looked at.
  struct Case {
    const char* name;
    TaskKind kind;
    ClipItem item;
    const char* prompt;
    std::vector<std::filesystem::path> dirs;
    const char* error;
  };
  ClipItem image;
  image.kind = ItemKind::Image;
  image.image_path = "/d/img/a.png";
  ClipItem no_image = image;
  no_image.image_path.reset();
  // In "image files", "/y/readme" is dropped for lacking a picture extension, while " b.JPG " is
  // trimmed and matched despite its capitals. Its folder is the empty path, so dirs is "/x" and
  // "". Two files in one folder list that folder twice, the root gives no folder at all, and a
  // text entry leaves {path} as it stands.
  const Case cases[] = {
      {"text", TaskKind::Text, text_item("abc"), "P abc {path}", {}, nullptr},
      {"image entry", TaskKind::Image, image, "P （图片文件：/d/img/a.png） /d/img/a.png", {"/d/img"}, nullptr},
      {"image files",
       TaskKind::Image,
       files_item("/x/a.png\n/y/readme\n b.JPG "),
       "P （图片文件：/x/a.png、b.JPG） /x/a.png、b.JPG",
       {"/x", ""},
       nullptr},
      {"pdf",
       TaskKind::Pdf,
       files_item("/p/a.txt\n/p/q/R.PDF\n/z.pdf"),
       "P （PDF 文件：/p/q/R.PDF） /p/q/R.PDF",
       {"/p/q"},
       nullptr},
      {"files of one folder",
       TaskKind::File,
       files_item("/f/a.txt\n/f/b.txt\n"),
       "P （文件：/f/a.txt、/f/b.txt） /f/a.txt、/f/b.txt",
       {"/f", "/f"},
       nullptr},
      {"root only", TaskKind::File, files_item("/"), "P （文件：/） /", {}, nullptr},
      {"image entry without file", TaskKind::Image, no_image, nullptr, {}, "缺少图片文件"},
      {"image files without pictures", TaskKind::Image, files_item("/a.txt"), nullptr, {}, "条目中没有图像文件"},
      {"image on text", TaskKind::Image, text_item("/a.png"), nullptr, {}, "该条目不是图片"},
      {"no pdf", TaskKind::Pdf, files_item("/a.txt"), nullptr, {}, "条目中未找到 PDF 文件"},
      {"no files", TaskKind::File, files_item("\n\n"), nullptr, {}, "条目中没有文件路径"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto task = task_of(c.kind, "P {content} {path}");
    auto r = build_task_input(task, c.item);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().full_text(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().full_text();
    EXPECT_EQ(r->prompt, c.prompt);
    EXPECT_EQ(r->dirs, c.dirs);
  }
}

TEST(TaskInput, APromptPastItsBoundFailsBeforeItIsBuilt) {
  std::string prompt;
  // The template itself is 200 times 15 bytes, or 3000, well under the bound of 10000. Filling in
  // the 100-byte text 200 times gives 20000 bytes, and the 63-byte path goes in 400 times, so it
  // is the expansion that passes the bound.
  for (int i = 0; i < 200; ++i) prompt += "{content}{path}";
  auto text = build_task_input(task_of(TaskKind::Text, prompt), text_item(std::string(100, 'a')), 10000);
  ASSERT_FALSE(text);
  EXPECT_TRUE(text.error().message.starts_with("提示词展开后超过上限（10000 字节），任务未运行"))
      << text.error().message;
  auto files = build_task_input(task_of(TaskKind::File, prompt), files_item("/f/" + std::string(60, 'n')), 10000);
  ASSERT_FALSE(files);
  EXPECT_TRUE(files.error().message.starts_with("提示词展开后超过上限（10000 字节）")) << files.error().message;
  // The same bound lets a short prompt through.
  EXPECT_TRUE(build_task_input(task_of(TaskKind::Text, "{content}"), text_item("ok"), 10000));
}

}  // namespace
