/*
 * Runs task_run_thread against a mock model server and cli_progress_relay against a hand-filled
 * channel, and checks the messages, toasts, repaint requests and run count they leave. The fixture
 * owns the server, the database, the fakes and the message channel; job() ties them into one run,
 * and collect() or a drain reads back what the run sent. The API timings live outside the fixture,
 * so it swaps them for quick ones and puts the old ones back at the end.
 */
#include "app/runs/task_run.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "ai/api/client.h"
#include "platform/fake/notify_fake.h"
#include "platform/fake/process_fake.h"
#include "support/mock_model_server.h"
#include "support/temp_dir.h"

using namespace vorrel;
using namespace vorrel::test;
using namespace std::chrono_literals;

namespace {

struct CountingGui : GuiContext {
  // Atomic because several runs on different threads may share one object.
  std::atomic<int> repaints{0};
  void request_repaint() override { ++repaints; }
};

// The repeated piece may be a multi-byte character: 80 times "答" is 80 characters but 240 bytes in
// UTF-8, so a cut counted in bytes would show up in the comparisons.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

class TaskRunTest : public ::testing::Test {
 protected:
  TaskRunTest() {
    auto db = open_db(data.path() / "history.db");
    if (!db) throw std::runtime_error(db.error().full_text());
    shared = std::make_shared<SharedState>(Config{}, std::move(*db));
    ModelConfig m;
    m.name = "mock";
    m.protocol = ApiProtocol::Openai;
    m.base_url = server.base_url();
    m.api_key = "sk-run";
    m.model = "text-model";
    config.models = {m};
    config.agent_retries = 0;
    // Has to be read before set_api_timings below, or the destructor would restore the test's own
    // values.
    saved_timings = api_timings();
    ApiTimings t;
    t.request_timeout = 5s;
    // A wait made through this hook returns at once, so it costs the test no real time.
    t.sleep = [](std::chrono::milliseconds) {};
    set_api_timings(t);
  }
  // Without this, later tests in the same process would run with the five-second limit and the
  // empty sleep.
  ~TaskRunTest() override { set_api_timings(saved_timings); }

  TaskRunJob job(const std::string& task_name, const std::string& prompt, const std::string& content) {
    TaskRunJob j;
    j.ui = ui_tx;
    j.gui = gui;
    j.shared = shared;
    j.item_id = 42;
    j.task.name = task_name;
    j.task.prompt = prompt;
    // Uses config as it is at this moment, so a test that changes the models must do so before it
    // calls job().
    j.model = choose_run_model(config, j.task);
    j.task_name = task_name;
    j.item.id = 42;
    j.item.content = content;
    // Copied last, so that it carries the id and content just set.
    j.message_item = j.item;
    return j;
  }

  // Messages until a RunFinished has arrived and `extra` more have (the relay thread
  // may send after the run ended); the bound only ends a test that would hang.
  std::vector<UiMessage> collect(size_t extra = 0) {
    std::vector<UiMessage> out;
    bool finished = false;
    size_t after = 0;
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!(finished && after >= extra)) {
      // Recomputed each round, so the 60 seconds bound the whole collection and not the wait for
      // each message.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      auto m = ui_rx.recv_for(left);
      if (!m) break;
      if (std::holds_alternative<ui_message::RunFinished>(*m)) {
        finished = true;
      } else if (finished || extra) {
        // With extra set, messages before RunFinished count too: for extra 1, a Toast followed by
        // RunFinished already ends the loop. With extra 0 the loop ends at RunFinished itself.
        ++after;
      }
      out.push_back(std::move(*m));
    }
    return out;
  }

  static std::vector<ui_message::RunFinished> finished_of(const std::vector<UiMessage>& msgs) {
    std::vector<ui_message::RunFinished> out;
    for (const auto& m : msgs) {
      if (const auto* f = std::get_if<ui_message::RunFinished>(&m)) out.push_back(*f);
    }
    return out;
  }

  // Members are destroyed in reverse order, so the fixture lets go of shared, and the database in
  // it, before the temporary directory goes.
  TempDataDir data;
  MockModelServer server;
  ApiTimings saved_timings;
  Config config;
  std::shared_ptr<SharedState> shared;
  std::shared_ptr<CountingGui> gui = std::make_shared<CountingGui>();
  platform::fake::FakeNotify notify;
  platform::fake::FakeProcesses processes;
  // The two references below point into this pair, so it must be declared before them. The sender
  // kept here also holds the channel open after a run has ended.
  std::pair<UiSender, Receiver<UiMessage>> ui = make_channel<UiMessage>();
  UiSender& ui_tx = ui.first;
  Receiver<UiMessage>& ui_rx = ui.second;
};

