/*
 * Applies the messages of live sessions and follow-ups to an entry's state, and works out which
 * task and engine its conversation belongs to. A session turn brings events that append chat
 * lines, then a final that ends it as success or failure; an exit closes whatever is still open.
 * Session messages carry a serial and are dropped once the entry has a newer session. A set
 * running_task_name marks the turn as a counted task run, otherwise it is a plain chat turn.
 * Whoever ends the run takes that name away, so the run is counted down once.
 */
#include "app/runs/conversation.h"

#include <fmt/format.h>

#include <utility>

#include "app/runs/balance.h"
#include "app/runs/dispatch.h"
#include "app/runs/permission.h"
#include "app/runs/results.h"
#include "app/state/app_state.h"
#include "app/threads/notify.h"
#include "base/text.h"
#include "config/debug_log.h"
#include "config/sessions.h"

namespace vorrel {

namespace {

// A message of a session that an entry's newer session has replaced: the entry's
// state belongs to the newer one now.
bool is_stale(const AppState& app, int64_t item_id, uint64_t session) {
  // An entry without state or without a recorded serial is not stale, so its messages pass. After
  // register_session moves an entry from serial 4 to 5, a late message carrying 4 is dropped.
  const EntryState* entry = find_entry(app.entries, item_id);
  return entry && entry->session_serial && *entry->session_serial != session;
}

// The entry's live session stays while the user looks at it or a card waits on it.
void release_unless_wanted(AppState& app, int64_t item_id) {
  if (app.history.chat_item == item_id || entry_flag(app.entries, item_id, &EntryState::pending_permission_item))
    return;
  drop_live_session(app, item_id);
}

// Takes back running_item, set by accept_run, and the run_count raised by count_started_run. The
// counter in app.shared is not touched here. Callers clear running_task_name first, so a later
// exit message finds no run to finish.
void finish_session_run(AppState& app, int64_t item_id) {
  app.entries[item_id].running_item = false;
  if (app.run_count > 0) --app.run_count;
}

void announce_finished_run(AppState& app, int64_t item_id, const std::string& task, const std::string& text) {
  // session_model was stored when the session started, so the balance asked for is that of the
  // model the run used, even if the settings have changed since.
  refresh_balance_after_task(app, app.entries[item_id].session_model);
  remember_recent_task(app, task);
  if (app.platform.notify) {
    show_toast(*app.platform.notify, fmt::format("AI 任务「{}」完成", task), cut_chars(text, RESULT_TOAST_CHARS));
  }
  set_toast(app, finished_toast_text(app, task));
}

// A turn that ended without its tools' results: they will never come, and a spinner
// left on the line would say the tool is still at work.
void settle_running_tools(AppState& app, int64_t id) {
  EntryState* entry = find_entry(app.entries, id);
  if (!entry || !entry->chat_lines) return;
  for (ChatLine& line : *entry->chat_lines) {
    if (auto* tool = std::get_if<ChatLine::Tool>(&line.v); tool && tool->state == ToolState::Running)
      tool->state = ToolState::Failed;
  }
}

// Ends a failed or stopped turn. A stop is recognised only by its text being equal to
// INTERRUPTED_TEXT; with any other wording it would be logged and announced as a failure.
void session_turn_failed(AppState& app, int64_t id, const std::string& e) {
  bool interrupted = e == INTERRUPTED_TEXT;
  if (!interrupted) debug_log(fmt::format("会话轮失败 (item {}): {}", id, e));
  EntryState& entry = app.entries[id];
  if (auto& running = entry.running_task_name) {
    std::string task = std::move(*running);
    // Moving the string out leaves the optional engaged, so it has to be reset. Otherwise a
    // following exit message would finish the same run again.
    running.reset();
    finish_session_run(app, id);
    refresh_balance_after_task(app, entry.session_model);  // a failed turn may have cost as well
    if (!interrupted && app.platform.notify)
      show_toast(*app.platform.notify, fmt::format("AI 任务「{}」失败", task), e);
  }
  entry.streamed_reply = false;
  // No result will come to paste. A quick paste waiting on another entry is left alone.
  if (app.quick_paste_item == id) app.quick_paste_item.reset();
  settle_running_tools(app, id);
  append_chat_line(app.entries, id, ChatLine(ChatLine::Note{e}));
  set_toast(app, interrupted ? std::string("已停止") : fmt::format("执行失败: {}", e));
}

// The session id and the result are stored for both kinds of turn; after that a chat turn only
// updates the conversation, while a task run is also finished, announced and pasted.
void session_turn_succeeded(AppState& app, int64_t id, const RunOutcome& o) {
  if (o.session_id) app.entries[id].item_session_id = *o.session_id;
  // The reply is kept whenever the entry is still stored, also when the list on
  // show is filtered and does not hold it.
  if (auto former = former_entry_for_result(app, id)) store_result_on_entry(app, id, o.text, o.session_id, *former);
  EntryState& entry = app.entries[id];
  if (!entry.running_task_name) {
    // Text events have already put a streamed reply in the chat, so adding o.text would show it
    // twice. Taking the flag also resets it for the next chat turn.
    const bool streamed = std::exchange(entry.streamed_reply, false);
    if (!streamed) append_chat_line(app.entries, id, ChatLine(ChatLine::Assistant{o.text}));
    set_toast(app, "对话已更新");
    return;
  }
  std::string task = std::move(*entry.running_task_name);
  entry.running_task_name.reset();
  finish_session_run(app, id);
  announce_finished_run(app, id, task, o.text);
  paste_quick_result(app, id);
}

}  // namespace

std::string_view engine_label(Executor executor) {
  switch (executor) {
    case Executor::OpenCode:
      return "OpenCode";
    case Executor::Api:
      return "内嵌 Agent";
    case Executor::Claude:
      break;
  }
  return "Claude Code";
}

// The first name that is set decides, even when no configured task bears it. With a running task
// "A" and a session task "B" the answer is "A"; if "A" is no longer in the configuration the
// result is empty and "B" is not tried.
std::optional<AiTask> chat_task(const AppState& app, int64_t item_id) {
  std::optional<std::string> name;
  if (const EntryState* entry = find_entry(app.entries, item_id)) {
    for (const auto* n : {&entry->running_task_name, &entry->session_task_name, &entry->item_task_name}) {
      if (*n) {
        name = **n;
        break;
      }
    }
  }
  if (!name) {
    // The entry's own task name, while the entry is in the list.
    if (const ClipItem* held = app.history.held(item_id)) {
      name = held->task_name;
    } else if (app.history.position(item_id)) {
      // The list has a place for the entry but does not hold it, so it is looked up through the
      // shared state. An entry outside the list gets no lookup.
      if (auto entry = find_entry(app.history, *app.shared, item_id)) name = entry->task_name;
    }
  }
  if (!name) return std::nullopt;
  for (const AiTask& t : app.saved_config.tasks) {
    if (t.name == *name) return t;
  }
  return std::nullopt;
}

Executor chat_executor(const AppState& app, int64_t item_id) {
  auto task = chat_task(app, item_id);
  return task ? task->executor : Executor::Claude;
}

std::string_view chat_engine_label(const AppState& app, int64_t item_id) {
  return engine_label(chat_executor(app, item_id));
}

// For a shared session the id is also filed under the task name, where run_claude_code finds it to
// resume the conversation, possibly from another entry.
void apply_session_id(AppState& app, const ui_message::SessionId& m) {
  if (is_stale(app, m.item_id, m.session)) return;
  EntryState& entry = app.entries[m.item_id];
  if (const auto& task = entry.session_task_name) {
    auto known = app.cli_sessions.find(*task);
    // A repeated, unchanged id does not cause another save.
    if (known == app.cli_sessions.end() || known->second != m.session_id) {
      app.cli_sessions[*task] = m.session_id;
      (void)save_cli_sessions(app.cli_sessions);  // the map in memory keeps the id
    }
  }
  entry.item_session_id = m.session_id;
}

void apply_session_event(AppState& app, ui_message::Session& m) {
  if (is_stale(app, m.item_id, m.session)) return;
  const int64_t id = m.item_id;
  std::visit(
      [&](auto& e) {
        using E = std::decay_t<decltype(e)>;
        namespace ev = session_event;
        if constexpr (std::is_same_v<E, ev::Text>) {
          // Tells session_turn_succeeded that the reply is already in the chat.
          app.entries[id].streamed_reply = true;
          append_chat_line(app.entries, id, ChatLine(ChatLine::Assistant{std::move(e.text)}));
        } else if constexpr (std::is_same_v<E, ev::Thinking>) {
          append_chat_line(app.entries, id, ChatLine(ChatLine::Thinking{std::move(e.text)}));
        } else if constexpr (std::is_same_v<E, ev::ToolUse>) {
          set_toast(app, fmt::format("正在执行: {}", e.name));
          append_chat_line(app.entries, id,
                           ChatLine(ChatLine::Tool{std::move(e.id), std::move(e.name), std::move(e.brief)}));
        } else if constexpr (std::is_same_v<E, ev::ToolResult>) {
          auto& lines = conversation_of(app.entries, id);
          bool found = false;
          // Searched from the end, so the newest line with this id gets the result and the search
          // stops there.
          for (auto it = lines.rbegin(); it != lines.rend() && !found; ++it) {
            auto* tool = std::get_if<ChatLine::Tool>(&it->v);
            if (tool && tool->tool_use_id == e.id) {
              tool->state = e.is_error ? ToolState::Failed : ToolState::Ok;
              found = true;
            }
          }
          // A result whose tool line is not found is kept as a note instead of being lost.
          if (!found) lines.emplace_back(ChatLine::Note{fmt::format("工具结果: {}", e.text)});
          // The lines were changed directly and not through append_chat_line, so the transcript is
          // saved here.
          save_transcript(app.entries, id);
        } else if constexpr (std::is_same_v<E, ev::PermissionRequest>) {
          permission_request_arrived(app, id, e);
        } else if constexpr (std::is_same_v<E, ev::CancelRequest>) {
          permission_request_withdrawn(app, id, e.request_id);
        } else if constexpr (std::is_same_v<E, ev::ThinkingTokens>) {
          // The count replaces the former estimate and is not added to it.
          app.entries[id].thinking_estimate = e.count;
        } else if constexpr (std::is_same_v<E, ev::Status>) {
          append_chat_line(app.entries, id, ChatLine(ChatLine::Note{std::move(e.text)}));
        }
        // SessionId, Final and Exited come as messages of their own.
      },
      m.event);
}

// The turn's busy state is cleared before the outcome is applied, and the session is released
// last, after the result or the error has been recorded.
void apply_session_final(AppState& app, ui_message::SessionFinal& m) {
  if (is_stale(app, m.item_id, m.session)) return;
  const int64_t id = m.item_id;
  EntryState& entry = app.entries[id];
  entry.chat_busy = false;
  entry.thinking_estimate.reset();
  entry.artifact_cache.reset();
  if (m.result) {
    session_turn_succeeded(app, id, *m.result);
  } else {
    session_turn_failed(app, id, m.result.error().full_text());
  }
  release_unless_wanted(app, id);
}

// Success and failure both end the turn. An error becomes a note, not an assistant line, which
// keeps it out of the history built from user and assistant lines.
void apply_followup_reply(AppState& app, ui_message::FollowupReply& m) {
  app.entries[m.item_id].chat_busy = false;
  ChatLine line = m.is_error ? ChatLine(ChatLine::Note{fmt::format("追问失败: {}", m.text)})
                             : ChatLine(ChatLine::Assistant{std::move(m.text)});
  append_chat_line(app.entries, m.item_id, std::move(line));
}

// An exit after a final finds neither chat_busy nor running_task_name set, so it just drops the
// handle and settles cards. In the middle of a turn it also ends the run and leaves a note. The
// stale check comes before the drop, or the exit of a replaced session would close its successor.
void apply_session_exited(AppState& app, const ui_message::SessionExited& m) {
  const int64_t id = m.item_id;
  debug_log(fmt::format("会话进程退出 (item {}): {}", id, m.text));
  if (is_stale(app, id, m.session)) return;
  drop_live_session(app, id);
  const bool busy = std::exchange(app.entries[id].chat_busy, false);
  // Cards of a session that has gone can never be answered; left waiting they would
  // keep the entry's next session alive after its turn.
  settle_permissions_of_ended_session(app, id);
  if (auto& running = app.entries[id].running_task_name) {
    std::string task = std::move(*running);
    running.reset();
    finish_session_run(app, id);
    set_toast(app, fmt::format("任务「{}」中断: {}", task, m.text));
  }
  if (busy) {
    settle_running_tools(app, id);
    append_chat_line(app.entries, id, ChatLine(ChatLine::Note{fmt::format("会话进程退出: {}", m.text)}));
  }
  update_pending_permission(app, id);
}

}  // namespace vorrel
