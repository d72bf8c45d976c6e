/*
 * Draws the reply area under a conversation: a text field that gains height with its lines up to a
 * cap, and one button that sends while idle and stops while busy. The height a caller reserves and
 * the area drawn later both come from reply_content_height, so the two agree for the same text. A
 * click or Enter merely sets a flag in the requests; the caller acts on it and decides when to
 * clear the text.
 */
#include <imgui.h>

#include <algorithm>
#include <cmath>

#include "app/views/chat/chat_parts.h"
#include "ui/widgets/reply_field.h"
#include "ui/widgets/widgets.h"

namespace vorrel {

namespace {

constexpr float REPLY_GAP = 6;

void reply_box(bool busy, std::string& reply, ChatInputRequests& out) {
  const ThemeColors& th = theme();
  const char* label = busy ? "■ 停止" : "发送";
  const ImVec2 ts = text_size(BODY_TEXT, label);
  const ImVec2 pad = ImGui::GetStyle().FramePadding;
  const float button_w = ts.x + 2 * pad.x + 8, button_h = ts.y + 2 * pad.y + 2;
  const float avail = ImGui::GetContentRegionAvail().x;
  // With 400 available and a button 60 wide the field gets 400 - 6 - 60 - 6 = 328. In a narrow
  // panel the minimum width wins and the button moves past the right end.
  const float field_w = std::max(avail - REPLY_GAP - button_w - REPLY_GAP, REPLY_FIELD_MIN_WIDTH);
  const ImVec2 origin = ImGui::GetCursorPos();
  const ReplyFieldState field = reply_field("chat-reply", reply, REPLY_HINT, field_w, busy);
  const float field_h = ImGui::GetItemRectSize().y;
  // The button is placed by hand beside the field, so the cursor below the field is kept here and
  // put back afterwards.
  const ImVec2 after = ImGui::GetCursorPos();
  // The button stands at the right end, centred on the field.
  ImGui::SetCursorPos({origin.x + field_w + REPLY_GAP, origin.y + std::max((field_h - button_h) / 2, 0.0f)});
  Rect r = allocate_rect({button_w, button_h});
  Response resp = sense_rect(r, widget_id("chat-send"), busy ? "chat-stop" : "chat-send");
  Painter p = Painter::current();
  p.rect_filled(r, resp.hovered ? th.hovered_fill : th.button_fill, ImGui::GetStyle().FrameRounding);
  p.text({r.min.x + pad.x + 4, r.center().y - ts.y / 2}, BODY_TEXT, resp.hovered ? th.hovered_fg : th.text, label);
  if (resp.clicked) {
    if (busy)
      out.stop = true;
    else
      out.send = true;
  }
  ImGui::SetCursorPos(after);
  // While a turn runs, Enter sets no flag; stopping takes a click.
  if (field.enter_pressed && !busy) out.send = true;
}

}  // namespace

namespace {

// The reply area's content: the field's lines, at least two.
float reply_content_height(const std::string& reply) {
  // Rows are line breaks plus one: an empty text gives 2 rows, "a\nb\n" gives 3. Wrapped lines are
  // not counted.
  const size_t rows = std::max<size_t>(2, static_cast<size_t>(std::count(reply.begin(), reply.end(), '\n')) + 1);
  return static_cast<float>(rows) * ImGui::GetTextLineHeight() + 2 * ImGui::GetStyle().FramePadding.y;
}

}  // namespace

float chat_input_height(const std::string& reply) {
  // The separator takes a line's spacing, the area its height and a spacing.
  return std::floor(std::min(reply_content_height(reply), REPLY_AREA_MAX_HEIGHT)) + 2 * ImGui::GetStyle().ItemSpacing.y;
}

void draw_chat_input(bool busy, std::string& reply, ChatInputRequests& out) {
  ImGui::Separator();
  const float content_h = reply_content_height(reply);
  const bool scrolls = content_h > REPLY_AREA_MAX_HEIGHT;
  ImGui::PushStyleColor(ImGuiCol_ChildBg, 0);
  ImGui::BeginChild("chat_input_area", {0, std::min(content_h, REPLY_AREA_MAX_HEIGHT)}, false,
                    scrolls ? 0 : ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
  ImGui::PopStyleColor();
  reply_box(busy, reply, out);
  ImGui::EndChild();
}

}  // namespace vorrel
