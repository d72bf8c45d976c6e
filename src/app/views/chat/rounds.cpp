/*
 * Draws a stored exchange of messages as numbered rounds, a request with its reply, and frames the
 * one that matches the entry's current result. group_rounds pairs messages by role for drawing,
 * while marked_round finds the round to frame by position and text; the caller passes that index
 * on to draw_rounds. The set of raw views holds the rounds whose reply is shown as plain text, and
 * round_body changes it when the toggle is clicked.
 */
#include <imgui.h>

#include <fmt/format.h>

#include "app/views/chat/chat_parts.h"
#include "ui/widgets/rich_label.h"
#include "ui/widgets/text_view.h"
#include "ui/widgets/widgets.h"

namespace vorrel {

// A user message opens a round and the next other message fills its reply; a second reply in a row
// gets a round without a request. So user, assistant, assistant becomes two rounds, the latter
// with a null request. The rounds point into `messages`, which must outlive them and stay
// unchanged.
std::vector<Round> group_rounds(const std::vector<ApiMessage>& messages) {
  std::vector<Round> out;
  for (const ApiMessage& m : messages) {
    if (m.role == "user") {
      out.push_back({&m, nullptr});
    } else if (!out.empty() && !out.back().reply) {
      out.back().reply = &m;
    } else {
      out.push_back({nullptr, &m});
    }
  }
  return out;
}

// Pairs are taken by position, 2k and 2k+1, so the index agrees with group_rounds when the
// messages alternate and start with a user message. The last exchange is tried before the replaced
// content.
std::optional<size_t> marked_round(const std::vector<ApiMessage>& messages, const std::optional<LastExchange>& exchange,
                                   const std::optional<std::string>& replaced_content) {
  // Rounded up: 5 messages give 3 pairs, and the bounds test below rejects the last, which has no
  // reply.
  const size_t pairs = (messages.size() + 1) / 2;
  auto last_pair = [&](auto matches) -> std::optional<size_t> {
    // The test comes before the decrement, so k runs from pairs - 1 down to 0 without wrapping.
    // The latest match wins when the same reply occurs twice.
    for (size_t k = pairs; k-- > 0;) {
      if (2 * k + 1 < messages.size() && matches(messages[2 * k], messages[2 * k + 1])) return k;
    }
    return std::nullopt;
  };
  if (exchange && !messages.empty()) {
    // An empty stored prompt matches on the reply alone.
    if (auto k = last_pair([&](const ApiMessage& q, const ApiMessage& a) {
          return a.text == exchange->reply && (exchange->prompt.empty() || q.text == exchange->prompt);
        }))
      return k;
  }
  if (replaced_content) {
    if (auto k = last_pair([&](const ApiMessage&, const ApiMessage& a) { return a.text == *replaced_content; }))
      return k;
  }
  // Two messages are a single round, marked even when no text matched.
  if (messages.size() == 2) return 0;
  return std::nullopt;
}

namespace {

constexpr float MARK_MARGIN = 6;

void round_body(const Round& round, size_t i, bool marked, std::string_view label, int64_t item_id,
                MarkdownCache& cache, std::set<RawView>& raw_views, const MarkdownStyle& style) {
  const ThemeColors& th = theme();
  if (marked)
    styled_label(fmt::format("第 {} 轮（当前轮）", i + 1), SMALL_TEXT, th.hyperlink);
  else
    styled_label(fmt::format("第 {} 轮", i + 1), SMALL_TEXT, th.weak_text);
  if (round.request) {
    styled_label("请求", SMALL_TEXT, th.weak_text);
    // The group makes the whole wrapped text one item, whose rectangle the border below is built
    // from.
    ImGui::BeginGroup();
    ImGui::Indent(6);
    text_label(round.request->text, th.text, true);
    ImGui::Unindent(6);
    ImGui::EndGroup();
    const Rect box{{ImGui::GetItemRectMin().x, ImGui::GetItemRectMin().y - 3},
                   {ImGui::GetItemRectMin().x + ImGui::GetContentRegionAvail().x, ImGui::GetItemRectMax().y + 3}};
    const Color border = ImGui::GetColorU32(ImGuiCol_Border);
    ImGui::GetWindowDrawList()->AddRect(box.min, box.max, border, ImGui::GetStyle().FrameRounding);
    // The border goes straight to the draw list, so it is also entered by hand in the paint record
    // when one is active.
    if (PaintRecord* rec = active_paint_record())
      rec->ops.push_back({.kind = OpKind::RectStroke, .rect = box, .color = border, .width = 1});
    ImGui::Dummy({0, 2});
  }
  if (round.reply) {
    const RawView key{ROUND_VIEW, i};
    const bool plain = raw_views.count(key) != 0;
    styled_label(label, SMALL_TEXT, th.strong_text);
    ImGui::SameLine();
    // The toggles share one name; the round's index on the id stack tells them apart.
    ImGui::PushID(static_cast<int>(i));
    if (small_button("round-view-toggle", plain ? "渲染" : "原文", VIEW_TOGGLE_TIP).clicked) {
      // `plain` was read before the click, so the reply changes its form in the next frame.
      if (!raw_views.erase(key)) raw_views.insert(key);
    }
    ImGui::PopID();
    chat_text_section(cache, round.reply->text, !plain, key, item_id, style);
  }
}

}  // namespace

void draw_rounds(const std::vector<ApiMessage>& messages, std::string_view engine_label, std::optional<size_t> marked,
                 int64_t item_id, MarkdownCache& cache, std::set<RawView>& raw_views, const MarkdownStyle& style) {
  const std::vector<Round> rounds = group_rounds(messages);
  ImGui::PushStyleColor(ImGuiCol_ChildBg, 0);
  ImGui::BeginChild("rounds_scroll");
  // The background colour is read when the child begins, so it can be popped at once and does not
  // reach nested children.
  ImGui::PopStyleColor();
  const float width = ImGui::GetContentRegionAvail().x;
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width - 14);
  for (size_t i = 0; i < rounds.size(); ++i) {
    // An empty `marked` equals no index, so then no round is framed.
    const bool is_marked = marked == i;
    if (is_marked) {
      // A one-column table narrows the region to the frame's inside, so that the
      // request's box, the wrapped text and a wide table's scroll area all stay
      // within the frame on the right as they do on the left.
      ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, {MARK_MARGIN, MARK_MARGIN});
      if (ImGui::BeginTable("marked-round", 1, ImGuiTableFlags_PadOuterX | ImGuiTableFlags_NoSavedSettings,
                            {width, 0})) {
        ImGui::TableNextColumn();
        // Position 0 wraps at the cell's own right edge in place of the outer position, which was
        // measured for the full width.
        ImGui::PushTextWrapPos(0.0f);
        round_body(rounds[i], i, true, engine_label, item_id, cache, raw_views, style);
        ImGui::PopTextWrapPos();
        ImGui::EndTable();
      }
      ImGui::PopStyleVar();
      const Rect r{ImGui::GetItemRectMin(), ImGui::GetItemRectMax()};
      ImGui::GetWindowDrawList()->AddRect(r.min, r.max, theme().hyperlink, ImGui::GetStyle().FrameRounding);
      if (PaintRecord* rec = active_paint_record())
        rec->ops.push_back({.kind = OpKind::RectStroke, .rect = r, .color = theme().hyperlink, .width = 1});
    } else {
      round_body(rounds[i], i, false, engine_label, item_id, cache, raw_views, style);
    }
    ImGui::Dummy({0, 12});
  }
  ImGui::PopTextWrapPos();
  // A view within 2 pixels of its end is kept there as content grows. In the first frame both
  // values are 0, so the rounds open at the latest one.
  if (ImGui::GetScrollY() >= ImGui::GetScrollMaxY() - 2) ImGui::SetScrollHereY(1.0f);
  ImGui::EndChild();
}

}  // namespace vorrel
