#include "ai/api/oneshot.h"

#include <gtest/gtest.h>

#include "ai/api/api_test_util.h"
#include "ai/api/pdf.h"
#include "base/hash.h"
#include "base/text.h"
#include "config/paths.h"
#include "support/mock_model_server.h"
#include "support/pdf_fixture.h"
#include "support/temp_dir.h"

using namespace vorrel;
using namespace vorrel::test;

namespace {

const std::string PNG_BYTES = "\x89PNG\r\n\x1a\nfake-picture";

ClipItem text_item(std::string content) {
  ClipItem item;
  item.id = 7;
  item.kind = ItemKind::Text;
  item.content = std::move(content);
  return item;
}
ClipItem files_item(std::string content) {
  ClipItem item = text_item(std::move(content));
  item.kind = ItemKind::Files;
  return item;
}

AiTask task_of(TaskKind kind, std::string prompt) {
  AiTask t;
  t.name = "任务";
  t.kind = kind;
  t.prompt = std::move(prompt);
  t.no_thinking = false;
  return t;
}

class OneShotTest : public ::testing::Test {
 protected:
  OneShotTest() {
    config.models.push_back(mock_config(server, ApiProtocol::Openai));
    config.agent_retries = 0;
  }

  std::string write(const std::string& name, const std::string& bytes) {
    auto p = data.path() / name;
    write_all(p, bytes);
    return p.string();
  }

  // The user turn of the last request, as sent.
  nlohmann::json last_turn() {
    auto reqs = server.requests();
    if (reqs.empty()) return nullptr;
    auto body = reqs.back().json();
    return body["messages"].back()["content"];
  }
  std::string last_model() { return server.requests().back().json()["model"]; }

  Result<RunOutcome> run(const AiTask& task, const ClipItem& item, const ProgressSender& progress = {}) {
    return run_task_once(config, task, item, progress, std::nullopt, std::nullopt);
  }

  TempDataDir data;
  MockModelServer server;
  ScopedApiTimings timings;
  Config config;
};

TEST_F(OneShotTest, TextTaskFillsContentOnly) {
  auto r = run(task_of(TaskKind::Text, "翻译 {content}，路径 {path}，再来 {content}"), text_item("hello"));
  ASSERT_TRUE(r) << r.error().full_text();
  EXPECT_EQ(r->text, "mock reply");
  EXPECT_EQ(last_turn(), "翻译 hello，路径 {path}，再来 hello");
  EXPECT_EQ(last_model(), "text-model");
  ASSERT_TRUE(r->exchange);
  EXPECT_EQ(r->exchange->first, "翻译 hello，路径 {path}，再来 hello");

  r = run(task_of(TaskKind::Text, "no placeholder"), text_item("ignored"));
  ASSERT_TRUE(r);
  EXPECT_EQ(last_turn(), "no placeholder");
}

TEST_F(OneShotTest, ModelConfigurationChoice) {
  ModelConfig second = mock_config(server, ApiProtocol::Openai);
  second.name = "second";
  second.model = "second-model";
  config.models.push_back(second);

  config.agent_model = "second";
  ASSERT_TRUE(run(task_of(TaskKind::Text, "x"), text_item("")));
  EXPECT_EQ(last_model(), "second-model");

  config.agent_model = "deleted one";
  ASSERT_TRUE(run(task_of(TaskKind::Text, "x"), text_item("")));
  EXPECT_EQ(last_model(), "text-model");

  config.models.clear();
  auto r = run(task_of(TaskKind::Text, "x"), text_item(""));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full_text(), "未配置大模型，请先在「设置」中添加 API 配置");
  auto f = api_followup(config, "more", std::nullopt, true);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().full_text(), "未配置大模型，请先在「设置」中添加 API 配置");
}

TEST_F(OneShotTest, ImageTasks) {
  auto png = write("shot.png", PNG_BYTES);
  auto task = task_of(TaskKind::Image, "描述 {content}");

  ClipItem image;
  image.kind = ItemKind::Image;
  image.image_path = png;
  auto r = run(task, image);
  ASSERT_TRUE(r) << r.error().full_text();
  auto turn = last_turn();
  ASSERT_EQ(turn.size(), 2u);
  EXPECT_EQ(turn[0]["text"], "描述 {content}");  // sent unchanged
  EXPECT_EQ(turn[1]["image_url"]["url"], "data:image/png;base64," + base64_encode(std::string_view(PNG_BYTES)));
  EXPECT_EQ(last_model(), "vision-model");

  r = run(task, files_item(png + "\n" + png));
  ASSERT_TRUE(r) << r.error().full_text();
  EXPECT_EQ(last_turn().size(), 3u);

  const size_t sent = server.request_count();
  struct Case {
    ClipItem item;
    const char* error;
  };
  ClipItem no_path;
  no_path.kind = ItemKind::Image;
  const Case cases[] = {
      {no_path, "缺少图片文件"},
      {text_item(png), "该条目不是图片"},
      {files_item("/a/readme.md"), "条目中没有图像文件（支持 png / jpg / gif / bmp / webp）"},
  };
  for (const auto& c : cases) {
    auto e = run(task, c.item);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().full_text(), c.error);
  }
  EXPECT_EQ(server.request_count(), sent);
}

