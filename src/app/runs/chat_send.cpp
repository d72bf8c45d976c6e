/*
 * Sends what the user types under an entry to whichever backend can continue that conversation,
 * and keeps the entry's state in step. A message is routed first; it then goes to a live session,
 * to a newly started session, or to a worker thread that runs one follow-up. Each turn sets
 * `chat_busy` and adds one to `running_runs`. A start that fails undoes both here, while a
 * follow-up worker takes its count back itself when it ends. The worker gets its own job with a
 * copy of the settings and answers through the channel; the entries are changed on the calling
 * side.
 */
#include "app/runs/chat_send.h"

#include <fmt/format.h>

#include <system_error>

#include "ai/api/input.h"
#include "ai/api/oneshot.h"
#include "ai/cli/cli_run.h"
#include "ai/cli/discovery.h"
#include "ai/cli/oneshot.h"
#include "ai/run/run.h"
#include "app/runs/conversation.h"
#include "app/runs/dispatch.h"
#include "app/state/app_state.h"
#include "base/text.h"
#include "base/thread.h"
#include "config/debug_log.h"
#include "config/paths.h"
#include "config/presets.h"

namespace vorrel {

namespace {

// The entry as the list has it: held whole when it is near the cards on show, else
// read by id; none when the list no longer has it.
std::optional<ClipItem> listed_item(const AppState& app, int64_t item_id) {
  if (const ClipItem* held = app.history.held(item_id)) return *held;
  if (!app.history.position(item_id)) return std::nullopt;
  // The temporary returned by lock() lives until the end of the expression, so the store stays
  // locked during the read and no longer.
  return app.shared->db.lock()->get_item(item_id);
}

// The pointer leads into `config.tasks` and holds only while that list is unchanged. The first
// task of that name wins; null means no name or no match.
const AiTask* task_named(const Config& config, const std::optional<std::string>& name) {
  if (!name) return nullptr;
  for (const AiTask& t : config.tasks) {
    if (t.name == *name) return &t;
  }
  return nullptr;
}

// The task of the shared session the entry's session belongs to.
const AiTask* session_task(const AppState& app, int64_t item_id) {
  const EntryState* entry = find_entry(app.entries, item_id);
  return entry ? task_named(app.saved_config, entry->session_task_name) : nullptr;
}

// The session id to continue: the one the entry's session reported, else the stored one.
std::optional<std::string> resume_id(const AppState& app, int64_t item_id) {
  const EntryState* entry = find_entry(app.entries, item_id);
  if (entry && entry->item_session_id) return entry->item_session_id;
  if (auto item = listed_item(app, item_id)) return item->session_id;
  return std::nullopt;
}

// Adds the exchange that a follow-up builds on when the transcript has no user line. The last
// recorded exchange is preferred; otherwise the pair is rebuilt from the entry, with empty texts
// left out, so none, one or two messages are added.
void seed_pair(const AppState& app, int64_t item_id, std::vector<ApiMessage>& out) {
  const EntryState* entry = find_entry(app.entries, item_id);
  if (entry && entry->last_exchange) {
    out.push_back({"user", entry->last_exchange->prompt});
    out.push_back({"assistant", entry->last_exchange->reply});
    return;
  }
  const std::optional<ClipItem> item = listed_item(app, item_id);
  if (!item) return;
  // When the entry keeps an original, that is the text that was asked about; `content` may by then
  // hold the answer.
  const std::string& asked = item->orig ? item->orig->content : item->content;
  if (!asked.empty()) out.push_back({"user", asked});
  // The setting decides where the answer is looked for: in the entry's own content or in its
  // separate result.
  std::string answer = app.saved_config.show_task_result ? item->content : item->ai_result.value_or("");
  if (!answer.empty()) out.push_back({"assistant", std::move(answer)});
}

bool start_worker(AppState& app, FollowupJob job) {
  // Stored before the thread starts, so that a stop can reach the worker from its first moment.
  app.entries[job.item_id].followup_stop = job.stop;
  auto started =
      spawn_worker("followup_thread", [body = std::move(job)]() mutable { followup_thread(std::move(body)); });
  if (started) return true;
  app.entries[job.item_id].followup_stop.reset();
  debug_log(started.error().full_text());
  return false;
}

// The turn in flight from now on.
void begin_turn(AppState& app, int64_t item_id) {
  EntryState& entry = app.entries[item_id];
  entry.chat_busy = true;
  entry.streamed_reply = false;
  entry.thinking_estimate = 0;
  increment_running_runs(*app.shared);
}

// Reverses the busy flag and the count of begin_turn and leaves a note in the chat. Call it once
// for a turn that did not start, or the count of runs goes wrong.
void end_failed_turn(AppState& app, int64_t item_id, std::string_view note) {
  app.entries[item_id].chat_busy = false;
  decrement_running_runs(*app.shared);
  append_chat_line(app.entries, item_id, ChatLine(ChatLine::Note{std::string(note)}));
}

FollowupJob job_for(AppState& app, int64_t item_id, std::string message) {
  FollowupJob job;
  job.ui = app.ui_tx;
  job.gui = app.ctx;
  job.shared = app.shared;
  job.item_id = item_id;
  // The job holds its own copy of the settings, so later edits do not affect a turn under way.
  job.config = app.saved_config;
  job.message = std::move(message);
  job.processes = app.platform.processes;
  return job;
}

// A conversation that OpenCode answered goes on as an OpenCode run of its task that
// continues the stored session; Claude Code would not know that session's id.
void start_opencode_followup(AppState& app, int64_t item_id, std::string message) {
  auto task = chat_task(app, item_id);
  // Added before the start is tried, so the user's message stays in the chat even if the start
  // fails; the text is copied here because the job takes it over below.
  append_chat_line(app.entries, item_id, ChatLine(ChatLine::User{message}));
  begin_turn(app, item_id);
  FollowupJob job = job_for(app, item_id, std::move(message));
  job.opencode_task = task;
  job.session_id = resume_id(app, item_id);
  // Without a task no worker is started, and the turn ends with the same note as a failed start.
  if (!task || !start_worker(app, std::move(job))) end_failed_turn(app, item_id, SESSION_START_FAILED_NOTE);
}

}  // namespace

bool is_new_session_one_shot(const std::optional<AiTask>& task) {
  return task && run_mode_of(*task) == RunMode::OneShot && task->session_mode == SessionMode::New;
}

// The order of the tests decides. A one-shot task with new sessions takes the follow-up route even
// if a session is live; a live session comes before any new one; an agent task comes before the
// OpenCode check; all else starts Claude.
ChatRoute chat_route(const AppState& app, int64_t item_id) {
  if (is_new_session_one_shot(chat_task(app, item_id))) return ChatRoute::Followup;
  const EntryState* entry = find_entry(app.entries, item_id);
  if (entry && entry->live_session) return ChatRoute::LiveSession;
  const AiTask* shared = session_task(app, item_id);
  if (shared && run_mode_of(*shared) == RunMode::Agent) return ChatRoute::NewAgent;
  if (chat_executor(app, item_id) == Executor::OpenCode) return ChatRoute::OpenCodeRun;
  return ChatRoute::NewClaude;
}

// False means only that a turn is still in flight and the message was not taken. Blank text and a
// failed start both give true, the latter with a note in the chat.
bool send_chat_message(AppState& app, int64_t item_id, std::string_view message) {
  const std::string text(trim_unicode(message));
  if (text.empty()) return true;
  if (entry_flag(app.entries, item_id, &EntryState::chat_busy)) return false;
  const ChatRoute route = chat_route(app, item_id);
  if (route == ChatRoute::Followup) {
    start_followup(app, item_id, text);
    return true;
  }
  if (route == ChatRoute::OpenCodeRun) {
    start_opencode_followup(app, item_id, text);
    return true;
  }
  // Reaches the transcript with the next saved change of the conversation.
  conversation_of(app.entries, item_id).emplace_back(ChatLine::User{text});
  begin_turn(app, item_id);
  EntryState& entry = app.entries[item_id];
  if (route == ChatRoute::LiveSession) {
    send_user_turn(*entry.live_session, text);
    return true;
  }
  std::vector<std::filesystem::path> folders;
  if (auto item = listed_item(app, item_id)) folders = item_session_files(entry_input(*item));
  const AiTask* task = session_task(app, item_id);
  const bool auto_approve = task && task->perm_mode == PermMode::Auto;
  // With no known session task the new session gets the cautious defaults: no automatic approval
  // and no thinking.
  const bool no_thinking = task ? task->no_thinking : true;
  bool started = false;
  if (route == ChatRoute::NewAgent) {
    auto model = agent_model_config(app.saved_config);
    // An agent session needs a configured model that speaks the Anthropic protocol and has a key.
    // Otherwise this note is added, and the general start-failed note follows it below.
    if (!model || model->protocol != ApiProtocol::Anthropic || model->api_key.empty()) {
      append_chat_line(app.entries, item_id, ChatLine(ChatLine::Note{AGENT_MODEL_NEEDED_NOTE}));
    } else {
      started = start_agent_session(app, item_id, *model, std::move(folders), auto_approve, no_thinking, {});
    }
  } else {
    started =
        start_claude_session(app, item_id, resume_id(app, item_id), std::move(folders), auto_approve, no_thinking);
  }
  // Looked up again because the start calls were given the whole app and set up the live session
  // in this entry.
  EntryState& after = app.entries[item_id];
  if (started && after.live_session) {
    send_user_turn(*after.live_session, text);
  } else if (!started) {
    end_failed_turn(app, item_id, SESSION_START_FAILED_NOTE);
  }
  return true;
}

// Builds the message list for a follow-up from the transcript, keeping user and assistant lines
// and leaving out other kinds such as notes. Without a transcript, or without a user line in it,
// the seed pair stands in.
std::vector<ApiMessage> followup_history(const AppState& app, int64_t item_id) {
  std::vector<ApiMessage> out;
  const EntryState* entry = find_entry(app.entries, item_id);
  if (!entry || !entry->chat_lines) {
    seed_pair(app, item_id, out);
    return out;
  }
  const auto& lines = *entry->chat_lines;
  const bool has_user = std::any_of(lines.begin(), lines.end(),
                                    [](const ChatLine& l) { return std::holds_alternative<ChatLine::User>(l.v); });
  if (!has_user) seed_pair(app, item_id, out);
  bool user_seen = false;
  for (const ChatLine& line : lines) {
    if (const auto* u = std::get_if<ChatLine::User>(&line.v)) {
      out.push_back({"user", u->text});
      user_seen = true;
    } else if (const auto* a = std::get_if<ChatLine::Assistant>(&line.v); a && user_seen) {
      // Assistant lines before the first user line are skipped. Lines of assistant A, user B,
      // assistant C give B and C; a lone assistant A gives just the seed pair, so the answer is
      // not sent twice.
      out.push_back({"assistant", a->text});
    }
  }
  return out;
}

void start_followup(AppState& app, int64_t item_id, std::string message) {
  // Taken before the new message joins the transcript: the worker passes the message separately,
  // and it would otherwise be in the history as well.
  std::vector<ApiMessage> history = followup_history(app, item_id);
  auto task = chat_task(app, item_id);
  const bool no_thinking = task ? task->no_thinking : true;
  append_chat_line(app.entries, item_id, ChatLine(ChatLine::User{message}));
  app.entries[item_id].chat_busy = true;
  increment_running_runs(*app.shared);
  FollowupJob job = job_for(app, item_id, std::move(message));
  job.history = std::move(history);
  job.no_thinking = no_thinking;
  if (!start_worker(app, std::move(job))) {
    app.entries[item_id].chat_busy = false;
    decrement_running_runs(*app.shared);
    append_chat_line(app.entries, item_id, ChatLine(ChatLine::Note{"追问失败: 无法启动后台线程"}));
  }
}

// Ends the turn for the user at once, without waiting for the worker. `running_runs` is left alone
// because the worker lowers it when it returns; lowering it here too would count the turn twice.
// Dropping the stop source makes a second stop do nothing.
void stop_followup(AppState& app, int64_t item_id) {
  EntryState* entry = find_entry(app.entries, item_id);
  if (!entry || !entry->chat_busy || !entry->followup_stop) return;
  entry->followup_stop->request_stop();
  entry->followup_stop.reset();
  entry->chat_busy = false;
  append_chat_line(app.entries, item_id, ChatLine(ChatLine::Note{FOLLOWUP_STOPPED_NOTE}));
}

void followup_thread(FollowupJob job) {
  // The user's stop ends what the thread waits for, as the quit does.
  const ThreadStopAlso user_stop(job.stop.get_token());
  // This failure stands if an OpenCode turn has no process service; the other paths overwrite it.
  Result<RunOutcome> outcome = fail("no process service");
  if (job.opencode_task) {
    auto model = check_cli_model_config(job.config, CliKind::OpenCode);
    const auto command = resolve_cli_command(CliKind::OpenCode, job.config.opencode_path);
    if (!model) {
      outcome = fail(model.error());
    } else if (job.processes) {
      const auto workspace = workspace_dir(job.item_id);
      std::error_code ec;
      std::filesystem::create_directories(workspace, ec);  // a failure shows up in the run itself
      // The run gets an empty event sender, so its answer arrives whole in the FollowupReply
      // instead of as session events.
      outcome = run_cli_task(*job.processes, *job.opencode_task, job.message, Sender<SessionEvent>{}, job.session_id,
                             workspace, command, *model);
    }
  } else {
    outcome = api_followup(job.config, job.message, std::move(job.history), job.no_thinking);
  }
  ui_message::FollowupReply reply{job.item_id, !outcome, outcome ? outcome->text : outcome.error().full_text()};
  // Comes before the stop check, so that a stopped turn is counted down too.
  decrement_running_runs(*job.shared);
  // The answer of a stopped turn is dropped: its note is already in the chat, and the user may
  // have begun another turn that a late reply would disturb.
  if (job.stop.stop_requested()) return;
  job.ui.send(std::move(reply));
  // Also while hidden: the hidden frame applies the answer and writes the transcript.
  if (job.gui) job.gui->request_repaint();
}

}  // namespace vorrel
