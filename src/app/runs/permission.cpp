/*
 * Carries a session's permission or question request from its arrival to its end. An arriving
 * request gets a deadline and a waiting card in the entry's chat lines; a user's decision, a
 * time-out, a withdrawal or the end of the session then settles the card. Decisions and time-outs
 * also send a JSON reply to the entry's live session, while a withdrawal or an ended session sends
 * nothing. The card's state is what counts: the entry's pending flag is derived from it, and a
 * decision goes out only while its card still waits.
 */
#include "app/runs/permission.h"

#include <fmt/format.h>

#include <chrono>

#include "app/runs/conversation.h"
#include "app/state/app_state.h"
#include "base/text.h"

namespace vorrel {

namespace {

using nlohmann::json;

// The newest waiting card with this request id takes `state`; older ones and cards
// already decided keep theirs.
void settle_newest_pending(std::vector<ChatLine>& lines, const std::string& request_id, PermissionState state) {
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    auto* p = std::get_if<ChatLine::Permission>(&it->v);
    if (p && p->request_id == request_id && p->state == PermissionState::Pending) {
      p->state = state;
      return;
    }
  }
}

// The card changes before the transcript is saved, so the saved copy holds the outcome, and the
// flag is recomputed last from the cards that remain. When no waiting card matches, the save and
// the recount still run and no card changes.
void settle_and_save(AppState& app, int64_t item_id, const std::string& request_id, PermissionState state) {
  if (EntryState* entry = find_entry(app.entries, item_id); entry && entry->chat_lines) {
    settle_newest_pending(*entry->chat_lines, request_id, state);
  }
  save_transcript(app.entries, item_id);
  update_pending_permission(app, item_id);
}

// Must be asked before settle_and_save, which ends the waiting state this looks for.
bool has_pending_card(const AppState& app, int64_t item_id, const std::string& request_id) {
  const EntryState* entry = find_entry(app.entries, item_id);
  if (!entry || !entry->chat_lines) return false;
  for (const ChatLine& line : *entry->chat_lines) {
    const auto* p = std::get_if<ChatLine::Permission>(&line.v);
    if (p && p->request_id == request_id && p->state == PermissionState::Pending) return true;
  }
  return false;
}

}  // namespace

json allow_reply() { return {{"behavior", "allow"}}; }

// The suggestion goes back as it was received, wrapped in a list of one: a suggestion that is an
// object X is sent as [X].
json allow_with_suggestion_reply(const PermissionSuggestion& suggestion) {
  return {{"behavior", "allow"}, {"updatedPermissions", json::array({suggestion.value})}};
}

json answers_reply(const std::vector<UserQuestion>& questions, const std::vector<QuestionAnswer>& answers) {
  return {{"behavior", "allow"},
          {"updatedInput",
           {{"answers", collect_question_answers(questions, answers)}, {"questions", questions_to_json(questions)}}}};
}

json deny_reply(std::string_view message) { return {{"behavior", "deny"}, {"message", std::string(message)}}; }

std::vector<std::string> selected_option_labels(const UserQuestion& question, const QuestionAnswer& answer) {
  std::vector<std::string> out;
  // An index past the end of the options is skipped: with three options, a selection of 2, 0, 5
  // gives the labels of options 2 and 0.
  for (size_t i : answer.selected) {
    if (i < question.options.size()) out.push_back(question.options[i].label);
  }
  return out;
}

json collect_question_answers(const std::vector<UserQuestion>& questions, const std::vector<QuestionAnswer>& answers) {
  json out = json::object();
  // Questions and answers pair up by position, and a question beyond the shorter list gets no key.
  // The key is the question's text, so of two questions with the same text the later answer stays.
  // With "red" and "blue" chosen and only blanks typed, the value is "red, blue"; with nothing
  // chosen either, it is an empty string.
  for (size_t i = 0; i < std::min(questions.size(), answers.size()); ++i) {
    std::string_view custom = trim_unicode(answers[i].custom);
    out[questions[i].question] =
        custom.empty() ? join(selected_option_labels(questions[i], answers[i]), ", ") : std::string(custom);
  }
  return out;
}

json questions_to_json(const std::vector<UserQuestion>& questions) {
  // Starts as an array, not as a default json value, so that an empty list is sent as [] and not
  // as null; the options below do the same.
  json out = json::array();
  for (const auto& q : questions) {
    json options = json::array();
    for (const auto& o : q.options) options.push_back({{"description", o.description}, {"label", o.label}});
    out.push_back(
        {{"header", q.header}, {"multiSelect", q.multi_select}, {"options", options}, {"question", q.question}});
  }
  return out;
}

void deny_cli_permission(const session_handle::ClaudeCode& handle, std::string request_id, std::string_view message) {
  send_permission_reply(handle, std::move(request_id), deny_reply(message));
}

void deny_agent_permission(const session_handle::Agent& handle, std::string request_id, std::string_view message) {
  handle.replies.send(PermissionReply{std::move(request_id), deny_reply(message)});
}

void send_reply_to_session(const AppState& app, int64_t item_id, const std::string& request_id, const json& reply) {
  const EntryState* entry = find_entry(app.entries, item_id);
  if (!entry || !entry->live_session) return;
  if (const auto* agent = std::get_if<session_handle::Agent>(&*entry->live_session)) {
    agent->replies.send(PermissionReply{request_id, reply});
  } else {
    // std::get throws on any alternative but ClaudeCode, so a further kind of session handle needs
    // its own branch here and in expire_permission_requests.
    send_permission_reply(std::get<session_handle::ClaudeCode>(*entry->live_session), request_id, reply);
  }
}

