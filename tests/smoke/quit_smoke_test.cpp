// "退出" from the tray ends the real program in order: it exits 0, its threads and
// children are gone with it, and it leaves no temporary folder and no held lock; also
// while the embedded agent waits for the model or runs a shell command, and while a
// Claude Code session waits for its model (the loopback mock server).
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ai/cli/peer_env.h"
#include "platform/support/sni_host.h"
#include "platform/support/x11_clients.h"
#include "smoke/settings_file.h"
#include "smoke/smoke_fixture.h"
#include "support/mock_model_server.h"

using namespace vorrel;
using namespace vorrel::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

struct QuitSmoke : SmokeFixture<false> {
  TempDir tmp;
  void SetUp() override {
    SmokeFixture<false>::SetUp();
    setenv("TMPDIR", tmp.path().c_str(), 1);
  }
  void TearDown() override {
    unsetenv("TMPDIR");
    SmokeFixture<false>::TearDown();
  }
  // What the program made in the runtime and temporary folders, less its lock file.
  std::vector<std::string> made() {
    std::vector<std::string> out;
    for (const fs::path& dir : {runtime.path(), tmp.path()})
      for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename() != "vorrel.lock") out.push_back(e.path().filename().string());
    return out;
  }
};

// The ids of the tasks (threads) of a live process.
size_t thread_count(int pid) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

bool lock_is_free(const fs::path& lock) {
  const int fd = open(lock.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return true;
  const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
  close(fd);
  return free;
}

// Clicks the tray menu's "退出"; false when the menu has none.
bool click_quit(SniHost& host) {
  for (const auto& e : host.menu_layout()) {
    if (e.label == "退出") {
      host.click(e.id);
      return true;
    }
  }
  return false;
}

// The processes (not zombies) whose working folder lies inside `dir`: the program's
// children work in the entries' folders of its data folder.
std::vector<int> working_in(const fs::path& dir) {
  std::vector<int> out;
  const std::string root = fs::canonical(dir).string() + "/";
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code e;
    const std::string cwd = fs::read_symlink(it->path() / "cwd", e).string() + "/";
    if (e || !cwd.starts_with(root)) continue;
    std::ifstream stat(it->path() / "stat");
    std::string line;
    std::getline(stat, line);
    const size_t close_paren = line.rfind(") ");
    if (close_paren != std::string::npos && line[close_paren + 2] == 'Z') continue;
    out.push_back(std::stoi(name));
  }
  return out;
}

constexpr int BUTTON_W = 40, TITLE_BAR_H = 44, POPUP_W = 360;

// What the quit interrupts: the agent waiting for the model, the agent running a shell
// command, a Claude Code session waiting for the model.
enum class Work { AgentRequest, AgentCommand, ClaudeRequest };

std::string work_name(const ::testing::TestParamInfo<Work>& info) {
  switch (info.param) {
    case Work::AgentRequest:
      return "AgentRequest";
    case Work::AgentCommand:
      return "AgentCommand";
    case Work::ClaudeRequest:
      return "ClaudeRequest";
  }
  return "";
}

// A reply that never comes within the test.
ScriptedResponse held(ScriptedResponse r) {
  r.delay = 120s;
  return r;
}

struct QuitDuringWork : QuitSmoke, ::testing::WithParamInterface<Work> {
  MockModelServer server;
  std::unique_ptr<PeerEnv> peer;
  // Whether the screen rectangle shows something drawn.
  bool drawn(int x, int y, int width, int height) {
    return wait_until([&] { return desk.capture(x, y, width, height).count_differing(0, 0, width, height, 30) > 20; },
                      LONG_WAIT);
  }
  // The model server's answers: what the work waits on never comes.
  void script(Work work) {
    if (work == Work::AgentCommand) {
      server.enqueue(
          "/v1/messages",
          anthropic_reply({anthropic_tool_use_block("toolu_1", "Bash", {{"command", "exec sleep 120"}})}, "tool_use"));
    }
    if (work != Work::ClaudeRequest) {
      server.set_default("/v1/messages", held(anthropic_reply({anthropic_text_block("太迟了")}, "end_turn")));
      return;
    }
    // Claude Code's own side requests (a title) are answered; its turn, which offers
    // tools, is not.
    ScriptedResponse r;
    r.responder = [](const RecordedRequest& req) {
      auto body = req.json();
      if (!body.is_object() || !body.contains("tools") || body["tools"].empty())
        return ScriptedResponse::anthropic_stream("side reply");
      return held(anthropic_stream_blocks({{{"type", "text"}, {"text", "太迟了"}}}, "end_turn"));
    };
    server.set_fallback(r);
  }
  bool turn_request_arrived() {
    for (const auto& r : server.requests()) {
      auto body = r.json();
      if (body.is_object() && body.contains("tools") && !body["tools"].empty()) return true;
    }
    return false;
  }
};

}  // namespace

