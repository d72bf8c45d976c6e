#pragma once
// The chat view of the real program driven on a desktop with openbox: the program
// started on a config of the test's, a headless mirror of its frame, copies made with
// xclip, tasks run from an entry's AI menu and the detail panel followed as it widens
// the window. Every control is clicked where the mirror puts it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/state/transcript.h"
#include "base/fs.h"
#include "config/config.h"
#include "smoke/app_mirror.h"
#include "smoke/settings_file.h"
#include "smoke/smoke_fixture.h"
#include "support/mock_model_server.h"

namespace vorrel::test {

inline ModelConfig mock_model(const MockModelServer& mock, ApiProtocol protocol) {
  ModelConfig m;
  m.name = "mock";
  m.protocol = protocol;
  m.base_url = mock.base_url();
  m.api_key = "sk-chat-smoke";
  m.model = "mock-model";
  return m;
}

inline AiTask text_task(std::string name, Executor executor) {
  AiTask t;
  t.name = std::move(name);
  t.kind = TaskKind::Text;
  t.executor = executor;
  t.prompt = "{content}";
  return t;
}

// The kinds of the stored conversation's lines, in order ("user", "assistant", "tool", "note"…).
inline std::vector<std::string> transcript_kinds(const std::filesystem::path& file) {
  std::vector<std::string> out;
  auto text = read_file(file);
  if (!text) return out;
  const nlohmann::json j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_array()) return out;
  for (const auto& line : j) out.push_back(line.value("t", "?"));
  return out;
}

struct ChatDrive : MirrorDrive {
  static constexpr float WIN_W = 612, WIN_H = 780;
  MockModelServer mock;
  Config config;

  // Starts the program on the config and waits for its first picture of the list.
  void start() {
    vorrel = start_program(VORREL_BINARY);
    auto w = window_when([](const WindowInfo& i) {
      return static_cast<float>(i.width) == WIN_W && static_cast<float>(i.height) == WIN_H;
    });
    ASSERT_TRUE(w);
    win = *w;
    ASSERT_TRUE(wait_until([&] { return screen().count_differing(0, 0, win.width, 44) > 20; }, LONG_WAIT));
  }
  // config.json as the program starts with it.
  void save_settings() {
    config.autostart = false;
    config.web_install = false;
    write_settings(data.path(), [&](Config& c) { c = config; });
  }
  // The mirror is made after the program started: its data folder is its own.
  void make_mirror() {
    mirror = std::make_unique<AppMirror>(config, ImVec2{WIN_W, WIN_H});
    // A first click on the empty list gives the window the keyboard and the pointer.
    ASSERT_TRUE(move_pointer_to(win.x + static_cast<int>(WIN_W / 2), win.y + static_cast<int>(WIN_H / 2) + 37));
    ASSERT_TRUE(xdotool({"click", "1"}));
    settle();
  }
  // A copy the program stores as entry `id` (the list shows it), the mirror alike.
  void copy(const std::string& text, int64_t id) {
    // The list's top, where the new card comes (dark text on a light one too).
    auto top = [&] { return desk.capture(win.x, win.y + 60, win.width, 140); };
    const Screenshot before = top();
    ChildProcess xclip({"xclip", "-quiet", "-selection", "clipboard", "-i"}, text);
    ASSERT_TRUE(wait_until([&] { return xclip_get("UTF8_STRING") == text; }, LONG_WAIT));
    ASSERT_TRUE(wait_until([&] { return pixels_changed(top(), before) > 200; }, LONG_WAIT));
    ASSERT_EQ(mirror->add_text(text), id);
  }
  // Runs the task from the entry's AI button and its menu.
  void run_from_menu(int64_t id, const std::string& task) {
    ASSERT_TRUE(open_menu_like(desk, win, *mirror, "ai", id, id, task));
    settle();
    ASSERT_TRUE(click(task));
  }
  // The real window after the detail panel widened it, and the mirror at that size.
  void follow_width() {
    ASSERT_TRUE(wait_until(
        [&] {
          auto w = desk.find_window("Vorrel");
          if (w && w->mapped && static_cast<float>(w->width) > WIN_W) win = *w;
          return static_cast<float>(win.width) > WIN_W;
        },
        LONG_WAIT));
    mirror->resize({static_cast<float>(win.width), static_cast<float>(win.height)});
    mirror->frames(6);
    settle();
  }
  // The mirror's entry 1 with the result the program stored for the first run of
  // "解释" on "what is a clipboard".
  void mirror_first_result() {
    {
      auto db = mirror->fx.shared->db.lock();
      ASSERT_TRUE(db->set_ai_result(1, "第一次的回答", std::nullopt));
      ASSERT_TRUE(db->set_task_name(1, "解释"));
    }
    reload_list(mirror->app);
  }
  // The program started with a one-shot task "解释" on the mock, whose first answer is
  // queued by the caller, run on the copy "what is a clipboard" (entry 1); the mirror
  // has its result.
  void run_first_one_shot() {
    config = default_config();
    config.models = {mock_model(mock, ApiProtocol::Anthropic)};
    config.show_task_result = false;
    AiTask once = text_task("解释", Executor::Api);
    once.one_shot = true;
    once.session_mode = SessionMode::New;
    config.tasks = {once};
    config.auto_rules.clear();
    save_settings();
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(make_mirror());
    ASSERT_NO_FATAL_FAILURE(copy("what is a clipboard", 1));
    ASSERT_NO_FATAL_FAILURE(run_from_menu(1, "解释"));
    ASSERT_TRUE(mock.wait_for_requests(1, LONG_WAIT));
    // The result on the entry: the mirror has the same.
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(data.path() / "transcripts" / "1.json"); }, LONG_WAIT));
    ASSERT_NO_FATAL_FAILURE(mirror_first_result());
    mirror->app.entries[1].last_exchange = LastExchange{"解释", "what is a clipboard", "第一次的回答"};
    settle();
  }
  // The program restarted on the same data; the mirror made again with entry 1.
  void restart() {
    mirror.reset();
    vorrel->stop();
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(make_mirror());
    ASSERT_EQ(mirror->add_text("what is a clipboard"), 1);
    ASSERT_NO_FATAL_FAILURE(mirror_first_result());
  }
  // The 对话 tab of entry 1's detail panel.
  void open_conversation() {
    ASSERT_TRUE(click("detail", 1, 1));
    ASSERT_NO_FATAL_FAILURE(follow_width());
    ASSERT_TRUE(click("detail-tab-1"));
    settle();
  }
  // A message typed into the reply box and sent with Enter.
  void follow_up(const std::string& text) {
    ASSERT_TRUE(click("chat-reply"));
    ASSERT_TRUE(xdotool({"type", "--delay", "30", text}));
    settle();
    ASSERT_TRUE(xdotool({"key", "Return"}));
  }
  // Pixels of the window's right part (the detail panel) that are not its fill.
  size_t panel_ink() { return screen().count_differing(static_cast<int>(WIN_W), 90, win.width, win.height - 60); }
  // The conversation's lines alone, above the reply box at the panel's foot.
  size_t lines_ink() { return screen().count_differing(static_cast<int>(WIN_W), 90, win.width, win.height - 130); }
};

}  // namespace vorrel::test
