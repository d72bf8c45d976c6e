// Where the chat view of a long conversation stands when it is shown: drawn headless
// with the recording painter, frame by frame as the program's loop draws them.
#include "app/views/chat/chat_view.h"

#include <gtest/gtest.h>

#include <imgui.h>
#include <imgui_internal.h>

#include <fmt/format.h>

#include "app/runs/permission.h"
#include "app/views/history/detail_panel.h"
#include "app_view_fixture.h"
#include "chat_fixture.h"
#include "ui/widgets/popup_place.h"

using namespace vorrel;

namespace {

constexpr std::string_view LAST_LINE = "这是最后一条回复";

struct LongChat : test::ChatPanelFixture {
  // 2,000 lines: questions and answers of many lengths, wrapping over several lines,
  // with letters (Greek, Cyrillic) the atlas gets only when they are first drawn.
  void long_conversation() {
    std::vector<ChatLine> lines;
    for (int i = 0; i < 1000; ++i) {
      lines.emplace_back(ChatLine::User{fmt::format("第 {} 个问题：{}", i, std::string((i % 7) * 12, 'q'))});
      std::string answer = fmt::format("第 {} 段回答 άλφα жук ", i);
      for (int k = 0; k < i % 5; ++k) answer += "这一句会在窄窗口里折成好几行，让每一段的高度各不相同。";
      if (i == 999) answer = std::string(LAST_LINE);
      lines.emplace_back(ChatLine::Assistant{answer});
    }
    app->entries[id].chat_lines = std::move(lines);
  }
  ImGuiWindow* area() const {
    for (ImGuiWindow* w : gui.context()->Windows)
      if (std::string_view(w->Name).find("chat_scroll") != std::string_view::npos) return w;
    return nullptr;
  }
  // Draws frames as the loop does (two, then one more whenever a frame asks) until the
  // area shows; its last line then stands at the bottom of the view. Gives its top.
  float first_seen_at_end() {
    bool asked = true;
    int frames = 0;
    for (; frames < 6 && (frames < 2 || asked); ++frames) {
      frame();
      if (!area()) ADD_FAILURE() << "no chat area";
      if (!area()) return 0;
      if (!area()->Hidden) break;
      asked = popup_needs_frame();
    }
    EXPECT_TRUE(asked) << "an unseen frame asks for the next one";
    EXPECT_LT(frames, 4) << "shown within a few frames";
    const Rect view{area()->InnerClipRect.Min, area()->InnerClipRect.Max};
    const PaintOp* last = text_with(LAST_LINE);
    if (!last) ADD_FAILURE() << "the last line is not drawn";
    if (!last) return 0;
    EXPECT_GE(last->rect.min.y, view.min.y);
    EXPECT_LE(last->rect.max.y, view.max.y + 0.5f);
    EXPECT_LT(view.max.y - last->rect.max.y, 24.0f) << "the last line stands at the bottom of the view";
    return last->rect.min.y;
  }
  const PaintOp* text_with(std::string_view part) const {
    auto found = gui.record().texts_containing(part);
    return found.empty() ? nullptr : found.back();
  }
};

}  // namespace

// The frames the loop draws after the click that opens the conversation, and each
// frame a frame asks for: the area is unseen while it is laid out, and the first frame
// that shows it shows its end, where it then stays.
TEST(ChatViewScroll, ALongConversationIsFirstSeenAtItsEnd) {
  LongChat f;
  f.long_conversation();
  const float at = f.first_seen_at_end();
  if (HasFatalFailure()) return;

  // Frames after it (a pointer move, the hover settling) leave it where it is.
  f.gui.move({300, 200}, f.body);
  f.frame();
  f.frame();
  EXPECT_FALSE(f.area()->Hidden);
  const PaintOp* last = f.text_with(LAST_LINE);
  ASSERT_NE(last, nullptr);
  EXPECT_FLOAT_EQ(last->rect.min.y, at);
  EXPECT_FALSE(popup_needs_frame());

  // A streamed line is followed, and the area never blinks out for it.
  f.app->entries[f.id].chat_lines->emplace_back(ChatLine::Assistant{"又一段"});
  for (int i = 0; i < 3; ++i) {
    f.frame();
    EXPECT_FALSE(f.area()->Hidden) << i;
  }
  ASSERT_NE(f.text_with("又一段"), nullptr);
  EXPECT_LT(f.area()->InnerClipRect.Max.y - f.text_with("又一段")->rect.max.y, 24.0f);
}