TEST_F(TaskRunTest, SuccessToastsLowersTheCountAndFinishesOnce) {
  server.enqueue("/chat/completions", ScriptedResponse::openai_text(repeat("答", 100)));
  // The test counts the run itself; task_run_thread takes it off again, from 1 to 0.
  shared->running_runs = 1;
  task_run_thread(job("总结", "总结 {content}", "正文"), notify, processes);

  EXPECT_EQ(shared->running_runs.load(), 0);
  auto msgs = collect();
  auto done = finished_of(msgs);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].task_name, "总结");
  EXPECT_EQ(done[0].item_id, 42);
  EXPECT_EQ(done[0].item.content, "正文");
  ASSERT_TRUE(done[0].result);
  const auto& out = *done[0].result;
  EXPECT_EQ(out.text, repeat("答", 100));
  ASSERT_TRUE(out.exchange);
  // The first half of the exchange is the prompt with {content} filled in, the same text the
  // server received.
  EXPECT_EQ(out.exchange->first, "总结 正文");

  auto toasts = notify.shown();
  ASSERT_EQ(toasts.size(), 1u);
  EXPECT_EQ(toasts[0].first, "AI 任务「总结」完成");
  EXPECT_EQ(toasts[0].second, repeat("答", 80));  // characters, nothing appended
  EXPECT_GE(gui->repaints.load(), 1);
  EXPECT_EQ(server.requests().at(0).json()["messages"][0]["content"], "总结 正文");
}

