#include "app/views/chat/chat_view.h"

#include <imgui.h>
#include <imgui_internal.h>

#include "app/runs/chat_send.h"
#include "app/runs/conversation.h"
#include "app/state/app_state.h"
#include "app/state/transcript.h"
#include "app/views/chat/chat_parts.h"
#include "base/text.h"
#include "db/item.h"
#include "ui/widgets/bottom_panel.h"
#include "ui/widgets/scroll_area.h"
#include "ui/widgets/text_view.h"

namespace vorrel {

namespace {

// The in-window toast's window, as the frame draws it.
constexpr const char* TOAST_WINDOW_NAME = "toast";
constexpr float TOAST_GAP = 6;

const AiTask* task_named(const Config& config, const std::optional<std::string>& name) {
  if (!name) return nullptr;
  for (const AiTask& t : config.tasks)
    if (t.name == *name) return &t;
  return nullptr;
}

std::optional<std::string> header_task_name(const AppState& app, const ClipItem& entry) {
  if (const EntryState* s = find_entry(app.entries, entry.id)) {
    for (const auto* n : {&s->running_task_name, &s->session_task_name, &s->item_task_name})
      if (*n) return *n;
  }
  return entry.task_name;
}

// The room the reply box leaves below it for the in-window toast: the toast lies over
// the window's foot, where the box is, and stays for as long as a run (a session that
// waits on a card) goes on; the box stands above such a toast while it shows there. A
// toast of a few seconds moves nothing: the box would jump under the pointer. Measured
// by where the toast was drawn in the last frame.
float toast_room(const AppState& app, int64_t item_id, float box_height) {
  const EntryState* entry = find_entry(app.entries, item_id);
  const bool lasting = app.run_count > 0 || (entry && entry->pending_permission_item);
  if (!lasting || !toast_visible(app, MonoClock::now())) return 0;
  const ImGuiWindow* toast = ImGui::FindWindowByName(TOAST_WINDOW_NAME);
  if (!toast || !toast->WasActive) return 0;
  const ImVec2 at = ImGui::GetWindowPos();
  const float foot = at.y + ImGui::GetWindowContentRegionMax().y;
  const float left = at.x + ImGui::GetWindowContentRegionMin().x, right = at.x + ImGui::GetWindowContentRegionMax().x;
  const ImRect r = toast->Rect();
  const bool over = r.Max.x > left && r.Min.x < right && r.Max.y > foot - box_height && r.Min.y < foot;
  return over ? foot - r.Min.y + TOAST_GAP : 0;
}

MarkdownStyle markdown_style(AppState& app) {
  return MarkdownStyle{.mono = app.fonts.get(TextStyle::Monospace), .list_indent = 2, .shell = app.platform.shell};
}

void line_view(AppState& app, ChatViewState& view, const ChatServices& svc, const ClipItem& entry) {
  const int64_t id = entry.id;
  if (auto name = task_config_link(chat_engine_label(app, id), header_task_name(app, entry)))
    if (svc.open_task_config) svc.open_task_config(*name);
  if (svc.open_detail) svc.open_detail(entry);
  if (app.history.chat_item != id) return;

  EntryState& state = app.entries[id];
  std::vector<ChatLine> lines = state.chat_lines ? std::move(*state.chat_lines) : std::vector<ChatLine>{};
  const bool busy = state.chat_busy;
  const uint64_t estimate = state.thinking_estimate.value_or(0);
  std::string& reply = app.panel.chat_reply;
  std::set<RawView>& raw_views = view.raw_views[id];

  ImGui::PushID(static_cast<int>(id));
  BottomPanel input_panel("chat_input", chat_input_height(reply));
  // Left below the box in this very frame: a room that waited for the panel's measure
  // of the next frame would push the box off the panel's foot for a frame.
  const float room = toast_room(app, id, input_panel.height());
  begin_stick_bottom_area("chat_scroll", input_panel.height() + room);
  ChatLinesRequests requests;
  ChatLinesInput in{.lines = &lines,
                    .item_id = id,
                    .markdown_cache = &view.markdown_cache,
                    .raw_views = &raw_views,
                    .markdown_style = markdown_style(app),
                    .engine_label = chat_engine_label(app, id),
                    .busy = busy,
                    .thinking_estimate = estimate,
                    .rows = &view.rows[id]};
  draw_chat_lines(in, requests);
  end_stick_bottom_area();
  input_panel.begin();
  ChatInputRequests input;
  draw_chat_input(busy, reply, input);
  input_panel.end();
  if (room > 0) ImGui::Dummy({0, room});
  ImGui::PopID();

  if (requests.toggle && !raw_views.erase(*requests.toggle)) raw_views.insert(*requests.toggle);
  app.entries[id].chat_lines = std::move(lines);
  if (input.stop) {
    if (const EntryState* s = find_entry(app.entries, id); s && s->live_session)
      interrupt_session(*s->live_session);
    else
      stop_followup(app, id);
  }
  if (requests.decision) apply_permission_decision(app, id, *requests.decision);
  if (input.send) {
    // A message sent while a turn is in flight stays in the box until it can go.
    std::string message = reply;
    if (send_chat_message(app, id, message)) reply.clear();
  }
}

void rounds_view(AppState& app, ChatViewState& view, const ChatServices& svc, const ClipItem& entry) {
  const EntryState* state = find_entry(app.entries, entry.id);
  std::optional<std::string> name;
  if (state && state->item_task_name)
    name = state->item_task_name;
  else if (state && state->last_exchange)
    name = state->last_exchange->task_name;
  else
    name = entry.task_name;
  const AiTask* task = task_named(app.saved_config, name);
  std::string label = "AI";
  if (task) {
    label = std::string(engine_label(task->executor));
    if (auto clicked = task_config_link(label, name); clicked && svc.open_task_config) svc.open_task_config(*clicked);
  }
  std::vector<ApiMessage> messages;
  if (const RunMode mode = task ? run_mode_of(*task) : RunMode::ClaudeCode;
      (mode == RunMode::OneShot || mode == RunMode::Agent) && task->session_mode == SessionMode::Reuse) {
    if (auto it = app.api_sessions.find(task->name); it != app.api_sessions.end()) messages = it->second;
  }
  const std::optional<LastExchange> exchange = state ? state->last_exchange : std::nullopt;
  if (messages.empty() && exchange) messages = {{"user", exchange->prompt}, {"assistant", exchange->reply}};
  if (messages.empty() && entry.orig)
    messages = {{"user", item_summary(*entry.orig, 2000)}, {"assistant", entry.content}};
  if (messages.empty()) {
    ImGui::Dummy({0, 40});
    centered_hint("该条目暂无对话记录\n运行 AI 任务后，在此展示大模型的输入输出与过程");
    return;
  }
  const std::optional<std::string> replaced = entry.orig ? std::optional<std::string>(entry.content) : std::nullopt;
  const auto marked = marked_round(messages, exchange, replaced);
  draw_rounds(messages, label, marked, entry.id, view.markdown_cache, view.raw_views[entry.id], markdown_style(app));
}

}  // namespace

bool shows_line_view(const AppState& app, const ClipItem& entry) {
  const EntryState* s = find_entry(app.entries, entry.id);
  if (s && (s->chat_lines || s->live_session || s->chat_busy)) return true;
  if (entry.session_id) return true;
  if (is_new_session_one_shot(chat_task(app, entry.id))) return true;
  // A run that ended without a session id or result (stopped, failed) left only its
  // transcript: after a restart that is still the entry's conversation.
  return transcript_stored(entry.id);
}

void draw_item_chat(AppState& app, ChatViewState& view, const ClipItem& entry) {
  if (shows_line_view(app, entry))
    line_view(app, view, view.services, entry);
  else
    rounds_view(app, view, view.services, entry);
}

}  // namespace vorrel
