/*
 * Lays out an entry's conversation as a column of rows and reports the user's wishes through the
 * request slots. draw_chat_lines walks the lines, joins each run of assistant lines into one row
 * and hands every row it lays out to the drawing code for its kind; with row heights supplied, it
 * first asks them whether the row needs laying out. User, tool and permission rows sit in a Framed
 * block, whose constructor publishes the right edge that the cards read back through
 * frame_right_edge(). Whether a thinking block is open is kept in ImGui's window storage, not in
 * the chat lines.
 */
#include <imgui.h>
#include <imgui_internal.h>

#include <fmt/format.h>
#include <algorithm>

#include "app/views/chat/chat_parts.h"
#include "base/text.h"
#include "ui/widgets/rich_label.h"
#include "ui/widgets/spinner.h"
#include "ui/widgets/text_view.h"
#include "ui/widgets/util.h"
#include "ui/widgets/widgets.h"

namespace vorrel {

namespace {

constexpr float FRAME_MARGIN = 6;
constexpr float LINE_GAP = 6;

float frame_rounding() { return ImGui::GetStyle().FrameRounding; }

// Screen x of the content's right edge in the latest Framed. It is set by the constructor and not
// reset afterwards, so it has a meaning only while a frame is being drawn.
float g_frame_right = 0;

Color stroke_color() { return ImGui::GetColorU32(ImGuiCol_Border); }

// A framed block: the content is drawn first (on its own draw channel, so that the
// fill lies beneath it), then the frame around it.
struct Framed {
  // Each Framed needs exactly one end() call: the channels, groups, indent and wrap position
  // opened here are closed there, and no destructor does it. Frames cannot be nested, since ImGui
  // does not support splitting a draw list that is already split.
  explicit Framed(float width_hint = -1) {
    ImGui::GetWindowDrawList()->ChannelsSplit(2);
    ImGui::GetWindowDrawList()->ChannelsSetCurrent(1);
    top_left_ = ImGui::GetCursorScreenPos();
    ImGui::BeginGroup();
    // ImGui adds the item spacing after the dummy, so it is taken off first: with a spacing of 4
    // the dummy is 2 high and the content starts 6 down.
    ImGui::Dummy({0, FRAME_MARGIN - ImGui::GetStyle().ItemSpacing.y});
    ImGui::Indent(FRAME_MARGIN);
    const float avail = ImGui::GetContentRegionAvail().x;
    // The indent has already taken the left margin, so only the right one comes off. Of 406
    // available before the indent, 400 remain, the content gets 394, and end() draws the frame 394
    // + 12 = 406 wide.
    inner_width_ = width_hint > 0 ? width_hint : std::max(avail - FRAME_MARGIN, 1.0f);
    g_frame_right = ImGui::GetCursorScreenPos().x + inner_width_;
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + inner_width_);
    ImGui::BeginGroup();
  }
  float inner_width() const { return inner_width_; }
  void end(Color border, float width, Color fill) {
    ImGui::EndGroup();
    ImGui::PopTextWrapPos();
    ImGui::Unindent(FRAME_MARGIN);
    ImGui::Dummy({0, FRAME_MARGIN - ImGui::GetStyle().ItemSpacing.y});
    ImGui::EndGroup();
    const float bottom = ImGui::GetItemRectMax().y;
    const Rect r{top_left_, {top_left_.x + inner_width_ + 2 * FRAME_MARGIN, bottom}};
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // Channel 0 is merged beneath channel 1. The fill has to wait until now because the height is
    // known only once the content is laid out.
    dl->ChannelsSetCurrent(0);
    Painter p = Painter::current();
    if (fill) p.rect_filled(r, fill, frame_rounding());
    dl->AddRect(r.min, r.max, border, frame_rounding(), 0, width);
    // The outline went straight to the draw list and not through the Painter, so it is added by
    // hand when a paint record is active.
    if (PaintRecord* rec = active_paint_record())
      rec->ops.push_back({.kind = OpKind::RectStroke, .rect = r, .color = border, .width = width});
    dl->ChannelsMerge();
  }

 private:
  ImVec2 top_left_;
  float inner_width_ = 0;
};

void user_line(const std::string& text) {
  const float avail = ImGui::GetContentRegionAvail().x;
  // With 412 available the content gets 400 x 0.85 = 340, and the shift is 412 - 340 - 12 = 60, so
  // the frame ends at the right edge.
  const float inner = std::max((avail - 2 * FRAME_MARGIN) * 0.85f, 1.0f);
  // At the right edge: the frame is as wide as 85 % of the room inside it.
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(avail - inner - 2 * FRAME_MARGIN, 0.0f));
  Framed f(inner);
  text_label(text, theme().text, true);
  f.end(stroke_color(), 1, 0);
}