// Back from the other tab, and after a line was added meanwhile, the conversation is
// seen at its end again, from its first frame on.
TEST(ChatViewScroll, AConversationShownAgainIsSeenAtItsEnd) {
  LongChat f;
  f.long_conversation();
  f.first_seen_at_end();
  if (HasFatalFailure()) return;
  f.app->history.detail_tab = 0;
  f.frame();
  f.frame();
  f.app->entries[f.id].chat_lines->back() = ChatLine::Assistant{"改过的一段\n\n" + std::string(LAST_LINE)};
  f.app->entries[f.id].chat_lines->emplace_back(ChatLine::Note{"已中断"});
  f.app->entries[f.id].chat_lines->emplace_back(ChatLine::Assistant{std::string(LAST_LINE)});
  f.app->history.detail_tab = 1;
  f.first_seen_at_end();
}

namespace {

Rect window_rect(const char* name) {
  const ImGuiWindow* w = ImGui::FindWindowByName(name);
  return w ? Rect{w->Pos, {w->Pos.x + w->Size.x, w->Pos.y + w->Size.y}} : Rect{};
}

bool overlap(const Rect& a, const Rect& b) {
  return a.min.x < b.max.x && b.min.x < a.max.x && a.min.y < b.max.y && b.min.y < a.max.y;
}

}  // namespace

