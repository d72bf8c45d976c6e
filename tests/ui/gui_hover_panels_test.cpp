// Hover panels take the size of what they hold in every frame they are seen: when the
// pointer goes straight from one control to the next, or the list moves under a still
// pointer (a pin reorders the cards), the panel is never seen at the size of the text
// it held before, cut off or with empty room.
#include <gtest/gtest.h>

#include <imgui.h>
#include <imgui_internal.h>

#include <string>

#include "support/gui_harness.h"
#include "ui/render/fonts.h"
#include "ui/widgets/popup_place.h"
#include "ui/widgets/widgets.h"

using namespace vorrel;

namespace {

const std::string SHORT_TEXT = "置顶";
const std::string LONG_TEXT =
    "第一行：一段要折成好几行的悬停预览，它比上一个提示长得多，放在上一个提示的大小里就会被截掉。\n"
    "第二行：还有更多的内容。\n第三行。\n第四行：最后一行。";

ImGuiWindow* tooltip_window() { return ImGui::FindWindowByName("##Tooltip_00"); }

// In a frame that shows the panel, its rectangle holds the text and is no taller than
// the text and the padding.
void expect_fits(const test::GuiHarness& gui, const std::string& text, const char* what) {
  ImGuiWindow* w = tooltip_window();
  ASSERT_NE(w, nullptr) << what;
  const PaintOp* t = gui.record().find_text(text);
  ASSERT_NE(t, nullptr) << what;
  const ImVec2 pad = ImGui::GetStyle().WindowPadding;
  EXPECT_LE(t->rect.max.x, w->Pos.x + w->Size.x - pad.x + 1) << what;
  EXPECT_LE(t->rect.max.y, w->Pos.y + w->Size.y - pad.y + 1) << what;
  EXPECT_LE(w->Size.y, t->rect.height() + 2 * pad.y + 2) << what;
  EXPECT_LE(w->Size.x, t->rect.width() + 2 * pad.x + 2) << what;
}

// Frames as the loop draws them after the change: two, and one more for each frame that
// asks for it; each frame that shows the panel shows it at its size.
void expect_every_shown_frame_fits(test::GuiHarness& gui, const test::GuiHarness::Body& body, const std::string& text,
                                   const char* what) {
  int shown = 0;
  bool asked = false;
  for (int i = 0; i < 5 && (i < 2 || asked); ++i) {
    gui.frame(body);
    asked = popup_needs_frame();
    const ImGuiWindow* w = tooltip_window();
    if (!w || !w->Active || w->Hidden) continue;
    ++shown;
    expect_fits(gui, text, what);
  }
  EXPECT_GT(shown, 0) << what << ": never shown";
}

}  // namespace

TEST(HoverPanels, APanelWhoseTextChangesUnderAStillPointerTakesTheNewSize) {
  struct Case {
    const std::string* before;
    const std::string* after;
    const char* what;
  } cases[] = {{&SHORT_TEXT, &LONG_TEXT, "short to long"}, {&LONG_TEXT, &SHORT_TEXT, "long to short"}};
  for (const Case& k : cases) {
    test::GuiHarness gui;
    apply_style_settings(ImGui::GetStyle());
    const std::string* text = k.before;
    auto body = [&] {
      ImGui::SetCursorScreenPos({100, 100});
      const Rect r = allocate_rect({120, 44});
      if (sense_rect(r, widget_id("card")).hovered && begin_hover_panel()) {
        text_label(*text, ImGui::GetColorU32(ImGuiCol_Text), true);
        end_hover_panel();
      }
    };
    gui.hover({150, 120}, body);
    gui.frame(body);
    expect_fits(gui, *k.before, k.what);
    text = k.after;
    expect_every_shown_frame_fits(gui, body, *k.after, k.what);
  }
}

TEST(HoverPanels, GoingStraightToTheNextControlShowsItsTipAtItsSize) {
  test::GuiHarness gui;
  apply_style_settings(ImGui::GetStyle());
  auto body = [&] {
    ImGui::SetCursorScreenPos({100, 100});
    icon_button(Icon::Copy, 30, 30, LONG_TEXT);
    ImGui::SameLine(0, 0);
    icon_button(Icon::Trash, 30, 30, SHORT_TEXT);
  };
  gui.hover({115, 115}, body);
  gui.frame(body);
  expect_fits(gui, LONG_TEXT, "first control");
  gui.set_mouse({145, 115});
  expect_every_shown_frame_fits(gui, body, SHORT_TEXT, "next control");
  gui.set_mouse({115, 115});
  expect_every_shown_frame_fits(gui, body, LONG_TEXT, "back to the first");
}

// A tip shows while the pointer rests on its control; on the pointer's way from there
// to the control below, which the tip covers, it is gone from the first move on.
TEST(HoverPanels, ATipShowsWhileThePointerRestsAndNeverOnItsWayToTheNextControl) {
  test::GuiHarness gui;
  apply_style_settings(ImGui::GetStyle());
  Rect next;
  auto body = [&] {
    ImGui::SetCursorScreenPos({100, 100});
    icon_button(Icon::Copy, 120, 30, LONG_TEXT);
    ImGui::SetCursorScreenPos({100, 134});
    next = icon_button(Icon::Trash, 120, 30, "删除").rect;
  };
  gui.hover({110, 110}, body);
  gui.frame(body);
  ImGuiWindow* tip = tooltip_window();
  ASSERT_TRUE(tip && tip->Active && !tip->Hidden) << "shown while the pointer rests";
  const Rect shown{tip->Pos, {tip->Pos.x + tip->Size.x, tip->Pos.y + tip->Size.y}};
  ASSERT_TRUE(shown.max.y > next.min.y && shown.min.y < next.max.y) << "the tip lies over the next control";
  // The pointer heads down to it, still over the first control for two steps.
  for (float y : {116.0f, 124.0f, 140.0f}) {
    gui.set_mouse({110, y});
    gui.frame(body);
    EXPECT_TRUE(!tip->Active || tip->Hidden) << "the tip shows while the pointer moves, at y " << y;
  }
  // At rest again on the first control, its tip shows in the next frame.
  gui.set_mouse({110, 112});
  gui.frame(body);
  gui.frame(body);
  EXPECT_TRUE(tip->Active && !tip->Hidden);
}