// Counts afresh from the cards instead of clearing the flag, because another request of the same
// entry may still wait after one is settled. An entry that does not exist is left uncreated.
void update_pending_permission(AppState& app, int64_t item_id) {
  bool pending = false;
  EntryState* entry = find_entry(app.entries, item_id);
  if (entry && entry->chat_lines) {
    for (const ChatLine& line : *entry->chat_lines) {
      const auto* p = std::get_if<ChatLine::Permission>(&line.v);
      if (p && p->state == PermissionState::Pending) {
        pending = true;
        break;
      }
    }
  }
  if (entry) entry->pending_permission_item = pending;
}

void permission_request_arrived(AppState& app, int64_t item_id, const session_event::PermissionRequest& request,
                                MonoClock::time_point now) {
  // A question card asks the user something; its tool's name (AskUserQuestion) means nothing to them.
  if (request.questions.empty())
    set_toast(app, fmt::format("{} 请求权限: {}", chat_engine_label(app, item_id), request.tool));
  else
    set_toast(app, fmt::format("{} 有问题等你回答: {}", chat_engine_label(app, item_id),
                               truncate_chars(request.questions.front().question, 60)));
  // Kept by request id, so a request that arrives again under the same id gets a new deadline.
  app.entries[item_id].permission_deadlines[request.request_id] = now + std::chrono::seconds(PERMISSION_TIMEOUT_SECS);
  PermissionPrompt prompt;
  // Copies only the request part of the prompt; the answers and the state, which belong to the
  // card, are set next.
  static_cast<session_event::PermissionRequest&>(prompt) = request;
  // One empty answer for each question, so that collect_question_answers, which pairs them by
  // position, finds an answer for every question.
  prompt.answers.assign(request.questions.size(), QuestionAnswer{});
  prompt.state = PermissionState::Pending;
  append_chat_line(app.entries, item_id, ChatLine(std::move(prompt)));
  // Comes after the append, since the flag is read from the cards.
  update_pending_permission(app, item_id);
}

void permission_request_withdrawn(AppState& app, int64_t item_id, const std::string& request_id) {
  // Without this the time-out would later send a denial for a request the session no longer waits
  // on.
  app.entries[item_id].permission_deadlines.erase(request_id);
  settle_and_save(app, item_id, request_id, PermissionState::Revoked);
}

void apply_permission_decision(AppState& app, int64_t item_id, const PermissionDecision& decision) {
  app.entries[item_id].permission_deadlines.erase(decision.request_id);
  auto behavior = decision.reply.find("behavior");
  // Anything but the string "allow" counts as a denial, also a reply with no "behavior" or with
  // one of another type.
  bool allowed = behavior != decision.reply.end() && behavior->is_string() && *behavior == "allow";
  // Only a card that still waits answers its session: a card of a session that ended
  // or was replaced never sends its decision to another request or session.
  if (has_pending_card(app, item_id, decision.request_id))
    send_reply_to_session(app, item_id, decision.request_id, decision.reply);
  settle_and_save(app, item_id, decision.request_id, allowed ? PermissionState::Allowed : PermissionState::Denied);
}

void expire_permission_requests(AppState& app, MonoClock::time_point now) {
  // Due requests are collected first and handled in a second loop, because erasing a deadline
  // while its map is being walked would invalidate the iterator in use.
  std::vector<std::pair<std::string, int64_t>> due;
  for (const auto& [item_id, entry] : app.entries) {
    for (const auto& [id, deadline] : entry.permission_deadlines) {
      if (deadline <= now) due.emplace_back(id, item_id);
    }
  }
  for (const auto& [request_id, item_id] : due) {
    EntryState& entry = app.entries[item_id];
    entry.permission_deadlines.erase(request_id);
    if (entry.live_session) {
      if (const auto* agent = std::get_if<session_handle::Agent>(&*entry.live_session)) {
        deny_agent_permission(*agent, request_id, PERMISSION_TIMEOUT_MESSAGE);
      } else {
        deny_cli_permission(std::get<session_handle::ClaudeCode>(*entry.live_session), request_id,
                            PERMISSION_TIMEOUT_MESSAGE);
      }
    }
    // Runs with or without a live session, so a card whose session is gone does not wait for ever.
    settle_and_save(app, item_id, request_id, PermissionState::Denied);
  }
}

void settle_permissions_of_ended_session(AppState& app, int64_t item_id) {
  EntryState* entry = find_entry(app.entries, item_id);
  if (!entry) return;
  // Cleared even when the entry has no chat lines, or expire_permission_requests would still act
  // on requests of the ended session.
  entry->permission_deadlines.clear();
  if (!entry->chat_lines) return;
  bool changed = false;
  // Every waiting card is withdrawn, not just the newest, and the transcript is written only if at
  // least one changed.
  for (ChatLine& line : *entry->chat_lines) {
    auto* p = std::get_if<ChatLine::Permission>(&line.v);
    if (p && p->state == PermissionState::Pending) {
      p->state = PermissionState::Revoked;
      changed = true;
    }
  }
  if (changed) save_transcript(app.entries, item_id);
}

}  // namespace vorrel
