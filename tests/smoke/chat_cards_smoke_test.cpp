// The chat view of the real program on a desktop with openbox, driven by clicks: a
// real Claude Code session (offline against the loopback mock) asks for a permission
// and then a question, both answered on their cards; "■ 停止" ends a running turn of
// Claude Code and of the embedded agent; and every kind of line and the rounds of a
// shared conversation, in both themes, narrow and maximized, for looking at. The runs
// start from an automation rule on an xclip copy. After each drive the transcript
// holds the lines in order and a restart lays out the same conversation.
//
// Every control is clicked where the same frame, laid out headless with the same
// state, puts it; Claude Code's own output lines (copied by a wrapper as the program
// reads them) go through the program's parser into that layout, so its cards stand
// where the program's do.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <future>

#include "ai/cli/peer_env.h"
#include "ai/cli/stream_json.h"
#include "app/runs/dispatch.h"
#include "app/runs/run_event_relay.h"
#include "app/state/transcript.h"
#include "config/sessions.h"
#include "db/db.h"
#include "entry_access.h"
#include "smoke/app_mirror.h"
#include "smoke/mirrored_smoke.h"
#include "support/mock_model_server.h"

using namespace vorrel;
using namespace vorrel::test;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr float NARROW_W = 612, NARROW_H = 780;

// The stored conversation as a list of (kind, text or tool name) pairs.
std::vector<std::pair<std::string, std::string>> stored_lines(const fs::path& file) {
  std::vector<std::pair<std::string, std::string>> out;
  const json j = json::parse(read_all(file), nullptr, false);
  if (!j.is_array()) return out;
  for (const auto& line : j)
    out.emplace_back(line.value("t", "?"), line.value(line.contains("name") ? "name" : "text", ""));
  return out;
}

ModelConfig anthropic_mock(const MockModelServer& mock) {
  ModelConfig m = mock_model(mock.base_url());
  m.protocol = ApiProtocol::Anthropic;
  m.model = "claude-sonnet-4-5";
  return m;
}

// A task that an automation rule of the same name starts on copies beginning with `tag`.
void add_rule_task(Config& c, const std::string& name, Executor executor, const std::string& tag) {
  AiTask t;
  t.name = name;
  t.kind = TaskKind::Text;
  t.executor = executor;
  t.prompt = "{content}";
  t.one_shot = false;
  t.session_mode = SessionMode::New;
  t.perm_mode = PermMode::Ask;
  t.rule = name;
  c.tasks.push_back(t);
  AutoRule r;
  r.name = name;
  r.pattern = "^" + tag;
  r.cooldown_secs = 0;
  c.auto_rules.push_back(r);
}

// The main request of a Claude Code turn offers tools; the others (a title) get text.
bool is_turn_request(const json& body) { return body.contains("tools") && !body["tools"].empty(); }

const json COLOUR_QUESTIONS = json::array({{{"question", "用哪种颜色？"},
                                            {"header", "颜色"},
                                            {"multiSelect", false},
                                            {"options", json::array({{{"label", "红色"}, {"description", "暖色"}},
                                                                     {{"label", "蓝色"}, {"description", "冷色"}}})}}});

struct CardsDrive : MirrorDrive {
  MockModelServer mock;
  PeerEnv peer_env;
  Config config = default_config();
  // Claude Code's standard output as the program read it, one line each.
  fs::path claude_log;
  size_t fed_lines = 0;
  Receiver<SessionCommand> mirror_commands;

