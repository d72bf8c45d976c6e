/*
 * Draws the card that puts a permission request or a set of questions to the user, laying it out
 * anew from the prompt on each call. Clicked options and typed text go straight into the prompt's
 * answers, so an unfinished answer lasts from frame to frame. The final choice leaves as a
 * PermissionDecision in the caller's slot; the prompt's state is read but not changed here, so the
 * buttons remain while it is Pending. Text wrapping and the custom answer field take their width
 * from frame_right_edge(), which must be set before a card is drawn.
 */
#include <imgui.h>

#include <fmt/format.h>
#include <algorithm>
#include <cmath>

#include "app/views/chat/chat_parts.h"
#include "base/text.h"
#include "ui/widgets/reply_field.h"
#include "ui/widgets/rich_label.h"
#include "ui/widgets/widgets.h"

namespace vorrel {

namespace {

// Text height, padding above and below and 2 more, rounded up: text 17 high with a padding of 3
// gives 25. The custom answer row uses the same height.
float button_height() { return std::ceil(text_size(BODY_TEXT, "A").y + 2 * ImGui::GetStyle().FramePadding.y + 2); }

// A button with a text; a disabled one is greyed out and ignores clicks.
bool card_button(std::string_view salt, std::string_view label, bool enabled = true) {
  const ThemeColors& th = theme();
  const ImVec2 ts = text_size(BODY_TEXT, label);
  const ImVec2 pad = ImGui::GetStyle().FramePadding;
  Rect r = allocate_rect({ts.x + 2 * pad.x + 8, button_height()});
  Response resp = sense_rect(r, widget_id(salt), salt);
  Painter p = Painter::current();
  p.rect_filled(r, enabled && resp.hovered ? th.hovered_fill : th.button_fill, ImGui::GetStyle().FrameRounding);
  p.text({r.min.x + pad.x + 4, r.center().y - ts.y / 2}, BODY_TEXT,
         !enabled       ? th.weak_text
         : resp.hovered ? th.hovered_fg
                        : th.text,
         label);
  return enabled && resp.clicked;
}

// The description is added only when it says more than the label: "A" with an empty description or
// with "A" again stays "A", with "B" it becomes "A — B".
std::string option_text(const QuestionOption& o) {
  return o.description.empty() || o.description == o.label ? o.label : fmt::format("{} — {}", o.label, o.description);
}

// One option: a check box of a multiple-choice question, a selectable button of a
// single-choice one. True when clicked.
bool option_control(const std::string& text, bool multi, bool chosen, int64_t code) {
  const ThemeColors& th = theme();
  const ImVec2 ts = text_size(BODY_TEXT, text);
  const float h = std::max(ts.y + 6, 20.0f);
  const float box = ts.y;
  // A check box is as wide as the text is high. Text of 50 x 16 thus takes 16 + 6 + 50 + 4 = 76
  // with a box and 50 + 16 = 66 without.
  const float w = multi ? box + 6 + ts.x + 4 : ts.x + 16;
  Rect r = allocate_rect({w, h});
  Response resp = sense_rect(r, widget_id("perm-option", code), "perm-option", code);
  Painter p = Painter::current();
  if (multi) {
    const Rect b{{r.min.x, r.center().y - box / 2}, {r.min.x + box, r.center().y + box / 2}};
    paint_check_box(p, b, chosen, resp.hovered, th.text_field_bg, th.hyperlink, th.weak_text);
    p.text({b.max.x + 6, r.center().y - ts.y / 2}, BODY_TEXT, th.text, text);
  } else {
    if (chosen) {
      p.rect_filled(r, th.button_fill, 3);
      ImGui::GetWindowDrawList()->AddRect(r.min, r.max, th.hyperlink, 3);
    } else if (resp.hovered) {
      p.rect_filled(r, th.hovered_fill, 3);
    }
    p.text({r.min.x + 8, r.center().y - ts.y / 2}, BODY_TEXT, chosen ? th.strong_text : th.text, text);
  }
  return resp.clicked;
}

// The label of a decided card; false while it still waits.
bool decided_label(PermissionState state, const char* allowed, const char* denied) {
  const char* text = state == PermissionState::Allowed   ? allowed
                     : state == PermissionState::Denied  ? denied
                     : state == PermissionState::Revoked ? "已撤销（会话中断）"
                                                         : nullptr;
  if (text) styled_label(text, SMALL_TEXT, theme().weak_text);
  return text != nullptr;
}

void custom_answer_field(std::string& custom, int64_t code) {
  const float row_h = button_height();
  const float y = ImGui::GetCursorPosY();
  const float label_h = text_size(SMALL_TEXT, "A").y;
  ImGui::SetCursorPosY(y + (row_h - label_h) / 2);
  styled_label("其他:", SMALL_TEXT, theme().weak_text);
  ImGui::SameLine();
  ImGui::SetCursorPosY(y + (row_h - ImGui::GetFrameHeight()) / 2);
  ImGui::SetNextItemWidth(std::max(frame_right_edge() - ImGui::GetCursorScreenPos().x, 20.0f));
  observe_text(custom);
  // The fields of all questions share the label "##custom", so the question's index on the id
  // stack keeps their focus and editing state apart.
  ImGui::PushID(static_cast<int>(code));
  // ImGui edits the string's own buffer; the + 1 counts the terminating null beyond the capacity.
  // When the text outgrows it, the resize callback gets the string through the last argument.
  ImGui::InputTextWithHint("##custom", "输入自定义答案", custom.data(), custom.capacity() + 1,
                           ImGuiInputTextFlags_CallbackResize, resize_string_callback, &custom);
  ImGui::PopID();
  Painter::note_hit({ImGui::GetItemRectMin(), ImGui::GetItemRectMax()}, "perm-custom", code);
  ImGui::SetCursorPosY(std::max(ImGui::GetCursorPosY(), y + row_h + ImGui::GetStyle().ItemSpacing.y));
}

void question_card(PermissionPrompt& prompt, Color accent, std::optional<PermissionDecision>& decision) {
  const ThemeColors& th = theme();
  symbol_label("❓ Claude 等待你的选择", BODY_TEXT, accent);
  // Gives each question an answer to index below. Answers already there are kept, new ones start
  // empty.
  prompt.answers.resize(prompt.questions.size());
  const bool pending = prompt.state == PermissionState::Pending;
  for (size_t i = 0; i < prompt.questions.size(); ++i) {
    const UserQuestion& q = prompt.questions[i];
    QuestionAnswer& a = prompt.answers[i];
    ImGui::Dummy({0, 2});
    if (!q.header.empty()) styled_label(q.header, SMALL_TEXT, th.weak_text);
    const bool hint = q.multi_select && q.question.find("多选") == std::string::npos;
    text_label(hint ? q.question + "（可多选）" : q.question, th.strong_text, true);
    if (!pending) {
      const nlohmann::json one = collect_question_answers({q}, {a});
      const std::string answer = one.empty() ? "" : one.begin()->get<std::string>();
      if (!answer.empty()) styled_label(fmt::format("回答: {}", answer), SMALL_TEXT, th.weak_text, true);
      continue;
    }
    for (size_t o = 0; o < q.options.size(); ++o) {
      const bool chosen = std::find(a.selected.begin(), a.selected.end(), o) != a.selected.end();
      // Question 2, option 3 gets 2003; the codes stay distinct while a question has no more than
      // 1000 options.
      const int64_t code = static_cast<int64_t>(i * 1000 + o);
      if (!option_control(option_text(q.options[o]), q.multi_select, chosen, code)) continue;
      if (!q.multi_select) {
        // A single choice replaces the earlier one, and a click on the chosen option leaves it
        // chosen. A multiple choice toggles, and keeps the options in the order they were clicked.
        a.selected = {o};
      } else if (chosen) {
        std::erase(a.selected, o);
      } else {
        a.selected.push_back(o);
      }
    }
    custom_answer_field(a.custom, static_cast<int64_t>(i));
  }
  if (decided_label(prompt.state, "已提交", "已跳过")) return;
  // Comes after the loop has stored this frame's clicks and typing, so the check sees the current
  // answers.
  if (card_button("perm-submit", "提交答案", all_questions_answered(prompt)))
    decision = PermissionDecision{prompt.request_id, answers_reply(prompt.questions, prompt.answers)};
  ImGui::SameLine();
  if (card_button("perm-skip", "跳过"))
    decision = PermissionDecision{prompt.request_id, deny_reply(PERMISSION_SKIP_MESSAGE)};
}

void permission_card(const PermissionPrompt& prompt, Color accent, std::optional<PermissionDecision>& decision) {
  const ThemeColors& th = theme();
  symbol_label(prompt.dangerous ? fmt::format("⛔ 危险操作（自动模式需确认）: {}", prompt.tool)
                                : fmt::format("⚠ 权限请求: {}", prompt.tool),
               BODY_TEXT, accent, true);
  if (!prompt.description.empty()) text_label(prompt.description, th.text, true);
  if (prompt.brief) styled_label(*prompt.brief, SMALL_TEXT, th.weak_text, true);
  if (decided_label(prompt.state, "已允许", "已拒绝")) return;
  if (card_button("perm-allow", "允许")) decision = PermissionDecision{prompt.request_id, allow_reply()};
  ImGui::SameLine();
  if (card_button("perm-deny", "拒绝"))
    decision = PermissionDecision{prompt.request_id, deny_reply(PERMISSION_DENY_MESSAGE)};
  for (size_t s = 0; s < prompt.suggestions.size(); ++s) {
    // The suggestion buttons share one salt; the index on the id stack tells them apart.
    ImGui::PushID(static_cast<int>(s));
    if (card_button("perm-suggestion", "允许并" + prompt.suggestions[s].label))
      decision = PermissionDecision{prompt.request_id, allow_with_suggestion_reply(prompt.suggestions[s])};
    ImGui::PopID();
  }
}

}  // namespace

bool all_questions_answered(const PermissionPrompt& prompt) {
  for (size_t i = 0; i < prompt.questions.size(); ++i) {
    // Until question_card has sized the answers there may be fewer of them than questions; the
    // missing ones count as unanswered. A prompt without questions gives true.
    if (i >= prompt.answers.size()) return false;
    const QuestionAnswer& a = prompt.answers[i];
    if (a.selected.empty() && trim_unicode(a.custom).empty()) return false;
  }
  return true;
}

void draw_permission_card(PermissionPrompt& prompt, Color accent, std::optional<PermissionDecision>& decision) {
  // The edge is a screen x, but ImGui wants the wrap position relative to the window: a cursor at
  // 20 in the window and 320 on screen, with the edge at 700, gives 20 + 380 = 400.
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + (frame_right_edge() - ImGui::GetCursorScreenPos().x));
  if (prompt.questions.empty())
    permission_card(prompt, accent, decision);
  else
    question_card(prompt, accent, decision);
  ImGui::PopTextWrapPos();
}

}  // namespace vorrel