TEST_F(QuitSmoke, TheTraysQuitEndsTheProgramAndLeavesNothingBehind) {
  write_settings(data.path(), [](Config& c) { c.web_install = false; });
  SniHost host;
  // The bus's own folders are not the program's.
  const std::vector<std::string> before = made();
  auto program = start_program(VORREL_BINARY);
  ASSERT_TRUE(window_when([](const WindowInfo&) { return true; })) << program->poll_output();
  ASSERT_TRUE(host.wait_item()) << host.watcher_output();
  // Its threads all started: the tray's among them.
  EXPECT_GT(thread_count(program->pid()), 4u);
  ASSERT_TRUE(wait_until(
      [&] {
        auto m = made();
        return std::any_of(m.begin(), m.end(), [](const std::string& n) { return n.starts_with("vorrel-tray-"); });
      },
      LONG_WAIT))
      << "the tray made no icon folder";

  ASSERT_TRUE(click_quit(host)) << "no 退出 in the tray menu";

  auto code = program->wait(LONG_WAIT);
  ASSERT_TRUE(code) << "still running after 退出";
  EXPECT_EQ(*code, 0) << program->output();
  EXPECT_EQ(made(), before);
  EXPECT_TRUE(lock_is_free(runtime.path() / "vorrel.lock"));
  EXPECT_FALSE(desk.find_window("Vorrel").value_or(WindowInfo{}).mapped);
  EXPECT_NE(read_all(data.path() / "debug.log").find("app quit"), std::string::npos);

  // The next start is a first instance again: it shows a window of its own.
  auto next = start_program(VORREL_BINARY);
  EXPECT_TRUE(window_when([](const WindowInfo&) { return true; })) << next->poll_output();
  next->stop();
}

TEST_P(QuitDuringWork, TheQuitEndsItPromptlyAndLeavesNoProcessFolderOrLock) {
  const Work work = GetParam();
  if (work == Work::ClaudeRequest) peer = std::make_unique<PeerEnv>();
  script(work);
  write_settings(data.path(), [&](Config& c) {
    ModelConfig m;
    m.name = "mock";
    m.protocol = ApiProtocol::Anthropic;
    m.base_url = server.base_url();
    m.api_key = "sk-smoke";
    m.model = "mock-model";
    c.models = {m};
    AiTask t;
    t.name = "整理";
    t.prompt = "整理：{content}";
    t.one_shot = false;
    t.perm_mode = PermMode::Auto;
    if (work == Work::ClaudeRequest) {
      t.executor = Executor::Claude;
      c.claude_path = peer_program("claude");
      c.claude_model = "mock";
    }
    c.tasks = {t};
    c.auto_rules.clear();
    c.quick_timeout = 0;  // the popup opens right after a copy
  });
  SniHost host;
  const std::vector<std::string> before = made();
  auto program = start_program(VORREL_BINARY);
  auto win = window_when([](const WindowInfo&) { return true; });
  ASSERT_TRUE(win) << program->poll_output();
  ASSERT_TRUE(drawn(win->x + win->width - BUTTON_W, win->y, BUTTON_W, TITLE_BAR_H));
  ASSERT_TRUE(host.wait_item()) << host.watcher_output();

  // The window hides on its close button; a copy then opens the quick popup, whose
  // one task is the first row under the entry's summary.
  ASSERT_TRUE(xdotool({"mousemove", "--sync", std::to_string(win->x + win->width - BUTTON_W / 2),
                       std::to_string(win->y + TITLE_BAR_H / 2)}));
  ASSERT_TRUE(xdotool({"click", "1"}));
  ASSERT_TRUE(wait_until([&] { return !desk.find_window("Vorrel")->mapped; }, LONG_WAIT));
  ASSERT_TRUE(xdotool({"mousemove", "--sync", "700", "300"}));
  ChildProcess xclip({"xclip", "-quiet", "-selection", "clipboard", "-i"}, "退出时正在处理的文字");
  auto popup = window_when([](const WindowInfo& w) { return w.width == POPUP_W; });
  ASSERT_TRUE(popup) << "the popup opened";
  ASSERT_TRUE(drawn(popup->x, popup->y + 36, POPUP_W, 104));
  ASSERT_TRUE(xdotool({"mousemove", "--sync", std::to_string(popup->x + POPUP_W / 2), std::to_string(popup->y + 88)}));
  ASSERT_TRUE(xdotool({"click", "1"}));

  // The work is under way.
  switch (work) {
    case Work::AgentRequest:
      ASSERT_TRUE(server.wait_for_requests(1, LONG_WAIT)) << "the agent asked the model";
      break;
    case Work::AgentCommand:
      ASSERT_TRUE(wait_until([&] { return !working_in(data.path()).empty(); }, LONG_WAIT)) << "the command runs";
      break;
    case Work::ClaudeRequest:
      ASSERT_TRUE(wait_until([&] { return turn_request_arrived(); }, 4 * LONG_WAIT)) << "Claude Code asked the model";
      ASSERT_FALSE(working_in(data.path()).empty()) << "Claude Code runs in the entry's folder";
      break;
  }

  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(click_quit(host)) << "no 退出 in the tray menu";
  auto code = program->wait(LONG_WAIT);
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(code) << "still running after 退出";
  EXPECT_EQ(*code, 0) << program->output();
  EXPECT_LT(took, 20s);
  const std::string log = read_all(data.path() / "debug.log");
  EXPECT_NE(log.find("app quit"), std::string::npos);
  EXPECT_EQ(log.find("在退出时未结束"), std::string::npos) << "every thread stopped within the bound:\n" << log;
  EXPECT_TRUE(wait_until([&] { return working_in(data.path()).empty(); }, 10s)) << "a child of the run outlived it";
  // Claude Code keeps folders of its own for the user in the temporary folder, also
  // after a run that ended by itself; they are not the program's.
  std::vector<std::string> left = made();
  if (work == Work::ClaudeRequest) {
    std::erase_if(left,
                  [](const std::string& n) { return n == "cc-socks" || n == "claude-" + std::to_string(getuid()); });
  }
  EXPECT_EQ(left, before);
  EXPECT_TRUE(lock_is_free(runtime.path() / "vorrel.lock"));
}

INSTANTIATE_TEST_SUITE_P(Work, QuitDuringWork,
                         ::testing::Values(Work::AgentRequest, Work::AgentCommand, Work::ClaudeRequest), work_name);