  CardsDrive() {
    failure_shot = "chat-cards-failure.png";
    config.autostart = false;
    config.web_install = false;
    config.auto_rules.clear();
    config.tasks.clear();
    config.models = {anthropic_mock(mock)};
    config.agent_model = "mock";
    config.claude_model = "mock";
  }
  // A wrapper in place of Claude Code that runs the pinned peer and keeps a copy of
  // what it writes to the program.
  void use_claude_wrapper() {
    claude_log = data.home() / "claude-out.jsonl";
    const fs::path wrapper = data.home() / "claude-wrapper";
    std::ofstream(wrapper) << "#!/bin/bash\n\"" << peer_program("claude") << "\" \"$@\" | tee -a \""
                           << claude_log.string() << "\"\nexit \"${PIPESTATUS[0]}\"\n";
    fs::permissions(wrapper, fs::perms::owner_all);
    config.claude_path = wrapper.string();
  }
  void start(int w = static_cast<int>(NARROW_W), int h = static_cast<int>(NARROW_H)) {
    write_settings(data.path(), [&](Config& c) { c = config; });
    vorrel = start_program(VORREL_BINARY);
    auto found = window_when([&](const WindowInfo& i) { return i.width == w && i.height == h; });
    ASSERT_TRUE(found);
    win = *found;
    ASSERT_TRUE(wait_until([&] { return screen().count_differing(0, 0, win.width, 44) > 20; }, LONG_WAIT));
    // Its own data folder, made after the program has started on this one.
    mirror = std::make_unique<AppMirror>(config, ImVec2{static_cast<float>(w), static_cast<float>(h)});
  }
  // Stops the program and its mirror, and starts both again on the same data.
  void restart() {
    mirror.reset();
    vorrel->stop();
    start();
  }
  // An xclip copy that the program stores as entry `id`, its rule firing; the mirror
  // stores the same entry.
  void copy(const std::string& text, int64_t id) {
    ChildProcess xclip({"xclip", "-quiet", "-selection", "clipboard", "-i"}, text);
    ASSERT_TRUE(wait_until([&] { return xclip_get("UTF8_STRING") == text; }, LONG_WAIT));
    ASSERT_TRUE(wait_until(
        [&] { return read_all(data.path() / "debug.log").find("命中，执行任务") != std::string::npos; }, LONG_WAIT))
        << read_all(data.path() / "debug.log");
    ASSERT_EQ(mirror->add_text(text), id);
    mirror_lists(static_cast<size_t>(id));
  }
  // The mirror's entry takes up the run the rule started in the program: a session
  // turn of `task`, the session's events to come from `feed_claude`.
  void mirror_run_started(int64_t id, const std::string& task) {
    App& a = mirror->app;
    set_item_task_name(a, id, task);
    EntryState& e = a.entries[id];
    e.running_item = true;
    e.running_task_name = task;
    e.chat_busy = true;
    e.streamed_reply = false;
    e.thinking_estimate = 0;
    auto [tx, rx] = make_channel<SessionCommand>();
    mirror_commands = std::move(rx);
    e.live_session.emplace(SessionHandle(session_handle::ClaudeCode(tx, nullptr)));
    e.session_serial = ++a.last_session_serial;
    // The run's lasting toast, which lifts the reply box above it as in the program.
    ++a.run_count;
    set_toast(a, "AI 任务运行中: " + task + " …");
  }
  // Claude Code's lines not yet given to the mirror, through the program's parser and
  // relay into its conversation.
  void feed_claude(int64_t id) {
    const std::string text = read_all(claude_log);
    std::vector<std::string> lines;
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
      lines.push_back(text.substr(at, nl - at));
    auto [tx, rx] = make_channel<SessionEvent>();
    for (; fed_lines < lines.size(); ++fed_lines)
      for (auto& e : parse_stream_line(lines[fed_lines])) tx.send(std::move(e));
    tx = Sender<SessionEvent>();
    run_event_relay(std::move(rx), mirror->app.ui_tx, mirror->app.shared, nullptr, id,
                    mirror->app.entries[id].session_serial.value_or(0));
    pump_events(mirror->app);
  }
  std::string mirror_transcript(int64_t id) {
    std::vector<PersistedLine> lines;
    for (const ChatLine& l : chat_lines_of(mirror->app, id)) lines.push_back(chat_line_to_persisted(l));
    std::string out;
    write_transcript_json(lines, out);
    return out;
  }
  fs::path transcript(int64_t id) { return data.path() / "transcripts" / (std::to_string(id) + ".json"); }
  // Until the program's stored conversation ends with a line of `kind` holding `part`,
  // and the mirror's (fed from Claude Code's output) is the same.
  ::testing::AssertionResult in_step(int64_t id, const std::string& kind, const std::string& part, bool claude) {
    const bool ok = wait_until(
        [&] {
          const auto lines = stored_lines(transcript(id));
          if (lines.empty() || lines.back().first != kind || lines.back().second.find(part) == std::string::npos)
            return false;
          if (claude) feed_claude(id);
          return !claude || mirror_transcript(id) == read_all(transcript(id));
        },
        LONG_WAIT);
    if (ok) {
      mirror->frames(6);
      settle();
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "program: " << read_all(transcript(id))
                                         << "\nmirror: " << (claude ? mirror_transcript(id) : "-");
  }
  // The real window once its size `fits`, and the mirror at that size.
  void follow_window(const std::function<bool(const WindowInfo&)>& fits) {
    auto w = window_when(fits);
    ASSERT_TRUE(w);
    win = *w;
    // Drawn at that size: the title bar's buttons at its new right end.
    ASSERT_TRUE(
        wait_until([&] { return screen().count_differing(win.width - 200, 0, win.width, 44) > 20; }, LONG_WAIT));
    mirror->resize({static_cast<float>(win.width), static_cast<float>(win.height)});
    mirror->frames(6);
    settle();
  }
  // After the detail panel widened the window.
  void follow_width() {
    follow_window([](const WindowInfo& i) { return static_cast<float>(i.width) > NARROW_W; });
  }
  // The mirror's list, read in the background, holds `n` entries.
  void mirror_lists(size_t n) {
    ASSERT_TRUE(wait_until(
        [&] {
          mirror->frames(1);
          return mirror->app.history.ids.size() == n && !mirror->app.history.reading();
        },
        LONG_WAIT));
  }
  // A card's button (shown while the pointer is on the card), clicked in both; the
  // program's click is made again while `done` does not come true, as a user does
  // whose first click on a card's button went to the card.
  void click_card_button(std::string_view salt, int64_t id, const std::function<bool()>& done) {
    const PaintOp* h = mirror->hit(salt, id, id);
    ASSERT_TRUE(h) << salt;
    const Rect r = h->rect;
    mirror->gui.click(r.center(), mirror->body);
    bool ok = false;
    for (int attempt = 0; attempt < 3 && !ok; ++attempt) {
      ASSERT_TRUE(click_window(desk, win, r.center(), r));
      ok = wait_until(done, std::chrono::seconds(5));
    }
    ASSERT_TRUE(ok) << salt << " " << id << " did nothing";
    settle();
  }
  bool widened() {
    auto w = desk.find_window("Vorrel");
    return w && w->mapped && static_cast<float>(w->width) > NARROW_W;
  }
  // The conversation of entry `id` on the detail panel's 对话 tab.
  void open_chat(int64_t id) {
    click_card_button("detail", id, [&] { return widened(); });
    follow_width();
    ASSERT_TRUE(click("detail-tab-1"));
    mirror->frames(6);
    settle();
  }
  // After a restart: the stored conversation is what the mirror opens too, and a click
  // on the switch of its last message (where the mirror lays it out) turns that
  // message to plain text on the screen.
  void reopened_alike(int64_t id, const std::string& before) {
    EXPECT_EQ(read_all(transcript(id)), before) << "the restart left the transcript as it was";
    mirror_stored_entry(id);
    mirror_lists(1);
    fs::create_directories(mirror->fx.data.path() / "transcripts");
    fs::copy_file(transcript(id), mirror->fx.data.path() / "transcripts" / (std::to_string(id) + ".json"));
    open_chat(id);
    ASSERT_EQ(mirror_transcript(id), before) << "the mirror shows the stored lines";
    const PaintOp* toggle = nullptr;
    for (const PaintOp* h : mirror->gui.record().of_kind(OpKind::Hit))
      if (h->text == "chat-view-toggle") toggle = h;
    if (!toggle) return;  // a conversation without a message has no switch
    const Rect r = toggle->rect;
    const Screenshot shown = area(r);
    ASSERT_TRUE(click_window(desk, win, r.center(), r));
    mirror->gui.click(r.center(), mirror->body);
    ASSERT_TRUE(wait_until([&] { return area(r).rgb != shown.rgb; }, LONG_WAIT)) << "the message's switch is there";
    settle();
  }
  // The task, result and session the program stored on the entry, in the mirror's
  // store too (they decide which view the 对话 tab shows).
  void mirror_stored_entry(int64_t id) {
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open_v2((data.path() / "history.db").c_str(), &h, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(
        sqlite3_prepare_v2(h, "SELECT task_name, ai_result, session_id FROM items WHERE id = ?1", -1, &st, nullptr),
        SQLITE_OK);
    sqlite3_bind_int64(st, 1, id);
    auto text = [&](int col) -> std::optional<std::string> {
      const auto* t = sqlite3_column_text(st, col);
      return t ? std::optional<std::string>(reinterpret_cast<const char*>(t)) : std::nullopt;
    };
    std::optional<std::string> task, result, session_id;
    if (sqlite3_step(st) == SQLITE_ROW) {
      task = text(0);
      result = text(1);
      session_id = text(2);
    }
    sqlite3_finalize(st);
    sqlite3_close(h);
    {
      auto db = mirror->fx.shared->db.lock();
      if (task) {
        ASSERT_TRUE(db->set_task_name(id, *task));
      }
      if (result || session_id) {
        ASSERT_TRUE(db->set_ai_result(id, result.value_or(""), session_id));
      }
    }
    reload_list(mirror->app);
  }
  Screenshot area(const Rect& r) {
    return desk.capture(win.x + static_cast<int>(r.min.x), win.y + static_cast<int>(r.min.y),
                        std::max(static_cast<int>(r.width()), 1), std::max(static_cast<int>(r.height()), 1));
  }
  // The title bar's maximize button, which also restores: the window once it has the
  // size it should have now, drawn at that size (the bottom bar at its new bottom edge).
  void toggle_maximized(const std::function<bool(const WindowInfo&)>& fits) {
    constexpr float BUTTON_W = 40, TITLE_BAR_H = 44;
    const ImVec2 at{static_cast<float>(win.width) - BUTTON_W - BUTTON_W / 2, TITLE_BAR_H / 2};
    ASSERT_TRUE(click_window(desk, win, at));
    mirror->gui.click(at, mirror->body);
    follow_window(fits);
    // And the bottom bar along the new bottom edge.
    ASSERT_TRUE(wait_until([&] { return screen().count_differing(0, win.height - 40, win.width / 2, win.height) > 20; },
                           LONG_WAIT));
    settle();
  }
  void maximize() {
    toggle_maximized([](const WindowInfo& i) { return i.width == 1920; });
  }
  // A picture of the window as it is and one maximized; then back to its rectangle.
  void shots_narrow_and_wide(const std::string& name) {
    shot(name + "-narrow.png");
    const WindowInfo before = win;
    maximize();
    shot(name + "-wide.png");
    toggle_maximized([before](const WindowInfo& i) {
      return i.x == before.x && i.y == before.y && i.width == before.width && i.height == before.height;
    });
  }
  // Waits until the card of entry `id` shows the orange of a waiting request.
  bool card_waits(int64_t id) {
    const PaintOp* h = mirror->hit("card", id);
    if (!h) return false;
    const Rect r = h->rect;
    return wait_until(
        [&] {
          const Screenshot s = area(r);
          size_t n = 0;
          for (size_t i = 0; i + 2 < s.rgb.size(); i += 3)
            n += std::abs(s.rgb[i] - 230) < 30 && std::abs(s.rgb[i + 1] - 160) < 30 && std::abs(s.rgb[i + 2] - 60) < 30;
          return n > 8;
        },
        LONG_WAIT);
  }
};

// Write a file (asks), then one question (asks), then a line that names the answer.
ScriptedResponse claude_turn(const fs::path& file, const RecordedRequest& req) {
  const json body = req.json();
  if (!is_turn_request(body)) return ScriptedResponse::anthropic_stream("标题");
  const auto results = request_tool_results(body);
  if (results.empty()) {
    return anthropic_stream_blocks({{{"type", "tool_use"},
                                     {"id", "toolu_w1"},
                                     {"name", "Write"},
                                     {"input", {{"file_path", file.string()}, {"content", "卡片\n"}}}}},
                                   "tool_use");
  }
  if (results.back().value("tool_use_id", "") == "toolu_w1") {
    return anthropic_stream_blocks({{{"type", "tool_use"},
                                     {"id", "toolu_q1"},
                                     {"name", "AskUserQuestion"},
                                     {"input", {{"questions", COLOUR_QUESTIONS}}}}},
                                   "tool_use");
  }
  const std::string got = results.back().dump();
  const std::string answer = got.find("蓝色") != std::string::npos ? "蓝色" : "没有收到回答";
  return anthropic_stream_blocks({{{"type", "text"}, {"text", "写好了文件，颜色用" + answer + "。"}}}, "end_turn");
}

}  // namespace

class ClaudeCards : public CardsDrive, public ::testing::WithParamInterface<bool> {};

TEST_P(ClaudeCards, APermissionAndAQuestionOfClaudeCodeAreBothAnsweredOnTheirCards) {
  const std::string theme = GetParam() ? "dark" : "light";
  config.dark_theme = GetParam();
  const fs::path written = data.path() / "workspace" / "1" / "card.txt";
  ScriptedResponse r;
  r.responder = [written](const RecordedRequest& req) { return claude_turn(written, req); };
  mock.set_fallback(r);
  use_claude_wrapper();
  add_rule_task(config, "问答", Executor::Claude, "CLAUDE-");
  start();
  copy("CLAUDE-写一个文件，再问我颜色", 1);
  mirror_run_started(1, "问答");

  // The permission card: the entry's AI button waits, and opens the conversation.
  ASSERT_TRUE(card_waits(1)) << read_all(data.path() / "debug.log");
  ASSERT_TRUE(in_step(1, "note", "权限请求: Write（重启前未裁决）", true));
  click_card_button("ai", 1, [&] { return widened(); });
  follow_width();
  shots_narrow_and_wide("chat-cards-claude-permission-" + theme);
  ASSERT_TRUE(click("perm-allow"));

  // The question card, its submit disabled until an option is chosen.
  ASSERT_TRUE(in_step(1, "note", "权限请求: AskUserQuestion（重启前未裁决）", true));
  EXPECT_EQ(read_all(written), "卡片\n") << "the allowed Write ran";
  shots_narrow_and_wide("chat-cards-claude-question-" + theme);
  // Nothing chosen yet: a click on 提交答案 does nothing.
  ASSERT_TRUE(click("perm-submit"));
  EXPECT_EQ(stored_lines(transcript(1)).back().second, "权限请求: AskUserQuestion（重启前未裁决）");
  EXPECT_EQ(mirror_transcript(1), read_all(transcript(1)));
  ASSERT_TRUE(click("perm-option", 1));
  shot("chat-cards-claude-question-chosen-" + theme + ".png");
  ASSERT_TRUE(click("perm-submit"));

  // The answer reached Claude Code, and its last line is the turn's answer.
  ASSERT_TRUE(in_step(1, "assistant", "颜色用蓝色", true));
  shot("chat-cards-claude-answered-" + theme + ".png");
  const auto lines = stored_lines(transcript(1));
  const std::vector<std::pair<std::string, std::string>> want{{"tool", "Write"},
                                                              {"note", "权限请求: Write（已允许）"},
                                                              {"tool", "AskUserQuestion"},
                                                              {"note", "权限请求: AskUserQuestion（已允许）"},
                                                              {"assistant", "写好了文件，颜色用蓝色。"}};
  EXPECT_EQ(lines, want) << read_all(transcript(1));

  const std::string before = read_all(transcript(1));
  restart();
  mirror->add_text("CLAUDE-写一个文件，再问我颜色");
  mirror_lists(1);
  reopened_alike(1, before);
  shot("chat-cards-claude-restarted-" + theme + ".png");
}

INSTANTIATE_TEST_SUITE_P(Theme, ClaudeCards, ::testing::Values(true, false),
                         [](const auto& test) { return test.param ? "Dark" : "Light"; });

TEST_F(CardsDrive, StopEndsARunningClaudeCodeTurn) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ScriptedResponse r;
  r.responder = [released](const RecordedRequest& req) {
    if (!is_turn_request(req.json())) return ScriptedResponse::anthropic_stream("标题");
    released.wait();
    return anthropic_stream_blocks({{{"type", "text"}, {"text", "太晚的回答"}}}, "end_turn");
  };
  mock.set_fallback(r);
  use_claude_wrapper();
  add_rule_task(config, "长任务", Executor::Claude, "SLOW-");
  start();
  copy("SLOW-慢慢想", 1);
  mirror_run_started(1, "长任务");
  ASSERT_TRUE(wait_until(
      [&] {
        for (const auto& q : mock.requests())
          if (is_turn_request(q.json())) return true;
        return false;
      },
      LONG_WAIT));
  open_chat(1);
  feed_claude(1);
  mirror->frames(6);
  shot("chat-cards-claude-running.png");
  ASSERT_TRUE(click("chat-stop"));
  ASSERT_TRUE(in_step(1, "note", "已中断", true));
  release.set_value();
  shot("chat-cards-claude-stopped.png");
  const std::vector<std::pair<std::string, std::string>> want{{"note", "已中断"}};
  EXPECT_EQ(stored_lines(transcript(1)), want)
      << "the copied text is no answer of the model's; the stop ended the turn";