TEST_F(TaskRunTest, FailuresFinishWithTheWholeErrorText) {
  struct Case {
    const char* name;
    bool no_models;
    std::string expected;
    std::string toast_body;  // escaped: toast bodies are markup
  };
  const Case cases[] = {
      {"provider refuses", false, R"(API 错误 400 Bad Request: {"error":"bad"})",
       "API 错误 400 Bad Request: {&quot;error&quot;:&quot;bad&quot;}"},
      {"no configuration", true, "未配置大模型，请先在「设置」中添加 API 配置",
       "未配置大模型，请先在「设置」中添加 API 配置"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Shown toasts pile up over the cases; without this the second case would find two.
    notify.toasts.clear();
    // Nothing puts the models back, so the case without a configuration has to stay last.
    if (c.no_models) config.models.clear();
    server.set_default("/chat/completions", ScriptedResponse::json(400, {{"error", "bad"}}));
    shared->running_runs = 0;  // the frame already recomputed it
    task_run_thread(job("<b>任务&</b>", "{content}", "x"), notify, processes);
    EXPECT_EQ(shared->running_runs.load(), 0);
    auto done = finished_of(collect());
    ASSERT_EQ(done.size(), 1u);
    ASSERT_FALSE(done[0].result);
    EXPECT_EQ(done[0].result.error().full_text(), c.expected);
    auto toasts = notify.shown();
    ASSERT_EQ(toasts.size(), 1u);
    // The title keeps its angle brackets and ampersand as they are, while the quotes in the body
    // are escaped.
    EXPECT_EQ(toasts[0].first, "AI 任务「<b>任务&</b>」失败");
    EXPECT_EQ(toasts[0].second, c.toast_body);
  }
}

// The hidden frame stores the result: a hidden window is woken for it.
TEST_F(TaskRunTest, HiddenWindowIsWokenForTheResult) {
  shared->visible = false;
  shared->running_runs = 3;
  // No reply is scripted for the server: the checks below concern how the end of the run is
  // delivered, not whether it succeeded.
  task_run_thread(job("T", "{content}", "x"), notify, processes);
  EXPECT_EQ(shared->running_runs.load(), 2);
  EXPECT_EQ(gui->repaints.load(), 1);
  EXPECT_EQ(notify.shown().size(), 1u);
  EXPECT_EQ(finished_of(ui_rx.drain()).size(), 1u);
}

TEST_F(TaskRunTest, InputStatusLinesBecomeToasts) {
  // One character over the 30000 named in the toast, so just long enough to be cut.
  write_all(data.path() / "big.txt", std::string(30001, 'x'));
  // For a file task the item's content is the path, and the run reads the text from there.
  auto j = job("文件", "{content}", (data.path() / "big.txt").string());
  j.task.kind = TaskKind::File;
  task_run_thread(std::move(j), notify, processes);
  auto msgs = collect(1);
  bool toast = false;
  for (const auto& m : msgs) {
    if (const auto* t = std::get_if<ui_message::Toast>(&m)) {
      EXPECT_EQ(t->text, "文件「big.txt」内容过长，仅取前 30000 字符");
      toast = true;
    }
  }
  EXPECT_TRUE(toast);
  EXPECT_EQ(finished_of(msgs).size(), 1u);
}

TEST_F(TaskRunTest, ConcurrentRunsNeverTakeTheCountBelowZero) {
  // Four runs end but one was counted: one takes 1 to 0 and the other three must leave 0 alone. If
  // the check and the subtraction were separate steps, two runs could both see 1 and end at -1.
  shared->running_runs = 1;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back(
        [this, i] { task_run_thread(job("T" + std::to_string(i), "{content}", "x"), notify, processes); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(shared->running_runs.load(), 0);
  EXPECT_EQ(finished_of(ui_rx.drain()).size(), 4u);
  EXPECT_EQ(notify.shown().size(), 4u);
}

TEST(ProgressRelay, EventsBecomeToastsAndTouchedFiles) {
  TempDataDir data;
  auto db = open_db(data.path() / "history.db");
  ASSERT_TRUE(db);
  auto shared = std::make_shared<SharedState>(Config{}, std::move(*db));
  auto gui = std::make_shared<CountingGui>();
  auto [tx, rx] = make_channel<SessionEvent>();
  auto [ui_tx, ui_rx] = make_channel<UiMessage>();

  tx.send(session_event::Text{repeat("字", 100)});
  tx.send(session_event::ToolUse{"1", "Edit", "/w/a.txt"});
  tx.send(session_event::ToolUse{"2", "Read", "/w/b.txt"});
  // Without a path there is no touched file to report, and the toast ends after the tool's name.
  tx.send(session_event::ToolUse{"3", "Edit", std::nullopt});
  // The tool's name is compared with its case: "edit" gets a toast like any tool, but its path is
  // not reported as touched.
  tx.send(session_event::ToolUse{"4", "edit", "/w/c.txt"});
  tx.send(session_event::Thinking{"hmm"});
  tx.send(session_event::ToolResult{"1", "ok", false});
  tx.send(session_event::SessionId{"s"});
  tx.send(session_event::Status{"状态行"});
  { auto gone = std::move(tx); }
  cli_progress_relay(std::move(rx), ui_tx, gui, shared, 9);

  std::vector<std::string> seen;
  for (const auto& m : ui_rx.drain()) {
    if (const auto* t = std::get_if<ui_message::Toast>(&m)) {
      seen.push_back("toast " + t->text);
    } else if (const auto* f = std::get_if<ui_message::TouchedFile>(&m)) {
      seen.push_back("touched " + std::to_string(f->item_id) + " " + f->path);
    } else {
      seen.push_back("other");
    }
  }
  // Nine events give seven messages. Thinking, ToolResult and SessionId give none, and the first
  // Edit gives two, the touched file before its toast.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "toast Claude: " + repeat("字", 60),
                      "touched 9 /w/a.txt",
                      "toast 正在执行: Edit — /w/a.txt",
                      "toast 正在执行: Read — /w/b.txt",
                      "toast 正在执行: Edit",
                      "toast 正在执行: edit — /w/c.txt",
                      "toast 状态行",
                  }));
  // Six and not seven: repaints follow the events that sent something, and the first Edit asks
  // once for its two messages.
  EXPECT_EQ(gui->repaints.load(), 6);

  // Hidden window: the messages still go, no repaint is asked for.
  shared->visible = false;
  auto [tx2, rx2] = make_channel<SessionEvent>();
  tx2.send(session_event::Status{"x"});
  { auto gone = std::move(tx2); }
  cli_progress_relay(std::move(rx2), ui_tx, gui, shared, 9);
  EXPECT_EQ(ui_rx.drain().size(), 1u);
  EXPECT_EQ(gui->repaints.load(), 6);
}

}  // namespace
