/*
 * Sends single tasks to a mock model server and checks both the outcome and the request body that
 * went out. The fixture holds a configuration pointing at that server; tests write input files
 * into its data folder, call run(), then read the newest request back through last_turn() and
 * last_model(). For many refused inputs the request count is compared as well, which proves that
 * the refusal came before any traffic. Within a test the config and the task are changed step by
 * step, so later checks depend on the earlier ones.
 */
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

// The PNG signature followed by plain text. No picture can be decoded from it, which is enough
// here because the image test only compares the base64 of these bytes with what was sent.
const std::string PNG_BYTES = "\x89PNG\r\n\x1a\nfake-picture";

class OneShotTest : public ::testing::Test {
 protected:
  OneShotTest() {
    // The server is declared before config, so it already exists when its details are copied into
    // the first model entry.
    config.models.push_back(mock_config(server, ApiProtocol::Openai));
    // The tests compare request counts exactly, so repeated attempts must not add to them.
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
    // With nothing sent yet this yields a JSON null, so a comparison fails instead of reading the
    // back of an empty list.
    if (reqs.empty()) return nullptr;
    auto body = reqs.back().json();
    return body["messages"].back()["content"];
  }
  // Needs at least one request on the server: unlike last_turn() it has no guard for an empty
  // list.
  std::string last_model() { return server.requests().back().json()["model"]; }

  // Passes no history, so each call stands alone; the history test calls run_api_task directly for
  // that reason.
  Result<RunOutcome> run(const AiTask& task, const EntryInput& item, const ProgressSender& progress = {}) {
    return run_api_task(config, task, item, progress, std::nullopt);
  }

  // Members are destroyed in reverse order, so the server goes away before the folder that held
  // the input files.
  TempDataDir data;
  MockModelServer server;
  ScopedApiTimings timings;
  Config config;
};

// A prompt that repeats its placeholder thousands of times would turn one copy into
// a request of megabytes: it fails before anything is built or sent.
TEST_F(OneShotTest, APromptThatWouldExplodeFailsAtOnce) {
  std::string prompt;
  // The placeholder is 9 bytes long, so the prompt itself is 63000 bytes. Filled in, 7000 copies
  // of 2000 bytes would come to 14 million.
  for (int i = 0; i < 7000; ++i) prompt += "{content}";
  auto r = run(task_of(TaskKind::Text, prompt), text_input(std::string(2000, 'x')));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full_text(),
            "提示词展开后超过上限（4 MB），任务未运行：提示词 63000 字节，含 7000 处 {content}，每处代入 2000 字节");
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_TRUE(timings.waits().empty());

  // Right at the bound it is sent.
  const std::string fill((PROMPT_MAX_BYTES - 2) / 2, 'y');
  // Two fills and the plus sign: for an even PROMPT_MAX_BYTES that is PROMPT_MAX_BYTES - 1 bytes,
  // the largest size this pattern can reach without passing the bound.
  r = run(task_of(TaskKind::Text, "{content}+{content}"), text_input(fill));
  ASSERT_TRUE(r) << r.error().full_text();
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(OneShotTest, TextTaskFillsContentOnly) {
  auto r = run(task_of(TaskKind::Text, "翻译 {content}，路径 {path}，再来 {content}"), text_input("hello"));
  ASSERT_TRUE(r) << r.error().full_text();
  EXPECT_EQ(r->text, "mock reply");
  // Both {content} marks are filled, while {path} stays as literal text because a text task does
  // not know it.
  EXPECT_EQ(last_turn(), "翻译 hello，路径 {path}，再来 hello");
  EXPECT_EQ(last_model(), "text-model");
  ASSERT_TRUE(r->exchange);
  EXPECT_EQ(r->exchange->first, "翻译 hello，路径 {path}，再来 hello");

  r = run(task_of(TaskKind::Text, "no placeholder"), text_input("ignored"));
  ASSERT_TRUE(r);
  // Without a placeholder the entry is not appended anywhere; the prompt goes out alone.
  EXPECT_EQ(last_turn(), "no placeholder");
}