  const std::string before = read_all(transcript(1));
  restart();
  mirror->add_text("SLOW-慢慢想");
  mirror_lists(1);
  reopened_alike(1, before);
}

TEST_F(CardsDrive, StopEndsARunningAgentTurn) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ScriptedResponse r;
  // The first request is held until the stop was clicked; its answer then asks for a
  // command, which the stopped turn never runs.
  r.responder = [released](const RecordedRequest&) {
    released.wait();
    return anthropic_reply({anthropic_tool_use_block("toolu_1", "Bash", {{"command", "echo ran > ran.txt"}})},
                           "tool_use");
  };
  mock.set_fallback(r);
  add_rule_task(config, "代理", Executor::Api, "AGENT-");
  start();
  copy("AGENT-做点什么", 1);
  mirror_run_started(1, "代理");
  ASSERT_TRUE(mock.wait_for_requests(1, LONG_WAIT));
  open_chat(1);
  shot("chat-cards-agent-running.png");
  ASSERT_TRUE(click("chat-stop"));
  release.set_value();
  ASSERT_TRUE(in_step(1, "note", "已中断", false));
  shot("chat-cards-agent-stopped.png");
  EXPECT_FALSE(fs::exists(data.path() / "workspace" / "1" / "ran.txt")) << "the stopped turn ran no command";
  EXPECT_EQ(mock.request_count(), 1u);
  // The copied text is no answer of the model's: the turn added no answer, at most the
  // tool it asked for, and ended with the stop.
  const auto lines = stored_lines(transcript(1));
  ASSERT_GE(lines.size(), 1u) << read_all(transcript(1));
  EXPECT_EQ(lines.back(), (std::pair<std::string, std::string>{"note", "已中断"}));
  for (size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_EQ(lines[i].first, "tool") << lines[i].second;

  const std::string before = read_all(transcript(1));
  restart();
  mirror->add_text("AGENT-做点什么");
  mirror_lists(1);
  reopened_alike(1, before);
}

