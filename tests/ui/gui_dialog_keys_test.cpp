/*
 * Runs questions, fixed windows, a danger button and tooltips in a headless harness and checks
 * which keys and clicks they answer and what they draw. Each test wraps its widgets in a body that
 * is run for every frame, then reads the harness's record or the variables the body captured.
 * State carries over between frames, so the order of frames, clicks and keys matters.
 */
#include "ui/widgets/dialog_keys.h"

#include <gtest/gtest.h>

#include <cmath>

#include "support/gui_harness.h"
#include "ui/render/fonts.h"
#include "ui/widgets/fixed_window.h"
#include "ui/widgets/text_field.h"

using namespace vorrel;

namespace {

// Undoes the sRGB curve of one 8-bit channel, giving linear light from 0 to 1. 10 is the last
// value on the straight part (10 / 255 = 0.039, then / 12.92 = 0.003); 11 (0.043) takes the power.
double channel(uint8_t c) {
  const double v = c / 255.0;
  return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}

double luminance(Color c) { return 0.2126 * channel(red(c)) + 0.7152 * channel(green(c)) + 0.0722 * channel(blue(c)); }

// The WCAG contrast ratio, the same in either argument order: 1 for equal colours, 1.05 / 0.05 =
// 21 for white and black.
double contrast(Color a, Color b) {
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The last match wins, so a button's fill is taken over a window fill recorded before it. The
// pointer goes into `rec`, so use it before the next frame; null when no fill holds the text's
// centre.
const PaintOp* fill_under(const PaintRecord& rec, const PaintOp& text) {
  const PaintOp* found = nullptr;
  for (const auto& op : rec.ops)
    if (op.kind == OpKind::RectFilled && op.rect.contains(text.rect.center())) found = &op;
  return found;
}

// Shows the question until it is answered. `opening` is exchanged for false as it is passed on, so
// only the first frame of a showing reports it; an answer is kept and hides the question.
struct QuestionBody {
  bool shown = false;
  bool opening = false;
  bool yes_is_default = true;
  std::vector<DialogAnswer> answers;
  void operator()() {
    if (!shown) return;
    const DialogAnswer a = question_dialog({.window_title = "测试问题",
                                            .title = "删除",
                                            .text = "删除这一项？",
                                            .yes_label = "删除",
                                            .yes_is_default = yes_is_default,
                                            .opening = std::exchange(opening, false)});
    if (a != DialogAnswer::None) {
      answers.push_back(a);
      shown = false;
    }
  }
};

}  // namespace

TEST(Question, KeysAndClicksAnswerItButNeverTheSecondPressOfADoubleClick) {
  test::GuiHarness gui;
  QuestionBody q;
  auto body = [&] { q(); };
  q.shown = q.opening = true;
  for (int i = 0; i < 3; ++i) gui.frame(body);
  const ImVec2 yes = gui.record().find_hit("删除")->rect.center();

  // The first click of a double click lands where the question then comes up: the
  // second lands on its yes button and answers nothing.
  q.shown = false;
  // The question is hidden here, so this press answers nothing but still counts as the first of a
  // double click.
  gui.click(yes, body);
  q.shown = q.opening = true;
  gui.click(yes, body);
  gui.frame(body);
  EXPECT_TRUE(q.answers.empty());
  EXPECT_TRUE(gui.record().has_text("删除这一项？"));
  // A click of its own, after the double click's time, answers yes.
  for (int i = 0; i < 30; ++i) gui.frame(body);
  gui.click(yes, body);
  ASSERT_EQ(q.answers, std::vector<DialogAnswer>{DialogAnswer::Yes});

  struct Case {
    const char* name;
    ImGuiKey key;
    bool yes_is_default;
    DialogAnswer answer;
  } cases[] = {
      {"Esc", ImGuiKey_Escape, true, DialogAnswer::No},
      {"Enter, yes the default", ImGuiKey_Enter, true, DialogAnswer::Yes},
      {"Enter, 取消 the default", ImGuiKey_Enter, false, DialogAnswer::No},
  };
  for (const Case& c : cases) {
    q.answers.clear();
    q.shown = q.opening = true;
    q.yes_is_default = c.yes_is_default;
    for (int i = 0; i < 3; ++i) gui.frame(body);
    gui.key(c.key, body);
    gui.frame(body);
    EXPECT_EQ(q.answers, std::vector<DialogAnswer>{c.answer}) << c.name;
  }
}

TEST(DialogKeys, OnlyTheFixedWindowInFrontAnswersAndEscFirstLeavesAField) {
  test::GuiHarness gui;
  int closed_back = 0, closed_front = 0;
  std::string text;
  bool focus = true;
  auto window = [&](const char* title, ImVec2 offset, bool front, int& closed) {
    FixedWindowLayout l{.title = title, .size = {300, 200}, .offset = offset, .padding = {10, 10}, .focus = front};
    if (begin_fixed_window(l)) {
      if (dialog_keys().escape) ++closed;
      if (front) text_field("front-field", text, "");
    }
    end_fixed_window();
  };
  auto body = [&] {
    window("后面的窗口", {-100, 0}, false, closed_back);
    // Asked once only: a request in every frame could take the keyboard back to the field after
    // the first Esc, and the second would not reach the window.
    if (std::exchange(focus, false)) request_field_focus("前面的窗口");
    window("前面的窗口", {100, 0}, true, closed_front);
  };
  for (int i = 0; i < 3; ++i) gui.frame(body);
  // The field took the keyboard when the window opened: typing reaches it.
  gui.type("ab", body);
  EXPECT_EQ(text, "ab");
  // Esc leaves the field first; the next closes the front window only.
  gui.key(ImGuiKey_Escape, body);
  gui.frame(body);
  EXPECT_EQ(closed_front, 0);
  gui.key(ImGuiKey_Escape, body);
  gui.frame(body);
  EXPECT_EQ(closed_front, 1);
  EXPECT_EQ(closed_back, 0);
}

TEST(DangerButton, WhiteOnRedReadsInBothThemesAtRestAndHovered) {
  for (bool dark : {true, false}) {
    test::GuiHarness gui;
    ImGui::SetCurrentContext(gui.context());
    apply_theme(dark);
    Rect r;
    auto body = [&] { r = danger_button("覆盖同名任务").rect; };
    gui.frame(body);
    for (bool hovered : {false, true}) {
      if (hovered) gui.hover(r.center(), body);
      const PaintOp* text = gui.record().find_text("覆盖同名任务");
      ASSERT_TRUE(text);
      const PaintOp* fill = fill_under(gui.record(), *text);
      ASSERT_TRUE(fill);
      EXPECT_GE(contrast(text->color, fill->color), 4.5) << (dark ? "dark" : "light") << (hovered ? " hovered" : "");
      // The fill itself stands out of the window's.
      EXPECT_GE(contrast(fill->color, theme().panel_fill), 3.0) << (dark ? "dark" : "light");
    }
  }
  // The loop ends on the light theme; this puts the dark colours back for tests that run later.
  use_theme_colors(true);
}

TEST(Tooltip, HoverTextIsBodyTextWhateverSizeTheControlIsDrawnAt) {
  test::GuiHarness gui;
  auto size_of_tip = [&](float control_size) {
    auto body = [&] {
      ImGui::PushFont(ui_font(control_size));
      tooltip(true, "刚刚");
      ImGui::PopFont();
    };
    for (int i = 0; i < 3; ++i) gui.frame(body);
    const PaintOp* t = gui.record().find_text("刚刚");
    // 0 means no tip was drawn. The ASSERT_GT below then stops the test, so two missing tips
    // cannot pass as equal.
    return t ? t->font_size : 0.0f;
  };
  const float normal = size_of_tip(BODY_TEXT);
  ASSERT_GT(normal, 0);
  EXPECT_FLOAT_EQ(size_of_tip(SMALL_TEXT), normal) << "the balance's hover drawn at the small size";
  EXPECT_FLOAT_EQ(size_of_tip(9.0f), normal);
}
