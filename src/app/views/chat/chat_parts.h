#pragma once
// The pieces of an entry's chat view: the line list with its message, thinking, tool,
// note and status rows, the permission and question cards, the reply box and the
// rounds of a shared model conversation. Drawing changes nothing outside the values
// handed in; what the user asks for leaves through the request slots. UI thread only.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/runs/permission.h"
#include "app/state/chat_line.h"
#include "app/state/entry_state.h"
#include "config/sessions.h"
#include "ui/paint/painter.h"
#include "ui/widgets/markdown_view.h"
#include "ui/widgets/scroll_area.h"

namespace vorrel {

inline constexpr const char* VIEW_TOGGLE_TIP = "切换 Markdown 渲染 / 纯文本（可选中复制）";
inline constexpr const char* REPLY_HINT = "输入回复，Enter 发送（Shift+Enter 换行）";
inline constexpr float REPLY_AREA_MAX_HEIGHT = 150;
inline constexpr float REPLY_FIELD_MIN_WIDTH = 60;
// The red of dangerous prompts at alpha 28 (premultiplied 25, 2, 4, 28).
inline constexpr Color DANGER_FILL = IM_COL32(232, 17, 35, 28);
// The right edge (screen x) of the frame being drawn, which the controls inside keep to.
float frame_right_edge();

// What one frame of the line list reads, and the two slots it writes.
struct ChatLinesInput {
  std::vector<ChatLine>* lines = nullptr;  // the cards edit their answers in place
  int64_t item_id = 0;
  MarkdownCache* markdown_cache = nullptr;
  const std::set<RawView>* raw_views = nullptr;
  MarkdownStyle markdown_style;
  std::string_view engine_label;
  bool busy = false;
  uint64_t thinking_estimate = 0;
  RowHeights* rows = nullptr;  // none: every row is laid out
};
struct ChatLinesRequests {
  std::optional<RawView> toggle;
  std::optional<PermissionDecision> decision;
};
void draw_chat_lines(const ChatLinesInput& in, ChatLinesRequests& out);

// The shared text block: Markdown (each table and each stretch between tables in a
// horizontal scroll area of its own) unless plain or blank.
void chat_text_section(MarkdownCache& cache, const std::string& text, bool markdown, RawView key, int64_t item_id,
                       const MarkdownStyle& style);

// One card; the decision slot takes the user's decision.
void draw_permission_card(PermissionPrompt& prompt, Color accent, std::optional<PermissionDecision>& decision);
// Every question has a chosen option or a non-blank own answer.
bool all_questions_answered(const PermissionPrompt& prompt);

struct ChatInputRequests {
  bool send = false;
  bool stop = false;
};
// The separator and the reply box.
void draw_chat_input(bool busy, std::string& reply, ChatInputRequests& out);
// The height draw_chat_input takes with `reply` in the box, before it was measured.
float chat_input_height(const std::string& reply);

// A request and its reply, either of which may be missing.
struct Round {
  const ApiMessage* request = nullptr;
  const ApiMessage* reply = nullptr;
};
std::vector<Round> group_rounds(const std::vector<ApiMessage>& messages);
// The round that produced the entry's current result (by the recorded exchange, else
// by the entry's content when a result replaced it, else the only pair).
std::optional<size_t> marked_round(const std::vector<ApiMessage>& messages, const std::optional<LastExchange>& exchange,
                                   const std::optional<std::string>& replaced_content);
void draw_rounds(const std::vector<ApiMessage>& messages, std::string_view engine_label, std::optional<size_t> marked,
                 int64_t item_id, MarkdownCache& cache, std::set<RawView>& raw_views, const MarkdownStyle& style);

// The engine label and the task's name, which jumps to its configuration: the name in
// the frame it is clicked.
std::optional<std::string> task_config_link(std::string_view engine_label, const std::optional<std::string>& task);

}  // namespace vorrel