namespace {

// A stored conversation with a line of every kind that a transcript keeps.
const char* const EVERY_KIND_TRANSCRIPT =
    R"([{"t":"user","text":"帮我看看这段配置为什么读不出来？"},)"
    R"({"t":"thinking","text":"先读配置文件，再看报错。"},)"
    R"({"t":"tool","name":"Read","brief":"/home/user/.config/vorrel/config.json 里面很长很长的路径一直写下去直到这一行放不下为止","ok":true},)"
    R"({"t":"tool","name":"Bash","brief":"jq . config.json","ok":false},)"
    R"({"t":"note","text":"工具结果: parse error at line 3"},)"
    R"({"t":"assistant","text":"## 原因\n\n配置第 3 行多了一个**逗号**：\n\n- 删掉逗号\n- 再运行 `jq . config.json`\n\n| 字段 | 值 |\n|---|---|\n| max_items | 500 |\n| dark_theme | true |\n\n```json\n{\"max_items\": 500}\n```\n"},)"
    R"({"t":"note","text":"权限请求: Write（已允许）"},)"
    R"({"t":"user","text":"改好了，再检查一遍"},)"
    R"({"t":"note","text":"执行失败: 网络连接失败: Connection refused"},)"
    R"({"t":"note","text":"已中断"}])";

// The three rounds of a shared translation conversation; the entry shows the second
// round's reply in place of its text.
const std::vector<ApiMessage> ROUNDS = {{"user", "翻译：早上好"}, {"assistant", "Good **morning**"},
                                        {"user", "翻译：谢谢你"}, {"assistant", "Thank you"},
                                        {"user", "翻译：再见"},   {"assistant", "Goodbye\n\n- bye\n- see you"}};

class LineKinds : public CardsDrive, public ::testing::WithParamInterface<bool> {
 public:
  // Entry 1 holds the conversation above, entry 2 the rounds (newest first: 2 above 1),
  // in the program's store and in the mirror's alike.
  void seed(Db& db, const fs::path& data_dir) {
    ClipItem a;
    a.content = "config.json 读不出来";
    a.hash = "kinds-1";
    ASSERT_TRUE(db.insert_item(a));
    ASSERT_TRUE(db.set_task_name(1, "问答"));
    ClipItem b;
    b.content = "再见";
    b.hash = "kinds-2";
    ASSERT_TRUE(db.insert_item(b));
    ClipItem former = *db.get_item(2);
    ASSERT_TRUE(db.replace_with_result(2, "Thank you", "kinds-2r", former, std::nullopt));
    ASSERT_TRUE(db.set_task_name(2, "翻译"));
    ASSERT_EQ(
        sqlite3_exec(db.handle(), "UPDATE items SET created_at = 1700000000 + id * 60", nullptr, nullptr, nullptr),
        SQLITE_OK);
    fs::create_directories(data_dir / "transcripts");
    write_all(data_dir / "transcripts" / "1.json", EVERY_KIND_TRANSCRIPT);
  }
  // The open panel shows entry `id` on the same tab, reached by its card's button.
  void switch_panel_to(int64_t id) {
    // The card's hover and its button's tooltip are no change of the panel: only the
    // panel below the tooltip counts.
    auto panel = [&] {
      return desk
          .capture(win.x + static_cast<int>(NARROW_W) + 40, win.y + 140,
                   std::max(win.width - static_cast<int>(NARROW_W) - 40, 1), win.height - 200)
          .rgb;
    };
    const std::vector<uint8_t> before = panel();
    click_card_button("detail", id, [&] { return panel() != before; });
    mirror->frames(6);
    settle();
  }
};

}  // namespace