void message_header(std::string_view engine_label, bool plain, RawView key, ChatLinesRequests& out) {
  styled_label(engine_label, SMALL_TEXT, theme().strong_text);
  ImGui::SameLine();
  if (small_button("chat-view-toggle", plain ? "渲染" : "原文", VIEW_TOGGLE_TIP).clicked) out.toggle = key;
}

void thinking_block(const std::string& text, int64_t item_id, size_t index) {
  const ThemeColors& th = theme();
  ImGui::PushID(static_cast<int>(index));
  const ImGuiID id = widget_id("think", item_id);
  ImGuiStorage* st = ImGui::GetStateStorage();
  bool open = st->GetBool(id, false);
  const float h = text_size(SMALL_TEXT, "A").y + 4;
  const float caption_w = text_size(SMALL_TEXT, "思考过程").x + h * 2 + 8;
  Rect r = allocate_rect({caption_w, h});
  Response resp = sense_rect(r, id, "think", static_cast<int64_t>(index));
  Painter p = Painter::current();
  if (resp.hovered) p.rect_filled(r, th.hovered_fill, 3);
  // The arrow, the painted thought bubble, the caption.
  const float ax = r.min.x + h * 0.3f, ay = r.center().y;
  const float a = h * 0.22f;
  if (open)
    p.triangle_filled({ax - a, ay - a * 0.6f}, {ax + a, ay - a * 0.6f}, {ax, ay + a * 0.8f}, th.weak_text);
  else
    p.triangle_filled({ax - a * 0.6f, ay - a}, {ax - a * 0.6f, ay + a}, {ax + a * 0.8f, ay}, th.weak_text);
  ImGui::SetCursorScreenPos({r.min.x + h * 0.8f, r.min.y + 2});
  symbol(Symbol::Thought, SMALL_TEXT, th.weak_text);
  styled_label("思考过程", SMALL_TEXT, th.weak_text);
  // The symbol and caption were placed by hand inside the rectangle and moved the cursor, so it is
  // put back below the whole header.
  ImGui::SetCursorScreenPos({r.min.x, r.max.y + ImGui::GetStyle().ItemSpacing.y});
  if (resp.clicked) {
    // Flipped before the text is drawn, so the block opens or closes in the frame of the click.
    open = !open;
    st->SetBool(id, open);
  }
  if (open) {
    ImGui::Indent(h);
    styled_label(text, SMALL_TEXT, th.weak_text, true);
    ImGui::Unindent(h);
  }
  ImGui::PopID();
}

void tool_line(const ChatLine::Tool& tool) {
  const ThemeColors& th = theme();
  Framed f;
  const float start = ImGui::GetCursorScreenPos().x;
  switch (tool.state) {
    case ToolState::Running:
      spinner(12);
      break;
    case ToolState::Ok:
      styled_label("√", SMALL_TEXT, th.weak_text);
      break;
    case ToolState::Failed:
      styled_label("×", SMALL_TEXT, DANGER_RED);
      break;
  }
  ImGui::SameLine();
  styled_label(tool.name, SMALL_TEXT, th.strong_text);
  if (tool.brief) {
    ImGui::SameLine();
    // What the mark, the name and the gaps have taken. With 300 inside the frame and 90 used, the
    // brief is cut to fit 210 and stays on the same line.
    const float used = ImGui::GetCursorScreenPos().x - start;
    styled_label(fit_text(SMALL_TEXT, *tool.brief, std::max(f.inner_width() - used, 0.0f)), SMALL_TEXT, th.weak_text);
  }
  f.end(stroke_color(), 1, 0);
}

void permission_line(PermissionPrompt& prompt, std::optional<PermissionDecision>& decision) {
  const Color accent = prompt.dangerous ? DANGER_RED : theme().hyperlink;
  Framed f;
  ImGui::PushID(prompt.request_id.c_str());
  draw_permission_card(prompt, accent, decision);
  ImGui::PopID();
  f.end(accent, prompt.dangerous ? 1.5f : 1.0f, prompt.dangerous ? DANGER_FILL : 0);
}

void busy_status(std::string_view engine_label, uint64_t estimate) {
  spinner();
  ImGui::SameLine();
  const std::string text = estimate ? fmt::format("{} 思考中（{} tokens）…", engine_label, estimate)
                                    : fmt::format("{} 工作中…", engine_label);
  text_label(text, theme().weak_text);
}

// The lines of one row of the list: an assistant group takes every assistant line
// that follows it directly.
size_t row_end(const std::vector<ChatLine>& lines, size_t i) {
  // For user, assistant, assistant, tool, a start at 1 gives 3; other kinds stand alone. The index
  // i must be a valid line.
  if (!std::holds_alternative<ChatLine::Assistant>(lines[i].v)) return i + 1;
  size_t j = i + 1;
  while (j < lines.size() && std::holds_alternative<ChatLine::Assistant>(lines[j].v)) ++j;
  return j;
}

