// Line breaks of wrapped labels: at spaces, between Chinese characters and before an
// address, never inside a word, a number or an address that fits a line of its own.
#include "ui/widgets/wrap.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "support/gui_harness.h"
#include "ui/paint/painter.h"
#include "ui/widgets/widgets.h"

using namespace vorrel;

namespace {

// Latin characters one unit wide, Chinese ones two, as in the program's fonts.
float cells(char32_t c) { return c < 0x1100 ? 1.0f : 2.0f; }

std::vector<std::string> wrapped(std::string_view text, float width) {
  std::vector<std::string> out;
  for (std::string_view l : wrap_lines(text, width, cells)) out.emplace_back(l);
  return out;
}

using Lines = std::vector<std::string>;

}  // namespace

TEST(WrapLines, BreaksWhereATypesetterWould) {
  struct Case {
    std::string text;
    float width;
    Lines lines;
  } cases[] = {
      // An address or a number moves to the next line whole.
      {"只监听 127.0.0.1:8996，仅官网", 16, {"只监听", "127.0.0.1:8996，", "仅官网"}},
      {"see https://example.com/a now", 22, {"see", "https://example.com/a", "now"}},
      {"注册vorrel://链接", 12, {"注册", "vorrel://链", "接"}},
      // Before an address that follows a colon, not inside one.
      {"地址:https://x.cn/a", 14, {"地址:", "https://x.cn/a"}},
      {"abc https://www.x.cn", 16, {"abc", "https://www.x.cn"}},
      // Chinese text breaks between any two characters ...
      {"一二三四五六", 8, {"一二三四", "五六"}},
      // ... but no line starts with closing or ends with opening punctuation.
      {"一二三，四五", 6, {"一二", "三，四", "五"}},
      {"一二（三四）", 5, {"一二", "（三", "四）"}},
      {"改由卡片上的「粘贴」按钮", 14, {"改由卡片上的", "「粘贴」按钮"}},
      {"服务——只监听", 10, {"服务——只", "监听"}},
      {"按 Ctrl+数字直贴", 9, {"按", "Ctrl+数字", "直贴"}},
      {"一二三四——五", 11, {"一二三四", "——五"}},
      // A Latin word beside Chinese text is not split.
      {"窗口保持不抢焦点（NOACTIVATE）", 22, {"窗口保持不抢焦点", "（NOACTIVATE）"}},
      // Something wider than the line alone is cut where the line ends.
      {"abcdefghij", 4, {"abcd", "efgh", "ij"}},
      {"x https://example.com/abc", 8, {"x", "https://", "example.", "com/abc"}},
      // Line breaks stay; spaces at a break go, spaces inside a line stay.
      {"ab\n\ncd  ef", 10, {"ab", "", "cd  ef"}},
      {"ab cd", 2, {"ab", "cd"}},
      {"  indented text", 40, {"  indented text"}},
      {"", 10, {""}},
      // A line narrower than one character still shows each character.
      {"一二", 1, {"一", "二"}},
  };
  for (const Case& c : cases) EXPECT_EQ(wrapped(c.text, c.width), c.lines) << c.text << " at " << c.width;
}

TEST(WrapLines, EveryLineFitsAndNothingButBlanksIsLost) {
  const std::string text =
      "勾选：注册 vorrel:// 链接（程序没运行时用它唤起）并开启本机接收服务——只监听 127.0.0.1:8996，仅官网与"
      "本机开发页面能提交；\n在官网任务库选中条目即可送来 https://example.com/tasks?id=42&x=1 ，每次都要确认";
  for (float width = 6; width <= 80; width += 1) {
    std::string joined, expected;
    for (std::string_view l : wrap_lines(text, width, cells)) {
      float w = 0;
      size_t chars = 0;
      for (size_t i = 0; i < l.size(); ++chars) w += cells(decode_utf8(l, i));
      EXPECT_TRUE(w <= width || chars == 1) << l << " at " << width;
      joined.append(l);
    }
    for (char ch : text)
      if (ch != ' ' && ch != '\n') expected.push_back(ch);
    std::erase(joined, ' ');
    EXPECT_EQ(joined, expected) << width;
  }
}

// A wrapped label draws the lines broken here, at the width of its wrap position (100 points here).
TEST(WrapLines, AWrappedLabelDrawsTheseLines) {
  test::GuiHarness gui({300, 400});
  const std::string text = "只监听 127.0.0.1:8996，仅官网与本机开发页面能提交 https://x.cn/path";
  std::vector<std::string> expected;
  float line_height = 0;
  gui.frame([&] {
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 100);
    text_label(text, theme().text, true);
    ImGui::PopTextWrapPos();
    for (std::string_view l : wrap_lines(ImGui::GetFont(), ImGui::GetFontSize(), text, 100)) expected.emplace_back(l);
    line_height = ImGui::GetTextLineHeight();
  });
  const PaintOp* op = gui.record().find_text(text);
  ASSERT_TRUE(op);
  EXPECT_EQ(op->lines, expected);
  ASSERT_GE(op->lines.size(), 3u);
  auto whole_in_a_line = [&](std::string_view part) {
    return std::any_of(op->lines.begin(), op->lines.end(),
                       [&](const std::string& l) { return l.find(part) != l.npos; });
  };
  EXPECT_TRUE(whole_in_a_line("127.0.0.1:8996，"));
  EXPECT_TRUE(whole_in_a_line("https://x.cn/path"));
  EXPECT_LE(op->rect.width(), 100.5f);
  EXPECT_NEAR(op->rect.height(), static_cast<float>(op->lines.size()) * line_height, 1.0f);
}

// A wrapped label far longer than the window (a long answer in the chat view) draws
// the lines that show: the toolkit's own wrapping drew every glyph and ran past what
// one draw list can index, which stopped the program.
TEST(WrapLines, AVeryLongWrappedLabelDrawsOnlyWhatShows) {
  std::string text;
  while (text.size() < 200'000)
    text += "只监听 127.0.0.1:8996，仅官网与本机开发页面能提交；详见 https://example.com/docs?id=42 。";
  test::GuiHarness gui({612, 780});
  gui.frame([&] {
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 600);
    text_label(text, theme().text, true);
    ImGui::PopTextWrapPos();
  });
  const PaintOp* op = gui.record().find_text(text);
  ASSERT_TRUE(op);
  EXPECT_GT(op->lines.size(), 1000u);
  EXPECT_NEAR(op->rect.height(), static_cast<float>(op->lines.size()) * ImGui::GetFontSize(), 1.0f);
  ASSERT_TRUE(ImGui::GetDrawData());
  EXPECT_LT(ImGui::GetDrawData()->TotalVtxCount, 40'000);  // all of it would be some 300,000
}