TEST_F(OneShotTest, PdfModes) {
  auto short_pdf = write("short.pdf", make_pdf({{std::string(47, 's')}}));
  auto long_pdf = write("long.pdf", make_pdf({{std::string(48, 'l')}}));
  auto scan = write("scan.PDF", make_pdf({{""}, {""}}));
  // What the extraction yields decides the auto mode: 49 and 50 characters.
  ASSERT_EQ(char_count(*pdf_text(short_pdf)), 49u);
  ASSERT_EQ(char_count(*pdf_text(long_pdf)), 50u);

  auto task = task_of(TaskKind::Pdf, "整理 {content}");
  task.prompt_image = "看图 {content}";

  task.pdf_mode = PdfMode::Auto;
  ASSERT_TRUE(run(task, files_item(short_pdf)));
  auto turn = last_turn();
  ASSERT_TRUE(turn.is_array());
  EXPECT_EQ(turn.size(), 2u);
  EXPECT_EQ(turn[0]["text"], "看图 （本 PDF 共渲染 1 页图片，内容见附图）");

  ASSERT_TRUE(run(task, files_item(long_pdf)));
  turn = last_turn();
  ASSERT_TRUE(turn.is_string());
  EXPECT_TRUE(turn.get<std::string>().starts_with("整理 " + std::string(48, 'l')));

  // Capitals count; a line with a blank after the extension does not.
  task.pdf_mode = PdfMode::Image;
  ASSERT_TRUE(run(task, files_item(long_pdf + " \n" + scan + "\n" + short_pdf)));
  turn = last_turn();
  EXPECT_EQ(turn.size(), 3u);
  EXPECT_EQ(turn[0]["text"], "看图 （本 PDF 共渲染 2 页图片，内容见附图）");
  task.prompt_image = "   ";
  ASSERT_TRUE(run(task, files_item(scan)));
  EXPECT_EQ(last_turn()[0]["text"], "整理 （本 PDF 共渲染 2 页图片，内容见附图）");

  const size_t sent = server.request_count();
  task.pdf_mode = PdfMode::Text;
  auto r = run(task, files_item(scan));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full_text(), "未能从该 PDF 提取到文本（可能是扫描件），请把「PDF 处理」改为「仅图像」或「自动」");
  r = run(task, files_item(data.path().string() + "/missing.pdf"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full_text(), "未能从该 PDF 提取到文本（可能是扫描件），请把「PDF 处理」改为「仅图像」或「自动」");
  r = run(task, files_item("/a/b.pdf.txt\n/c/d.png"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full_text(), "条目中未找到 PDF 文件");
  task.pdf_mode = PdfMode::Image;
  r = run(task, files_item(write("broken.pdf", "not a pdf")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full_text(), "PDF 打开失败: 文件不是 PDF 或已损坏");
  EXPECT_EQ(server.request_count(), sent);
}

TEST_F(OneShotTest, FileTasks) {
  auto a = write("a.txt", "alpha");
  auto b = write("b.md", "beta");
  auto bin = write("c.bin", "caf\xe9");
  auto big = write("big.txt", std::string(30001, 'x'));
  auto task = task_of(TaskKind::File, "读 {content}");
  auto [tx, rx] = make_channel<SessionEvent>();

  ASSERT_TRUE(run(task, files_item(" " + a + " \n\n")));
  EXPECT_EQ(last_turn(), "读 alpha");

  ASSERT_TRUE(run(task, files_item(a + "\n" + b)));
  EXPECT_EQ(last_turn(), "读 ===== 文件 1：a.txt =====\nalpha\n\n===== 文件 2：b.md =====\nbeta");

  const std::string bin_reason =
      "文件「c.bin」不是 UTF-8 文本，API 方式只能读取纯文本；图片用「图片」类型、PDF 用「PDF "
      "文件」类型，其他二进制文件请把执行方式改为 "
      "Claude Code";
  const std::string skipped = "（已跳过无法读取的文件：" + bin_reason + "）";
  ASSERT_TRUE(run(task, files_item(bin + "\n" + b), tx));
  EXPECT_EQ(last_turn(), "读 \n\n===== 文件 2：b.md =====\nbeta\n\n" + skipped);
  auto events = rx.drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<session_event::Status>(events[0]).text, skipped);

  ASSERT_TRUE(run(task, files_item(big), tx));
  EXPECT_EQ(last_turn(), "读 " + std::string(30000, 'x') + "\n\n（以上仅为该文件的前 30000 字符，内容过长已截断）");
  events = rx.drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<session_event::Status>(events[0]).text, "文件「big.txt」内容过长，仅取前 30000 字符");

  const size_t sent = server.request_count();
  auto missing = data.path().string() + "/gone.txt";
  auto r = run(task, files_item(bin + "\n" + missing), tx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().full_text().starts_with(bin_reason + "；无法访问文件「gone.txt」: ")) << r.error().full_text();
  r = run(task, files_item(" \n\t\n"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full_text(), "条目中没有文件路径");
  EXPECT_EQ(server.request_count(), sent);
  EXPECT_TRUE(rx.drain().empty());
}

TEST_F(OneShotTest, SharedHistoryAndFollowUp) {
  std::vector<ApiMessage> history{{"user", "q1"}, {"assistant", "a1"}};
  auto r = run_task_once(config, task_of(TaskKind::Text, "{content}"), text_item("q2"), {}, history, std::nullopt);
  ASSERT_TRUE(r) << r.error().full_text();
  ASSERT_TRUE(r->history);
  EXPECT_EQ(r->history->size(), 4u);
  EXPECT_EQ(server.requests().back().json()["messages"].size(), 3u);

  auto f = api_followup(config, "and {content}?", r->history, true);
  ASSERT_TRUE(f) << f.error().full_text();
  auto body = server.requests().back().json();
  EXPECT_EQ(body["messages"].size(), 5u);
  EXPECT_EQ(body["messages"].back()["content"], "and {content}?");
  EXPECT_EQ(body["enable_thinking"], false);
  EXPECT_EQ(f->history->size(), 6u);
}

TEST(TaskInput, BuiltByKind) {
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

TEST(CliModelConfig, Checks) {
  Config config;
  auto r = check_cli_model_config(config, CliKind::Claude);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);  // the program's own configuration, even without any models

  ModelConfig anth;
  anth.name = "A";
  anth.protocol = ApiProtocol::Anthropic;
  anth.api_key = "k";
  ModelConfig oai = anth;
  oai.name = "O";
  oai.protocol = ApiProtocol::Openai;
  ModelConfig keyless = anth;
  keyless.name = "K";
  keyless.api_key.clear();
  config.models = {anth, oai, keyless};

  struct Case {
    CliKind kind;
    const char* name;
    const char* error;
  };
  const Case cases[] = {
      {CliKind::Claude, "A", nullptr},
      {CliKind::OpenCode, "O", nullptr},
      {CliKind::Claude, "gone", "设置里为 Claude Code 选用的大模型配置「gone」已不存在，请在「设置」中重选"},
      {CliKind::OpenCode, "gone", "设置里为 OpenCode 选用的大模型配置「gone」已不存在，请在「设置」中重选"},
      {CliKind::OpenCode, "K", "大模型配置「K」未填 API Key（请在「设置」中填写）"},
      {CliKind::Claude, "O",
       "Claude Code 只能使用 Anthropic 协议的配置（「O」是 OpenAI 兼容协议，请在「设置」中切换协议或改选其他配置）"},
  };
  for (const auto& c : cases) {
    (c.kind == CliKind::Claude ? config.claude_model : config.opencode_model) = c.name;
    auto res = check_cli_model_config(config, c.kind);
    if (c.error) {
      ASSERT_FALSE(res) << c.name;
      EXPECT_EQ(res.error().full_text(), c.error);
    } else {
      ASSERT_TRUE(res) << res.error().full_text();
      ASSERT_TRUE(*res);
      EXPECT_EQ((*res)->name, c.name);
    }
  }
}

TEST_F(OneShotTest, CommandLineTasksStopAtTheirChecks) {
  auto task = task_of(TaskKind::Text, "x");
  task.executor = Executor::Claude;
  config.claude_model = "missing";
  auto r = run(task, text_item("a"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full_text(), "设置里为 Claude Code 选用的大模型配置「missing」已不存在，请在「设置」中重选");

  task.executor = Executor::OpenCode;
  task.kind = TaskKind::File;
  r = run(task, files_item(""));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full_text(), "条目中没有文件路径");

  r = run(task, files_item("/tmp/a.txt"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full_text(), "暂不支持以 OpenCode 一次性运行任务");
  EXPECT_TRUE(std::filesystem::is_directory(workspace_dir(7)));
  EXPECT_EQ(server.request_count(), 0u);
}

}  // namespace