// Changes whenever the row's height can change: what it holds and its open parts.
size_t row_version(const std::vector<ChatLine>& lines, size_t i, size_t end, bool plain, int64_t item_id) {
  size_t v = i * 1000003 + (end - i) * 31 + (plain ? 1 : 0);
  // A decided card swaps its buttons for a label, so its state counts too.
  if (const auto* p = std::get_if<ChatLine::Permission>(&lines[i].v)) v += 2 + static_cast<size_t>(p->state) * 4;
  if (std::holds_alternative<ChatLine::Thinking>(lines[i].v)) {
    ImGui::PushID(static_cast<int>(i));
    v += ImGui::GetStateStorage()->GetBool(widget_id("think", item_id), false) ? 2 : 0;
    ImGui::PopID();
  }
  return v;
}

}  // namespace

float frame_right_edge() { return g_frame_right; }

void chat_text_section(MarkdownCache& cache, const std::string& text, bool markdown, RawView key, int64_t item_id,
                       const MarkdownStyle& style) {
  ImGui::PushID(static_cast<int>(key.first));
  ImGui::PushID(static_cast<int>(key.second));
  collapsible_text_section(cache, text, markdown, {key.first, item_id}, style);
  ImGui::PopID();
  ImGui::PopID();
}

void draw_chat_lines(const ChatLinesInput& in, ChatLinesRequests& out) {
  std::vector<ChatLine>& lines = *in.lines;
  const float width = ImGui::GetContentRegionAvail().x;
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
  size_t row = 0;
  for (size_t i = 0; i < lines.size(); ++row) {
    const size_t end = row_end(lines, i);
    const bool group = std::holds_alternative<ChatLine::Assistant>(lines[i].v);
    // Named by the group's first line, so the chosen view stays with the group while more
    // assistant lines join its end.
    const RawView key{CHAT_GROUP_VIEW, i};
    const bool plain = group && in.raw_views && in.raw_views->count(key);
    // A row turned down here is not drawn and gets no end_row, but the loop still counts it, so
    // row numbers stay in step with the list.
    if (in.rows && !in.rows->begin_row(row, row_version(lines, i, end, plain, in.item_id))) {
      i = end;
      continue;
    }
    ImGui::PushID(static_cast<int>(i));
    std::visit(
        [&](auto& line) {
          using L = std::decay_t<decltype(line)>;
          if constexpr (std::is_same_v<L, ChatLine::User>) {
            user_line(line.text);
          } else if constexpr (std::is_same_v<L, ChatLine::Assistant>) {
            message_header(in.engine_label, plain, key, out);
            if (plain) {
              for (size_t j = i; j < end; ++j)
                text_label(std::get<ChatLine::Assistant>(lines[j].v).text, theme().text, true);
            } else {
              // The pieces are joined with nothing between them, so Markdown that runs across
              // several lines is parsed as one text.
              std::string joined;
              for (size_t j = i; j < end; ++j) joined += std::get<ChatLine::Assistant>(lines[j].v).text;
              chat_text_section(*in.markdown_cache, joined, true, key, in.item_id, in.markdown_style);
            }
          } else if constexpr (std::is_same_v<L, ChatLine::Thinking>) {
            thinking_block(line.text, in.item_id, i);
          } else if constexpr (std::is_same_v<L, ChatLine::Tool>) {
            tool_line(line);
          } else if constexpr (std::is_same_v<L, ChatLine::Permission>) {
            permission_line(line, out.decision);
          } else {
            styled_label(line.text, SMALL_TEXT, theme().weak_text, true);
          }
        },
        lines[i].v);
    ImGui::PopID();
    // The gap is added before end_row, so it belongs to the row it follows.
    ImGui::Dummy({0, LINE_GAP - ImGui::GetStyle().ItemSpacing.y});
    if (in.rows) in.rows->end_row(row);
    i = end;
  }
  // By now row is the number of rows in the list. The busy status below is not one of them and is
  // laid out on each call.
  if (in.rows) in.rows->truncate(row);
  if (in.busy) busy_status(in.engine_label, in.thinking_estimate);
  ImGui::PopTextWrapPos();
}

std::optional<std::string> task_config_link(std::string_view engine_label, const std::optional<std::string>& task) {
  const ThemeColors& th = theme();
  ImGui::Dummy({2, 0});
  ImGui::SameLine(0, 0);
  text_label(engine_label, th.hyperlink);
  if (!task) return std::nullopt;
  ImGui::SameLine();
  const ImVec2 ts = text_size(BODY_TEXT, *task);
  Rect r = allocate_rect(ts);
  Response resp = sense_rect(r, widget_id("task-config-link"), "task-config-link");
  Painter::current().text(r.min, BODY_TEXT, resp.hovered ? th.hyperlink : th.text, *task);
  if (resp.hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  tooltip(resp.hovered, "跳转到任务配置");
  // The name is returned only in the frame of the click; in other frames the result is empty.
  return resp.clicked ? task : std::nullopt;
}

}  // namespace vorrel
