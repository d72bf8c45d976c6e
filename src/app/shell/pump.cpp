/*
 * Turns what background work reported into changes of the App. A call first takes in history
 * reads, then reloads the list if the shared flag was raised, then empties the channel, with one
 * visit picking the handler by message type. Some handlers move strings out of the message, so it
 * is spent once applied. A finished run takes the longest path: counters first, then either the
 * failure toast or the conversation, the sessions, the result text and the quick paste.
 */
#include "app/shell/pump.h"
#include "app/runs/results.h"

#include <fmt/format.h>

#include <algorithm>

#include "app/runs/balance.h"
#include "app/runs/conversation.h"
#include "app/runs/dispatch.h"
#include "app/shell/app.h"
#include "app/threads/notify.h"
#include "app/views/settings/model_jobs.h"
#include "base/hash.h"
#include "config/debug_log.h"
#include "config/sessions.h"

namespace vorrel {

namespace {

// The pointer reaches into config.tasks and holds only until that vector changes. Null means no
// task has the name; of two with the same name the first is found.
const AiTask* find_task(const Config& config, const std::string& name) {
  auto it = std::find_if(config.tasks.begin(), config.tasks.end(), [&](const AiTask& t) { return t.name == name; });
  return it == config.tasks.end() ? nullptr : &*it;
}

void apply_touched_file(App& app, ui_message::TouchedFile& m) {
  EntryState& entry = app.entries[m.item_id];
  auto& files = entry.touched_files;
  if (std::find(files.begin(), files.end(), m.path) == files.end()) files.push_back(std::move(m.path));
  // Dropped for a path already listed too, as the same file may have been touched again.
  entry.artifact_cache.reset();
}

void apply_rule_hit(App& app, ui_message::RuleHit& m) {
  // Either count being nonzero skips the rule. The hit is dropped, not queued: nothing runs it
  // once the other run ends.
  if (app.shared->running_runs.load() != 0 || app.run_count != 0) {
    debug_log(fmt::format("自动任务「{}」跳过（有任务运行中）", m.task.name));
    set_toast(app, fmt::format("已跳过自动任务「{}」（有任务运行中）", m.task.name));
    return;
  }
  debug_log(fmt::format("自动规则「{}」命中，执行任务「{}」", m.rule, m.task.name));
  if (app.platform.notify) {
    show_toast(*app.platform.notify, "自动任务已触发", fmt::format("规则「{}」→ 任务「{}」", m.rule, m.task.name));
  }
  run_task(app, m.task, m.item, RunOrigin::Rule);
}

// A finished one-shot API conversation of a "new" task shows its prompt and reply,
// unless the entry already holds more than the line it was seeded with.
void seed_conversation(App& app, int64_t id, const std::string& prompt, const std::string& reply) {
  auto& lines = conversation_of(app.entries, id);
  // A lone line counts as the seed only when it is the assistant's. A lone user line, or two lines
  // of any kind, is left as it stands, and the transcript is saved either way.
  bool only_seed = lines.size() == 1 && std::holds_alternative<ChatLine::Assistant>(lines[0].v);
  if (lines.empty() || only_seed) {
    lines.clear();
    lines.emplace_back(ChatLine::User{prompt});
    lines.emplace_back(ChatLine::Assistant{reply});
  }
  save_transcript(app.entries, id);
}

void apply_run_finished(App& app, ui_message::RunFinished& m) {
  const int64_t id = m.item_id;
  // Stops at zero, so a surplus finish cannot make the count negative and block rules through the
  // nonzero test. This and the steps down to the balance refresh come before the result is looked
  // at, so a failed run is cleared as well.
  if (app.run_count > 0) --app.run_count;
  app.entries[id].running_item = false;
  app.entries[id].artifact_cache.reset();
  refresh_balance_after_task(app, m.model);

  if (!m.result) {
    std::string text = fmt::format("任务「{}」失败: {}", m.task_name, m.result.error().full_text());
    debug_log(text);
    set_toast(app, std::move(text));
    // A paste waiting on this entry is given up with the failed run; one waiting on another entry
    // stays.
    if (app.quick_paste_item == id) app.quick_paste_item.reset();
    return;
  }
  const RunOutcome* o = &*m.result;
  remember_recent_task(app, m.task_name);
  // Looked up by name when the run ends, so it is null if the saved configuration no longer has
  // that task. The exchange and history are still kept then; only the steps that depend on the
  // task's mode are passed over.
  const AiTask* task = find_task(app.saved_config, m.task_name);
  if (o->exchange) {
    const auto& [prompt, reply] = *o->exchange;
    app.entries[id].last_exchange = LastExchange{m.task_name, prompt, reply};
    if (task && run_mode_of(*task) == RunMode::OneShot && task->session_mode == SessionMode::New) {
      seed_conversation(app, id, prompt, reply);
    }
  }
  if (o->history) {
    app.api_sessions[m.task_name] = *o->history;
    (void)save_api_sessions(app.api_sessions);  // memory keeps the conversation
  }
  // In other modes, or when the run gave no session id, an id stored earlier under this task name
  // stays in place.
  if (task && run_mode_of(*task) == RunMode::OpenCode && task->session_mode == SessionMode::Reuse && o->session_id) {
    app.cli_sessions[m.task_name] = *o->session_id;
    // The map in memory keeps the id; a failed save is ignored.
    (void)save_cli_sessions(app.cli_sessions);
  }
  const ClipItem former = m.item.orig ? *m.item.orig : m.item;
  store_result_on_entry(app, id, o->text, o->session_id, former);
  set_toast(app, finished_toast_text(app, m.task_name));
  // Given just the entry's id, so it comes after the result has been stored there.
  paste_quick_result(app, id);
}

// These overloads serve the last branch of apply_message. A message type with neither a branch nor
// an overload here does not compile.
void apply_job_result(App& app, ui_message::ConfigTestResult& m) { apply_config_test(app, m); }

void apply_job_result(App& app, ui_message::ModelList& m) { apply_model_list(app, m); }

void apply_job_result(App& app, ui_message::BalanceResult& m) { apply_balance_result(app, m); }

void apply_message(App& app, UiMessage& message) {
  std::visit(
      [&](auto& m) {
        using M = std::decay_t<decltype(m)>;
        namespace um = ui_message;
        if constexpr (std::is_same_v<M, um::Toast>) {
          set_toast(app, std::move(m.text));
        } else if constexpr (std::is_same_v<M, um::TouchedFile>) {
          apply_touched_file(app, m);
        } else if constexpr (std::is_same_v<M, um::ToggleMonitor>) {
          if (app.platform.secret) {
            set_toast(app, toggle_monitoring(*app.shared, app.saved_config, app.config, *app.platform.secret));
          }
        } else if constexpr (std::is_same_v<M, um::RuleHit>) {
          apply_rule_hit(app, m);
        } else if constexpr (std::is_same_v<M, um::RunFinished>) {
          apply_run_finished(app, m);
        } else if constexpr (std::is_same_v<M, um::SessionId>) {
          apply_session_id(app, m);
        } else if constexpr (std::is_same_v<M, um::Session>) {
          apply_session_event(app, m);
        } else if constexpr (std::is_same_v<M, um::SessionFinal>) {
          apply_session_final(app, m);
        } else if constexpr (std::is_same_v<M, um::FollowupReply>) {
          apply_followup_reply(app, m);
        } else if constexpr (std::is_same_v<M, um::SessionExited>) {
          apply_session_exited(app, m);
        } else if constexpr (std::is_same_v<M, um::UpdateAvailable>) {
          // Both layers must hold a value: a failed check or an empty answer leaves the present
          // notice alone.
          if (m.result && *m.result) app.update_notice = std::move(**m.result);
        } else {
          apply_job_result(app, m);
        }
      },
      message);
}

}  // namespace

void pump_events(App& app) {
  take_history_reads(app.history, *app.shared);
  // The flag is read and cleared in one step before the reload, so a change made during the reload
  // raises it again for the next call.
  if (app.shared->history_changed.exchange(false)) reload_list(app);
  while (auto message = app.ui_rx.try_recv()) apply_message(app, *message);
}

}  // namespace vorrel
