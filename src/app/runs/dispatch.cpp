/*
 * Starts a task on an entry in the way its run mode asks for. One-shot and OpenCode runs go to a
 * worker thread with a job of their own; Claude Code and agent runs become a turn of a live
 * session, whose events a relay thread passes to the UI. A path first checks what it needs, then
 * marks the entry with accept_run, and must take the mark back if nothing starts. Shared sessions
 * are found again by task name, through api_sessions or cli_sessions.
 */
#include "app/runs/dispatch.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <system_error>
#include <utility>

#include "ai/agent/agent.h"
#include "ai/api/input.h"
#include "ai/cli/claude_session.h"
#include "ai/cli/cli_run.h"
#include "ai/cli/discovery.h"
#include "ai/cli/oneshot.h"
#include "ai/run/run.h"
#include "app/runs/permission.h"
#include "app/runs/run_event_relay.h"
#include "app/runs/task_run.h"
#include "app/state/app_state.h"
#include "base/text.h"
#include "base/thread.h"
#include "config/cli_config.h"
#include "config/debug_log.h"
#include "config/paths.h"
#include "config/presets.h"

namespace vorrel {

namespace {

constexpr const char* MSG_NEED_API_KEY = "请先在设置中填写 API Key";

// Where no desktop notifications exist (tests without them).
struct NoNotify : platform::Notify {
  void show_toast(const std::string&, const std::string&) override {}
};

// For use after accept_run only. A refusal before it must not come here, since clearing
// running_item could unmark a run already in progress on the entry.
void run_refused(AppState& app, int64_t id, std::string toast) {
  app.entries[id].running_item = false;
  set_toast(app, std::move(toast));
}

// Records the run on the entry; false when the entry has one in progress already.
bool accept_run(AppState& app, int64_t id, const std::string& name) {
  // The exchange sets the mark and tells whether it was there before. From here on, each return
  // that starts nothing has to clear it, or the entry would refuse later runs.
  if (std::exchange(app.entries[id].running_item, true)) return false;
  set_item_task_name(app, id, name);
  return true;
}

// Raises two counters together, the UI's run_count and the one in the shared state. A start that
// fails afterwards has to lower both.
void count_started_run(AppState& app, const std::string& name) {
  ++app.run_count;
  increment_running_runs(*app.shared);
  set_toast(app, fmt::format("AI 任务运行中: {} …", name));
}

// Gives a copy of the model, or opens the settings and shows a toast when there is no model or its
// key is empty. Callers just return then, as nothing has been marked yet.
std::optional<ModelConfig> usable_agent_model(AppState& app) {
  auto model = agent_model_config(app.saved_config);
  if (model && !model->api_key.empty()) return model;
  app.history.settings_open = true;
  set_toast(app, MSG_NEED_API_KEY);
  return std::nullopt;
}

void make_workspace(int64_t id) {
  std::error_code ec;
  // With an error code the call does not throw, and a directory that already exists is no error.
  std::filesystem::create_directories(workspace_dir(id), ec);  // the run reports what it cannot do there
}

// Runs the task on a worker thread. The job gets its own task, item and history, because the
// thread goes on after this function has returned.
void start_one_shot(AppState& app, const AiTask& task, const ClipItem& item, RunMode mode) {
  const int64_t id = item.id;
  if (!accept_run(app, id, task.name)) return;
  const bool shared = is_shared_session(task);
  TaskRunJob job;
  // A shared one-shot task continues the messages stored under its name; its first run starts with
  // an empty history. The OpenCode counterpart below passes a session id instead.
  if (mode == RunMode::OneShot && shared) {
    auto it = app.api_sessions.find(task.name);
    job.history = it == app.api_sessions.end() ? std::vector<ApiMessage>{} : it->second;
  }
  if (mode == RunMode::OpenCode && shared) {
    if (auto it = app.cli_sessions.find(task.name); it != app.cli_sessions.end()) job.session_id = it->second;
  }
  // Counted before the worker is launched; the failure branch at the end takes both counts back.
  count_started_run(app, task.name);
  job.ui = app.ui_tx;
  job.gui = app.ctx;
  job.shared = app.shared;
  job.item_id = id;
  job.model = choose_run_model(app.saved_config, task);
  job.task = task;
  job.item = item;
  job.task_name = task.name;
  job.message_item = item;
  // Static because the worker keeps a pointer to it beyond this call.
  static NoNotify no_notify;
  platform::Notify* notify = app.platform.notify ? app.platform.notify : &no_notify;
  platform::Processes* processes = app.platform.processes;
  // A missing process service is turned into an error result, so it takes the same way out as a
  // thread that cannot be started.
  auto started = processes ? spawn_worker("task_run_thread",
                                          [body = std::move(job), notify, processes](std::stop_token stop) mutable {
                                            task_run_thread(std::move(body), *notify, *processes, stop);
                                          })
                           : Result<void>(fail("no process service"));
  if (!started) {
    --app.run_count;
    decrement_running_runs(*app.shared);
    run_refused(app, id, fmt::format("任务「{}」无法启动: {}", task.name, started.error().full_text()));
  }
}

// The session now holds a turn of the run.
void begin_session_turn(AppState& app, int64_t id, const std::string& name, const std::string& prompt) {
  // The turn's state is set before the prompt is sent. running_task_name is what later makes the
  // final count as the end of a task run and not of a chat turn.
  EntryState& entry = app.entries[id];
  entry.running_task_name = name;
  entry.chat_busy = true;
  entry.streamed_reply = false;
  entry.thinking_estimate = 0;
  count_started_run(app, name);
  if (entry.live_session) send_user_turn(*entry.live_session, prompt);
}

// Runs the task as a turn of a Claude Code session, reusing the entry's live one where it can. The
// two checks before accept_run only show a toast, as there is nothing to undo yet.
void run_claude_code(AppState& app, const AiTask& task, const ClipItem& item) {
  const int64_t id = item.id;
  const std::string& name = task.name;
  if (!resolve_cli_command(CliKind::Claude, app.saved_config.claude_path)) {
    set_toast(app, "未检测到 Claude Code CLI，无法运行该任务（可在「设置」中指定命令位置）");
    return;
  }
  if (auto model = check_cli_model_config(app.saved_config, CliKind::Claude); !model) {
    set_toast(app, model.error().full_text());
    return;
  }
  if (!accept_run(app, id, name)) return;
  auto input = build_task_input(task, item);
  if (!input) return run_refused(app, id, fmt::format("任务「{}」无法启动: {}", name, input.error().full_text()));

  const bool shared = is_shared_session(task);
  EntryState& entry = app.entries[id];
  // A live session is reused only for a shared task whose name it already carries. An entry
  // holding the session of "A" that now runs "B" gets a new one.
  if (!shared || entry.session_task_name != name) drop_live_session(app, id);

  if (!entry.live_session) {
    // Stays empty for a task that is not shared, which therefore starts without a conversation to
    // resume.
    std::optional<std::string> resume_id;
    if (shared) {
      // The shared conversation is kept live on one entry at a time. If another entry is in a turn
      // with it, this run is refused; if that session is idle, it is closed and the conversation
      // resumed here.
      if (auto other = find_shared_session_item(app.entries, name, id); other && app.entries[*other].live_session) {
        if (app.entries[*other].chat_busy) {
          return run_refused(app, id, fmt::format("任务「{}」的会话正在另一卡片运行，请稍候", name));
        }
        drop_live_session(app, *other);
      }
      // The id filed under the task name comes first; the one stored with the item is the
      // fallback.
      if (auto it = app.cli_sessions.find(name); it != app.cli_sessions.end()) {
        resume_id = it->second;
      } else {
        resume_id = item.session_id;
      }
    }
    if (!start_claude_session(app, id, std::move(resume_id), input->dirs, task.perm_mode == PermMode::Auto,
                              task.no_thinking)) {
      // The toast has been shown by start_claude_session, so only the mark is cleared; the run was
      // not counted yet.
      entry.running_item = false;
      return;
    }
  }
  // Set only once a session is there. apply_session_id uses this name to file the session id under
  // the task, so it must be empty for a session that is not shared.
  if (shared) {
    entry.session_task_name = name;
  } else {
    entry.session_task_name.reset();
  }
  begin_session_turn(app, id, name, input->prompt);
}

// Runs the task in an embedded agent session, a new one each time. Model and protocol are checked
// before the entry is marked; missing images or input afterwards go through run_refused.
void run_agent(AppState& app, const AiTask& task, const ClipItem& item, RunOrigin origin) {
  const int64_t id = item.id;
  const std::string& name = task.name;
  auto model = usable_agent_model(app);
  if (!model) return;
  if (model->protocol != ApiProtocol::Anthropic) {
    set_toast(app, "API Agent 目前仅支持 Anthropic 协议（请在设置中切换协议）");
    return;
  }
  if (!accept_run(app, id, name)) return;
  std::string prompt;
  std::vector<std::filesystem::path> dirs;
  std::vector<std::string> images;
  if (task.kind == TaskKind::Image) {
    images = load_item_images(entry_input(item));
    if (images.empty()) return run_refused(app, id, "该条目没有可识别的图片");
    // The images go to the session separately, so both placeholders are cut from the prompt:
    // "Describe {path}" becomes "Describe ".
    prompt = replace_all(replace_all(task.prompt, "{path}", ""), "{content}", "");
  } else {
    auto input = build_task_input(task, item);
    if (!input) return run_refused(app, id, fmt::format("任务「{}」无法启动: {}", name, input.error().full_text()));
    prompt = std::move(input->prompt);
    dirs = std::move(input->dirs);
  }
  drop_live_session(app, id);
  if (!start_agent_session(app, id, std::move(*model), std::move(dirs), task.perm_mode == PermMode::Auto,
                           task.no_thinking, std::move(images), origin)) {
    app.entries[id].running_item = false;
    return;
  }
  // Without this, an entry that earlier held a shared session would still be found by
  // find_shared_session_item, and the new session's id would be filed under that task.
  app.entries[id].session_task_name.reset();
  begin_session_turn(app, id, name, prompt);
}

}  // namespace

// Agent runs are never shared, even when the task's session mode is Reuse.
bool is_shared_session(const AiTask& task) {
  return task.session_mode == SessionMode::Reuse && run_mode_of(task) != RunMode::Agent;
}

void run_task(AppState& app, const AiTask& task, const ClipItem& item, RunOrigin origin) {
  switch (run_mode_of(task)) {
    case RunMode::OneShot:
      // The model is used only as a check here; the job's own model comes from choose_run_model.
      if (usable_agent_model(app)) start_one_shot(app, task, item, RunMode::OneShot);
      return;
    case RunMode::OpenCode:
      if (!resolve_cli_command(CliKind::OpenCode, app.saved_config.opencode_path)) {
        set_toast(app, "未检测到 OpenCode CLI，无法运行该任务（可在「设置」中指定命令位置）");
        return;
      }
      start_one_shot(app, task, item, RunMode::OpenCode);
      return;
    case RunMode::ClaudeCode:
      run_claude_code(app, task, item);
      return;
    case RunMode::Agent:
      run_agent(app, task, item, origin);
      return;
  }
}

bool start_agent_session(AppState& app, int64_t item_id, ModelConfig config, std::vector<std::filesystem::path> dirs,
                         bool auto_approve, bool quick, std::vector<std::string> images, RunOrigin origin) {
  make_workspace(item_id);
  AgentSettings settings;
  // Copied, not moved, as config is needed again below for session_model, which the balance
  // refresh reads after the turn.
  settings.config = config;
  settings.dirs = std::move(dirs);
  settings.workspace = workspace_dir(item_id);
  settings.images = std::move(images);
  settings.auto_approve = auto_approve;
  settings.quick = quick;
  settings.agent_max_steps = app.saved_config.agent_max_steps;
  settings.agent_retries = app.saved_config.agent_retries;
  settings.rule_started = origin == RunOrigin::Rule;
  settings.processes = app.platform.processes;
  auto started = start_agent(std::move(settings));
  if (!started) {
    set_toast(app, fmt::format("启动 API Agent 失败: {}", started.error().full_text()));
    return false;
  }
  register_session(app, item_id, std::move(started->events), SessionHandle(std::move(started->handle)));
  app.entries[item_id].session_model = std::move(config);
  return true;
}

// Starts the process and registers its session. On failure it shows the reason and returns false
// without registering anything; the caller clears the entry's mark.
bool start_claude_session(AppState& app, int64_t item_id, std::optional<std::string> resume_id,
                          std::vector<std::filesystem::path> dirs, bool auto_approve, bool no_thinking) {
  make_workspace(item_id);
  const Config& cfg = app.saved_config;
  std::optional<ModelConfig> model;
  // An empty claude_model, or a name no configured model bears, leaves model empty. The settings
  // are then written without one and no extra environment is set.
  if (!cfg.claude_model.empty()) {
    auto it = std::find_if(cfg.models.begin(), cfg.models.end(),
                           [&](const ModelConfig& m) { return m.name == cfg.claude_model; });
    if (it != cfg.models.end()) model = *it;
  }
  auto settings = write_claude_settings(model);
  if (!settings) {
    set_toast(app, settings.error().full_text());
    return false;
  }
  ClaudeSessionStart start;
  start.resume_id = std::move(resume_id);
  start.dirs = std::move(dirs);
  start.auto_approve = auto_approve;
  start.no_thinking = no_thinking;
  start.workspace = workspace_dir(item_id);
  start.claude_command = resolve_cli_command(CliKind::Claude, cfg.claude_path);
  start.settings_path = std::move(*settings);
  if (model) start.extra_env = claude_settings_env(*model);
  Result<ClaudeProcess> process = app.platform.processes ? spawn_claude_session(*app.platform.processes, start)
                                                         : Result<ClaudeProcess>(fail("no process service"));
  if (!process) {
    set_toast(app, fmt::format("启动 Claude 会话失败: {}", process.error().full_text()));
    return false;
  }
  register_session(app, item_id, std::move(process->events),
                   SessionHandle(session_handle::ClaudeCode(std::move(process->commands), std::move(process->child))));
  app.entries[item_id].session_model = std::move(model);
  return true;
}

// Makes a started session the entry's current one. Cards of the former session are settled first,
// then the new serial is recorded, then the relay starts with that serial.
void register_session(AppState& app, int64_t item_id, Receiver<SessionEvent> events, SessionHandle handle) {
  // The cards of the session this one replaces can never be answered any more.
  if (EntryState* old = find_entry(app.entries, item_id); old && old->live_session) {
    settle_permissions_of_ended_session(app, item_id);
    update_pending_permission(app, item_id);
  }
  // Serials only grow, so messages still coming from the replaced session differ from the entry's
  // serial and is_stale rejects them.
  const uint64_t serial = ++app.last_session_serial;
  app.entries[item_id].session_serial = serial;
  auto started = spawn_worker("run_event_relay", [rx = std::move(events), ui = app.ui_tx, shared = app.shared,
                                                  gui = app.ctx, item_id, serial]() mutable {
    run_event_relay(std::move(rx), std::move(ui), std::move(shared), std::move(gui), item_id, serial);
  });
  if (!started) debug_log(started.error().full_text());
  app.entries[item_id].live_session.emplace(std::move(handle));
}

// The serial stays on the entry, so messages still on their way from the dropped session are
// accepted until another session is registered.
void drop_live_session(AppState& app, int64_t item_id) {
  if (EntryState* entry = find_entry(app.entries, item_id)) entry->live_session.reset();
}

// Gives the first other entry bearing the task name, whether or not its session is still live; the
// caller checks that itself.
std::optional<int64_t> find_shared_session_item(const EntryStates& entries, std::string_view task_name,
                                                int64_t item_id) {
  for (const auto& [id, entry] : entries) {
    if (entry.session_task_name == task_name && id != item_id) return id;
  }
  return std::nullopt;
}

// The name goes into memory first, where chat_task looks before the stored one, so a failed write
// to the database does not affect this run.
void set_item_task_name(AppState& app, int64_t item_id, const std::string& task_name) {
  app.entries[item_id].item_task_name = task_name;
  auto db = app.shared->db.lock();
  (void)db->set_task_name(item_id, task_name);  // memory keeps the name for this run
}

}  // namespace vorrel