TEST_F(OneShotTest, ModelConfigurationChoice) {
  ModelConfig second = mock_config(server, ApiProtocol::Openai);
  second.name = "second";
  second.model = "second-model";
  config.models.push_back(second);

  // The choice goes by the entry's name, not by its model string, and the two differ here on
  // purpose.
  config.agent_model = "second";
  ASSERT_TRUE(run(task_of(TaskKind::Text, "x"), text_input("")));
  EXPECT_EQ(last_model(), "second-model");

  // A name that matches no entry is no error: the run falls back to the first entry of the list,
  // whose model is "text-model".
  config.agent_model = "deleted one";
  ASSERT_TRUE(run(task_of(TaskKind::Text, "x"), text_input("")));
  EXPECT_EQ(last_model(), "text-model");

  // Only an empty list leaves nothing to fall back to, and the follow-up call then reports the
  // same text as the first run.
  config.models.clear();
  auto r = run(task_of(TaskKind::Text, "x"), text_input(""));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full_text(), "未配置大模型，请先在「设置」中添加 API 配置");
  auto f = api_followup(config, "more", std::nullopt, true);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().full_text(), "未配置大模型，请先在「设置」中添加 API 配置");
}

TEST_F(OneShotTest, ImageTasks) {
  auto png = write("shot.png", PNG_BYTES);
  auto task = task_of(TaskKind::Image, "描述 {content}");

  EntryInput image;
  image.kind = EntryInput::Kind::Image;
  image.image_path = png;
  auto r = run(task, image);
  ASSERT_TRUE(r) << r.error().full_text();
  auto turn = last_turn();
  // The turn is an array here: the prompt text first, then one part for the picture.
  ASSERT_EQ(turn.size(), 2u);
  EXPECT_EQ(turn[0]["text"], "描述 {content}");  // sent unchanged
  EXPECT_EQ(turn[1]["image_url"]["url"], "data:image/png;base64," + base64_encode(std::string_view(PNG_BYTES)));
  EXPECT_EQ(last_model(), "vision-model");

  // The same path twice gives two picture parts after the text, so duplicates are not merged.
  r = run(task, files_input(png + "\n" + png));
  ASSERT_TRUE(r) << r.error().full_text();
  EXPECT_EQ(last_turn().size(), 3u);

  // Remembered so that the loop's end can show that none of the refused cases reached the server.
  const size_t sent = server.request_count();
  struct Case {
    EntryInput item;
    const char* error;
  };
  EntryInput no_path;
  no_path.kind = EntryInput::Kind::Image;
  const Case cases[] = {
      {no_path, "缺少图片文件"},
      {text_input(png), "该条目不是图片"},
      {files_input("/a/readme.md"), "条目中没有图像文件（支持 png / jpg / gif / bmp / webp）"},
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
  // The extracted text is two characters longer than what was put on the page, so 47 and 48
  // letters land on either side of the auto mode's limit of 50.
  ASSERT_EQ(char_count(*pdf_text(long_pdf)), 50u);

  auto task = task_of(TaskKind::Pdf, "整理 {content}");
  task.prompt_image = "看图 {content}";

  task.pdf_mode = PdfMode::Auto;
  // 49 characters are too few to count as a text PDF, so the page is rendered and the image prompt
  // is used, with a note about the page count in place of {content}.
  ASSERT_TRUE(run(task, files_input(short_pdf)));
  auto turn = last_turn();
  ASSERT_TRUE(turn.is_array());
  EXPECT_EQ(turn.size(), 2u);
  EXPECT_EQ(turn[0]["text"], "看图 （本 PDF 共渲染 1 页图片，内容见附图）");

  ASSERT_TRUE(run(task, files_input(long_pdf)));
  turn = last_turn();
  ASSERT_TRUE(turn.is_string());
  EXPECT_TRUE(turn.get<std::string>().starts_with("整理 " + std::string(48, 'l')));

  // Capitals count; a line with a blank after the extension does not.
  task.pdf_mode = PdfMode::Image;
  // The first line is passed over and scan.PDF is the first match. Only that file is used: one
  // text part plus its two pages make 3, and short.pdf adds nothing.
  ASSERT_TRUE(run(task, files_input(long_pdf + " \n" + scan + "\n" + short_pdf)));
  turn = last_turn();
  EXPECT_EQ(turn.size(), 3u);
  EXPECT_EQ(turn[0]["text"], "看图 （本 PDF 共渲染 2 页图片，内容见附图）");
  // An image prompt made of blanks counts as unset, so the main prompt takes its place.
  task.prompt_image = "   ";
  ASSERT_TRUE(run(task, files_input(scan)));
  EXPECT_EQ(last_turn()[0]["text"], "整理 （本 PDF 共渲染 2 页图片，内容见附图）");

  const size_t sent = server.request_count();
  task.pdf_mode = PdfMode::Text;
  auto r = run(task, files_input(scan));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full_text(), "未能从该 PDF 提取到文本（可能是扫描件），请把「PDF 处理」改为「仅图像」或「自动」");
  // In text mode a file that does not exist gives the same message as a scan.
  r = run(task, files_input(data.path().string() + "/missing.pdf"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full_text(), "未能从该 PDF 提取到文本（可能是扫描件），请把「PDF 处理」改为「仅图像」或「自动」");
  // Only the end of the name counts, so "b.pdf.txt" is not taken for a PDF.
  r = run(task, files_input("/a/b.pdf.txt\n/c/d.png"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full_text(), "条目中未找到 PDF 文件");
  task.pdf_mode = PdfMode::Image;
  r = run(task, files_input(write("broken.pdf", "not a pdf")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full_text(), "PDF 打开失败: 文件不是 PDF 或已损坏");
  EXPECT_EQ(server.request_count(), sent);
}

TEST_F(OneShotTest, FileTasks) {
  auto a = write("a.txt", "alpha");
  auto b = write("b.md", "beta");
  // A lone 0xE9 at the end of the file is an unfinished UTF-8 sequence, which makes the whole file
  // unreadable as text.
  auto bin = write("c.bin", "caf\xe9");
  auto big = write("big.txt", std::string(30001, 'x'));
  auto task = task_of(TaskKind::File, "读 {content}");
  auto [tx, rx] = make_channel<SessionEvent>();

  // Blanks around a path and empty lines are dropped, and a single file is inserted without a
  // heading.
  ASSERT_TRUE(run(task, files_input(" " + a + " \n\n")));
  EXPECT_EQ(last_turn(), "读 alpha");

  ASSERT_TRUE(run(task, files_input(a + "\n" + b)));
  EXPECT_EQ(last_turn(), "读 ===== 文件 1：a.txt =====\nalpha\n\n===== 文件 2：b.md =====\nbeta");

  const std::string bin_reason =
      "文件「c.bin」不是 UTF-8 文本，API 方式只能读取纯文本；图片用「图片」类型、PDF 用「PDF "
      "文件」类型，其他二进制文件请把执行方式改为 "
      "Claude Code";
  const std::string skipped = "（已跳过无法读取的文件：" + bin_reason + "）";
  // One readable file is enough for the run to go on. The heading keeps number 2, the file's place
  // in the entry, and the skip note goes both into the prompt and out as a status event.
  ASSERT_TRUE(run(task, files_input(bin + "\n" + b), tx));
  EXPECT_EQ(last_turn(), "读 \n\n===== 文件 2：b.md =====\nbeta\n\n" + skipped);
  auto events = rx.drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<session_event::Status>(events[0]).text, skipped);

  // One character over the limit of 30000, so exactly one is cut and the notice appears.
  ASSERT_TRUE(run(task, files_input(big), tx));
  EXPECT_EQ(last_turn(), "读 " + std::string(30000, 'x') + "\n\n（以上仅为该文件的前 30000 字符，内容过长已截断）");
  events = rx.drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<session_event::Status>(events[0]).text, "文件「big.txt」内容过长，仅取前 30000 字符");

  const size_t sent = server.request_count();
  auto missing = data.path().string() + "/gone.txt";
  // With no readable file left the run fails, and the reasons are joined in the order of the
  // paths. They appear only in the error: the channel stays empty.
  auto r = run(task, files_input(bin + "\n" + missing), tx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().full_text().starts_with(bin_reason + "；无法访问文件「gone.txt」: ")) << r.error().full_text();
  r = run(task, files_input(" \n\t\n"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full_text(), "条目中没有文件路径");
  EXPECT_EQ(server.request_count(), sent);
  EXPECT_TRUE(rx.drain().empty());
}

TEST_F(OneShotTest, SharedHistoryAndFollowUp) {
  std::vector<ApiMessage> history{{"user", "q1"}, {"assistant", "a1"}};
  auto r = run_api_task(config, task_of(TaskKind::Text, "{content}"), text_input("q2"), {}, history);
  ASSERT_TRUE(r) << r.error().full_text();
  ASSERT_TRUE(r->history);
  // Two old messages, the new question and the reply make 4; the request itself carried 3, since
  // the reply was not there yet.
  EXPECT_EQ(r->history->size(), 4u);
  EXPECT_EQ(server.requests().back().json()["messages"].size(), 3u);

  // A follow-up is sent as typed, so {content} is not a placeholder here. It adds one message to
  // the 4 of the history, and the reply makes 6.
  auto f = api_followup(config, "and {content}?", r->history, true);
  ASSERT_TRUE(f) << f.error().full_text();
  auto body = server.requests().back().json();
  EXPECT_EQ(body["messages"].size(), 5u);
  EXPECT_EQ(body["messages"].back()["content"], "and {content}?");
  EXPECT_EQ(body["enable_thinking"], false);
  EXPECT_EQ(f->history->size(), 6u);
}

}  // namespace