TEST_P(LineKinds, EveryLineKindAndTheMarkedRoundNarrowAndMaximized) {
  const std::string theme = GetParam() ? "dark" : "light";
  config.dark_theme = GetParam();
  AiTask ask;
  ask.name = "问答";
  ask.executor = Executor::Claude;
  AiTask translate;
  translate.name = "翻译";
  translate.executor = Executor::Api;
  translate.one_shot = true;
  translate.session_mode = SessionMode::Reuse;
  config.tasks = {ask, translate};
  {
    auto db = open_db(data.path() / "history.db");
    ASSERT_TRUE(db) << db.error().full_text();
    seed(*db, data.path());
  }
  ASSERT_TRUE(save_api_sessions({{"翻译", ROUNDS}}));
  start();
  {
    auto db = mirror->fx.shared->db.lock();
    seed(*db, mirror->fx.data.path());
  }
  mirror->app.api_sessions = {{"翻译", ROUNDS}};
  reload_list(mirror->app);
  mirror_lists(2);

  open_chat(1);
  ASSERT_TRUE(click("think", 1));
  shot("chat-kinds-" + theme + "-narrow.png");
  // Entry 2 on the same tab, reached without opening it: its shared conversation as rounds.
  switch_panel_to(2);
  shot("chat-rounds-" + theme + "-narrow.png");

  maximize();
  shot("chat-rounds-" + theme + "-wide.png");
  switch_panel_to(1);
  shot("chat-kinds-" + theme + "-wide.png");
}

INSTANTIATE_TEST_SUITE_P(Theme, LineKinds, ::testing::Values(true, false),
                         [](const auto& test) { return test.param ? "Dark" : "Light"; });
