/*
 * Applies the messages of AI sessions to the App's per-entry state: chat lines, session ids, run
 * bookkeeping and permission cards. Session messages are first checked against the entry's current
 * session serial, so a replaced session cannot touch its successor's state. Events stream in
 * during a turn, a final message closes the turn, and an exit cleans up whatever the final did
 * not. An entry in running_task_names marks a counted task run; whichever handler removes it also
 * ends the run, which keeps run_count from being lowered twice.
 */
#include "app/conversation.h"

#include <fmt/format.h>

#include "app/app.h"
#include "app/balance.h"
#include "app/dispatch.h"
#include "app/notify.h"
#include "app/permission.h"
#include "app/pump.h"
#include "base/text.h"
#include "config/debug_log.h"
#include "config/sessions.h"

namespace vorrel {

namespace {

// A message of a session that an entry's newer session has replaced: the entry's
// state belongs to the newer one now.
bool is_stale(const App& app, int64_t item_id, uint64_t session) {
  // An entry without a recorded serial accepts every message. With serial 7 recorded, a message
  // from session 6 is stale.
  auto it = app.session_serials.find(item_id);
  return it != app.session_serials.end() && it->second != session;
}

// The entry's live session stays while the user looks at it or a card waits on it.
void release_unless_wanted(App& app, int64_t item_id) {
  if (app.chat_view == item_id || app.history.pending_permission_items.count(item_id)) return;
  drop_live_session(app, item_id);
}

// Call it only after taking the entry out of running_task_names; follow-up turns were never
// counted and must not lower run_count.
void finish_session_run(App& app, int64_t item_id) {
  app.history.running_items.erase(item_id);
  if (app.run_count > 0) --app.run_count;
}

void announce_finished_run(App& app, const std::string& task, const std::string& text) {
  refresh_balance_after_task(app, task);
  remember_recent_task(app, task);
  if (app.platform.notify) {
    show_toast(*app.platform.notify, fmt::format("AI 任务「{}」完成", task), cut_chars(text, RESULT_TOAST_CHARS));
  }
  set_toast(app, finished_toast_text(app, task));
}

void session_turn_failed(App& app, int64_t id, const std::string& e) {
  // A stop by the user arrives as an error too and is told apart by its exact text. It skips the
  // log and the system notification, but still ends the run and refreshes the balance.
  bool interrupted = e == INTERRUPTED_TEXT;
  if (!interrupted) debug_log(fmt::format("会话轮失败 (item {}): {}", id, e));
  if (auto it = app.running_task_names.find(id); it != app.running_task_names.end()) {
    // The name is moved out first because erase invalidates the iterator.
    std::string task = std::move(it->second);
    app.running_task_names.erase(it);
    finish_session_run(app, id);
    refresh_balance_after_task(app, task);  // a failed turn may have cost as well
    if (!interrupted && app.platform.notify)
      show_toast(*app.platform.notify, fmt::format("AI 任务「{}」失败", task), e);
  }
  // Otherwise the entry's next reply would pass for already streamed and never be added to the
  // chat.
  app.streamed_reply.erase(id);
  // A failed turn has nothing to paste, and a later turn must not trigger the paste.
  if (app.quick_paste_item == id) app.quick_paste_item.reset();
  append_chat_line(app.chat_lines, id, ChatLine(ChatLine::Note{e}));
  set_toast(app, interrupted ? std::string("已停止") : fmt::format("执行失败: {}", e));
}

void session_turn_succeeded(App& app, int64_t id, const RunOutcome& o) {
  if (o.session_id) app.item_session_ids[id] = *o.session_id;
  // The reply is kept whenever the entry is still stored, also when the list on
  // show is filtered and does not hold it.
  if (auto former = former_entry_for_result(app, id)) store_result_on_entry(app, id, o.text, o.session_id, *former);
  auto it = app.running_task_names.find(id);
  // No running task means this was a follow-up in the chat: no run to end, no notification and no
  // paste.
  if (it == app.running_task_names.end()) {
    // erase returns 1 when text events already put the reply into the chat, and 0 when nothing was
    // streamed, so the full text is added just once.
    if (!app.streamed_reply.erase(id)) append_chat_line(app.chat_lines, id, ChatLine(ChatLine::Assistant{o.text}));
    set_toast(app, "对话已更新");
    return;
  }
  std::string task = std::move(it->second);
  app.running_task_names.erase(it);
  finish_session_run(app, id);
  announce_finished_run(app, task, o.text);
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
  // Outside the switch, so that a value matching no case still returns a label.
  return "Claude Code";
}

// The first source that knows the entry decides: the running task, the session's, the entry's
// remembered one, then the history list. If the name found is no longer among the saved tasks, the
// result is empty; later sources are not tried.
std::optional<AiTask> chat_task(const App& app, int64_t item_id) {
  std::optional<std::string> name;
  for (const auto* names : {&app.running_task_names, &app.session_task_names, &app.item_task_names}) {
    if (auto it = names->find(item_id); it != names->end()) {
      name = it->second;
      break;
    }
  }
  if (!name) {
    for (const ClipItem& item : app.history.items) {
      if (item.id == item_id) {
        name = item.task_name;
        break;
      }
    }
  }
  if (!name) return std::nullopt;
  for (const AiTask& t : app.saved_config.tasks) {
    if (t.name == *name) return t;
  }
  return std::nullopt;
}

// Falls back to Claude when the task is unknown or was deleted.
Executor chat_executor(const App& app, int64_t item_id) {
  auto task = chat_task(app, item_id);
  return task ? task->executor : Executor::Claude;
}

std::string_view chat_engine_label(const App& app, int64_t item_id) {
  return engine_label(chat_executor(app, item_id));
}

// Keeps the id twice: by task name in cli_sessions and by entry in item_session_ids. The file is
// written only when the task's id is new or different.
void apply_session_id(App& app, const ui_message::SessionId& m) {
  if (is_stale(app, m.item_id, m.session)) return;
  if (auto t = app.session_task_names.find(m.item_id); t != app.session_task_names.end()) {
    auto known = app.cli_sessions.find(t->second);
    if (known == app.cli_sessions.end() || known->second != m.session_id) {
      app.cli_sessions[t->second] = m.session_id;
      (void)save_cli_sessions(app.cli_sessions);  // the map in memory keeps the id
    }
  }
  app.item_session_ids[m.item_id] = m.session_id;
}

void apply_session_event(App& app, ui_message::Session& m) {
  if (is_stale(app, m.item_id, m.session)) return;
  const int64_t id = m.item_id;
  std::visit(
      [&](auto& e) {
        using E = std::decay_t<decltype(e)>;
        namespace ev = session_event;
        if constexpr (std::is_same_v<E, ev::Text>) {
          // Marks the reply as streamed, so session_turn_succeeded does not add the same text
          // again.
          app.streamed_reply.insert(id);
          append_chat_line(app.chat_lines, id, ChatLine(ChatLine::Assistant{std::move(e.text)}));
        } else if constexpr (std::is_same_v<E, ev::Thinking>) {
          append_chat_line(app.chat_lines, id, ChatLine(ChatLine::Thinking{std::move(e.text)}));
        } else if constexpr (std::is_same_v<E, ev::ToolUse>) {
          // The toast must come before the next statement, which moves the name away.
          set_toast(app, fmt::format("正在执行: {}", e.name));
          append_chat_line(app.chat_lines, id,
                           ChatLine(ChatLine::Tool{std::move(e.id), std::move(e.name), std::move(e.brief)}));
        } else if constexpr (std::is_same_v<E, ev::ToolResult>) {
          auto& lines = conversation_of(app.chat_lines, id);
          bool found = false;
          // Searches from the newest line back, since the matching tool call is usually near the
          // end, and stops at the first match.
          for (auto it = lines.rbegin(); it != lines.rend() && !found; ++it) {
            auto* tool = std::get_if<ChatLine::Tool>(&it->v);
            if (tool && tool->tool_use_id == e.id) {
              tool->state = e.is_error ? ToolState::Failed : ToolState::Ok;
              found = true;
            }
          }
          // A result without a matching tool line still shows up, as a note.
          if (!found) lines.emplace_back(ChatLine::Note{fmt::format("工具结果: {}", e.text)});
          // The tool line was changed in place rather than appended, so the transcript is saved
          // explicitly.
          save_transcript(app.chat_lines, id);
        } else if constexpr (std::is_same_v<E, ev::PermissionRequest>) {
          permission_request_arrived(app, id, e);
        } else if constexpr (std::is_same_v<E, ev::CancelRequest>) {
          permission_request_withdrawn(app, id, e.request_id);
        } else if constexpr (std::is_same_v<E, ev::ThinkingTokens>) {
          // Each count replaces the previous estimate; they are not summed.
          app.thinking_estimates[id] = e.count;
        } else if constexpr (std::is_same_v<E, ev::Status>) {
          append_chat_line(app.chat_lines, id, ChatLine(ChatLine::Note{std::move(e.text)}));
        }
        // SessionId, Final and Exited come as messages of their own.
      },
      m.event);
}

// The turn's busy mark and estimate go first, whatever the outcome. Releasing the session comes
// last, after the result has been handled.
void apply_session_final(App& app, ui_message::SessionFinal& m) {
  if (is_stale(app, m.item_id, m.session)) return;
  const int64_t id = m.item_id;
  app.history.chat_busy.erase(id);
  app.thinking_estimates.erase(id);
  app.artifact_cache.erase(id);
  if (m.result) {
    session_turn_succeeded(app, id, *m.result);
  } else {
    session_turn_failed(app, id, m.result.error().full_text());
  }
  release_unless_wanted(app, id);
}

// Unlike the session messages, this reply is taken without a serial check.
void apply_followup_reply(App& app, ui_message::FollowupReply& m) {
  app.history.chat_busy.erase(m.item_id);
  ChatLine line = m.is_error ? ChatLine(ChatLine::Note{fmt::format("追问失败: {}", m.text)})
                             : ChatLine(ChatLine::Assistant{std::move(m.text)});
  append_chat_line(app.chat_lines, m.item_id, std::move(line));
}

void apply_session_exited(App& app, const ui_message::SessionExited& m) {
  const int64_t id = m.item_id;
  // Logged before the stale check, so the exit of a replaced session is recorded too.
  debug_log(fmt::format("会话进程退出 (item {}): {}", id, m.text));
  if (is_stale(app, id, m.session)) return;
  drop_live_session(app, id);
  // Still busy means the process ended in the middle of a turn. After a normal final message the
  // mark is already gone, and the exit adds no note to the chat.
  bool busy = app.history.chat_busy.erase(id) > 0;
  // Cards of a session that has gone can never be answered; left waiting they would
  // keep the entry's next session alive after its turn.
  settle_permissions_of_ended_session(app, id);
  // Found only when no final message ended the run, so the run is closed here instead.
  if (auto it = app.running_task_names.find(id); it != app.running_task_names.end()) {
    std::string task = std::move(it->second);
    app.running_task_names.erase(it);
    finish_session_run(app, id);
    set_toast(app, fmt::format("任务「{}」中断: {}", task, m.text));
  }
  if (busy) append_chat_line(app.chat_lines, id, ChatLine(ChatLine::Note{fmt::format("会话进程退出: {}", m.text)}));
  update_pending_permission(app, id);
}

}  // namespace vorrel