// The whole frame, as the program draws it: while a session waits on a card, its toast
// stays up over the window's foot, and the reply box (with its ■ 停止) stands above it;
// once the toast is gone the box is back at the foot.
namespace {

// An entry's conversation open in the 对话 tab while its session waits on a card: a
// run goes on, its toast lasts.
int64_t card_waiting(test::AppViewFixture& f) {
  const int64_t id = f.add(ItemKind::Text, "清理构建目录", 1'700'000'000);
  f.reload();
  f.app->history.detail_open = true;
  f.app->history.detail_item = id;
  f.app->history.detail_tab = 1;
  EntryState& e = f.app->entries[id];
  e.chat_lines = std::vector<ChatLine>{ChatLine::User{"清理构建目录"}};
  e.chat_busy = true;
  f.app->run_count = 1;
  session_event::PermissionRequest req;
  req.request_id = "perm-1";
  req.tool = "Bash";
  req.description = "执行命令: rm -rf build";
  permission_request_arrived(*f.app, id, req);
  return id;
}

}  // namespace

TEST(ChatViewToast, TheReplyBoxStandsAboveTheToastWhileACardWaits) {
  test::AppViewFixture f(std::make_shared<test::NoGui>());
  const int64_t id = card_waiting(f);
  EntryState& e = f.app->entries[id];
  // Every frame keeps the box whole inside the panel, above the bottom bar.
  for (int i = 0; i < 5; ++i) {
    f.frame();
    const PaintOp* box = f.gui.record().find_hit("chat-reply");
    ASSERT_NE(box, nullptr) << i;
    EXPECT_LE(box->rect.max.y, 780 - BOTTOM_BAR_HEIGHT) << "frame " << i << ": the box is pushed off the panel";
  }
  const PaintOp* box = f.gui.record().find_hit("chat-reply");
  ASSERT_NE(box, nullptr);
  const Rect toast = window_rect("toast");
  ASSERT_GT(toast.width(), 0) << "the toast is up";
  const Rect box_under_toast = box->rect;
  EXPECT_FALSE(overlap(box_under_toast, toast)) << "the reply box lies under the toast";
  const PaintOp* stop = f.gui.record().find_hit("chat-stop");
  ASSERT_NE(stop, nullptr);
  EXPECT_FALSE(overlap(stop->rect, toast)) << "■ 停止 lies under the toast";

  // The card was answered, the run ended and its toast went: the box is back at the foot.
  for (ChatLine& line : *e.chat_lines)
    if (auto* card = std::get_if<ChatLine::Permission>(&line.v)) card->state = PermissionState::Allowed;
  update_pending_permission(*f.app, id);
  f.app->run_count = 0;
  e.chat_busy = false;
  f.app->toast_text.clear();
  for (int i = 0; i < 4; ++i) f.frame();
  box = f.gui.record().find_hit("chat-reply");
  ASSERT_NE(box, nullptr);
  EXPECT_GT(box->rect.min.y, box_under_toast.min.y + 10) << "the box stays lifted";
  const Rect at_foot = box->rect;

  // A toast of a few seconds (no run, no card) moves nothing.
  set_toast(*f.app, "已复制到剪贴板");
  for (int i = 0; i < 4; ++i) {
    f.frame();
    box = f.gui.record().find_hit("chat-reply");
    ASSERT_NE(box, nullptr);
    EXPECT_FLOAT_EQ(box->rect.min.y, at_foot.min.y) << "frame " << i;
  }
}

// A long failure text (a follow-up's, a model's error) wraps inside the window and
// grows the toast upward, line by line up to a cap, the last line shown ending in "…"
// when more would follow; the reply box and ■ 停止 stand above it.
TEST(ChatViewToast, ALongFailureTextWrapsWithinTheWindowUpToACapOfLines) {
  std::string chinese = "追问失败: 响应不是合法 JSON: ";
  for (int i = 0; i < 6; ++i) chinese += "模型返回的内容在第" + std::to_string(i) + "处无法解析，";
  std::string latin = "追问失败: HTTP 400: ";
  for (int i = 0; i < 16; ++i) latin += "The request was rejected because the model input exceeds the context window. ";
  std::string huge;
  for (int i = 0; i < 300; ++i) huge += "无法连接到模型服务 connection refused ";
  struct Case {
    const char* what;
    std::string text;
    bool cut;
  } cases[] = {{"Chinese", chinese, false}, {"Latin", latin, true}, {"huge", huge, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::AppViewFixture f(std::make_shared<test::NoGui>());
    card_waiting(f);
    set_toast(*f.app, c.text);
    for (int i = 0; i < 5; ++i) f.frame();
    const Rect toast = window_rect("toast");
    ASSERT_GT(toast.width(), 0) << "the toast is up";
    EXPECT_GE(toast.min.x, 0);
    EXPECT_LE(toast.max.x, 612) << "inside the window's width";
    EXPECT_GE(toast.min.y, 0) << "inside the window's height";
    EXPECT_NEAR(toast.max.y, 780 - 64, 1) << "its foot stays where it was: it grows upward";
    const PaintOp* shown = f.gui.record().find_text(c.text);
    ASSERT_NE(shown, nullptr) << "the whole text is what the toast shows";
    ASSERT_GE(shown->lines.size(), 2u) << "wrapped";
    EXPECT_LE(shown->lines.size(), 6u) << "a cap of lines";
    for (const std::string& line : shown->lines) {
      EXPECT_LE(shown->rect.min.x + text_size(shown->font_size, line).x, toast.max.x) << line;
      EXPECT_TRUE(c.text.find(line) != std::string::npos || line.ends_with("…")) << line;
    }
    EXPECT_GE(shown->rect.height(), static_cast<float>(shown->lines.size()) * shown->font_size) << "every line shows";
    EXPECT_LE(shown->rect.max.y, toast.max.y);
    EXPECT_EQ(shown->lines.back().ends_with("…"), c.cut) << shown->lines.back();
    if (!c.cut) {
      // Nothing left out: the lines are the whole text but for the spaces at the breaks.
      auto no_spaces = [](std::string t) {
        std::erase(t, ' ');
        return t;
      };
      std::string all;
      for (const std::string& line : shown->lines) all += line;
      EXPECT_EQ(no_spaces(all), no_spaces(c.text));
    }
    const PaintOp* box = f.gui.record().find_hit("chat-reply");
    const PaintOp* stop = f.gui.record().find_hit("chat-stop");
    ASSERT_TRUE(box && stop);
    EXPECT_FALSE(overlap(box->rect, toast)) << "the reply box lies under the toast";
    EXPECT_FALSE(overlap(stop->rect, toast)) << "■ 停止 lies under the toast";
    EXPECT_GE(box->rect.min.y, 0);
  }
}
