// A combo box's list goes where every menu goes: inside the window (moved left or up
// as a desktop menu is), on an opaque fill, never under a tooltip, and closed once the
// window was hidden.
#include "ui/widgets/combo.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <string>
#include <vector>

#include "support/gui_harness.h"
#include "ui/render/fonts.h"
#include "ui/widgets/popup_place.h"
#include "ui/widgets/widgets.h"

using namespace vorrel;
using test::GuiHarness;

namespace {

const Rect WINDOW{{0, 0}, {612, 780}};

bool inside(const Rect& r, const Rect& area) {
  return r.min.x >= area.min.x - 0.5f && r.min.y >= area.min.y - 0.5f && r.max.x <= area.max.x + 0.5f &&
         r.max.y <= area.max.y + 0.5f;
}

const PaintOp* list_frame(const PaintRecord& rec) {
  for (const PaintOp& op : rec.ops)
    if (op.kind == OpKind::RectFilled && op.text.starts_with("##popup_combo")) return &op;
  return nullptr;
}

bool tooltip_drawn(const PaintRecord& rec) {
  for (const PaintOp& op : rec.ops)
    if (op.kind == OpKind::RectFilled && op.text.starts_with("##Tooltip")) return true;
  return false;
}

// A box near the window's bottom-right corner with entries far wider than the box.
struct ComboAt {
  ImVec2 at;
  std::vector<ComboEntry> entries;
  std::optional<size_t> chosen;
  void operator()() {
    ImGui::SetNextWindowPos({0, 0});
    ImGui::SetNextWindowSize({612, 780});
    ImGui::Begin("host", nullptr, ImGuiWindowFlags_NoDecoration);
    ImGui::SetCursorScreenPos(at);
    if (auto c = combo_box("corner", entries[0], entries, 90, "选择一项")) chosen = c;
    ImGui::End();
  }
};

std::vector<ComboEntry> wide_entries() {
  std::vector<ComboEntry> out;
  for (int i = 0; i < 6; ++i) out.push_back({"一个比选择框宽得多的选项名称 " + std::to_string(i), std::nullopt});
  return out;
}

// The box "task-rule" of `body` clicked: its open list's window once it settled.
ImGuiWindow* open_rule_list(GuiHarness& gui, const GuiHarness::Body& body) {
  gui.frame(body);
  const PaintOp* box = gui.record().find_hit("task-rule", 0);
  if (!box) return nullptr;
  gui.click(box->rect.center(), body);
  gui.frame(body);
  gui.frame(body);
  for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows)
    if (std::string_view(w->Name).starts_with("##popup_combo") && w->Active) return w;
  return nullptr;
}

}  // namespace

TEST(ComboList, StaysInsideTheWindowOnAnOpaqueFill) {
  for (bool dark : {true, false}) {
    // Bottom-right: moved left and above the box; top-left: below the box at its left edge.
    for (ImVec2 at : {ImVec2{500, 740}, ImVec2{20, 20}}) {
      GuiHarness gui;
      apply_theme(dark);
      ComboAt state{at, wide_entries(), {}};
      auto body = [&] { state(); };
      gui.frame(body);
      ASSERT_TRUE(gui.record().find_hit("corner", 0));
      // Copied: the record is written anew by every frame.
      const Rect box = gui.record().find_hit("corner", 0)->rect;
      gui.click(box.center(), body);
      gui.frame(body);
      gui.frame(body);
      const PaintOp* frame = list_frame(gui.record());
      ASSERT_TRUE(frame) << "the list is up, placed and filled as a menu";
      EXPECT_TRUE(inside(frame->rect, WINDOW))
          << frame->rect.min.x << "," << frame->rect.min.y << " " << frame->rect.max.x << "," << frame->rect.max.y;
      EXPECT_EQ(frame->color, theme().extreme_bg);
      EXPECT_EQ(alpha(frame->color), 255);
      const ImVec2 want = place_popup(box, {frame->rect.width(), frame->rect.height()}, WINDOW);
      EXPECT_NEAR(frame->rect.min.x, want.x, 1) << "placed by the one rule of every menu";
      EXPECT_NEAR(frame->rect.min.y, want.y, 1);
      for (size_t i = 0; i < state.entries.size(); ++i) {
        const PaintOp* e = gui.record().find_hit("corner/entry", static_cast<int64_t>(i));
        ASSERT_TRUE(e) << i;
        EXPECT_TRUE(inside(e->rect, frame->rect)) << i;
      }
      // The box's own tooltip never covers its open list.
      gui.hover(box.center(), body);
      gui.frame(body);
      EXPECT_FALSE(tooltip_drawn(gui.record()));
      // A choice closes the list.
      ASSERT_TRUE(gui.click_hit("corner/entry", 2, body));
      EXPECT_EQ(state.chosen, 2u);
      gui.frame(body);
      EXPECT_FALSE(list_frame(gui.record()));
    }
  }
  use_theme_colors(true);
}

TEST(ComboList, AListLeftOpenIsClosedWhenTheWindowWasHidden) {
  GuiHarness gui;
  ComboAt state{{20, 20}, wide_entries(), {}};
  auto body = [&] { state(); };
  gui.frame(body);
  const PaintOp* box = gui.record().find_hit("corner", 0);
  ASSERT_TRUE(box);
  const Rect r = box->rect;
  gui.click(r.center(), body);
  gui.frame(body);
  ASSERT_TRUE(list_frame(gui.record()));
  // Hidden: frames that draw nothing.
  gui.frame([] {});
  gui.frame([] {});
  gui.frame(body);
  EXPECT_FALSE(list_frame(gui.record())) << "the list closed with the window";
  // One click opens it again.
  gui.click(r.center(), body);
  gui.frame(body);
  gui.frame(body);
  EXPECT_TRUE(list_frame(gui.record()));
}

// A closed text wider than the box ends in "…" inside the box, and the pointer on the
// box shows it whole above the box's hover text; a text that fits is shown as it is.
TEST(ComboBox, AClosedTextTooWideEndsInAnEllipsisAndShowsWholeOnHover) {
  struct Case {
    std::string label;
    bool cut;
  } cases[] = {{"Claude Code（未检测到）", true}, {"内嵌 Agent", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    GuiHarness gui;
    ComboAt state{{20, 20}, {{c.label, std::nullopt}, {"其它", std::nullopt}}, {}};
    auto body = [&] { state(); };
    gui.frame(body);
    const PaintOp* box = gui.record().find_hit("corner", 0);
    const PaintOp* text = gui.record().find_text(c.label);
    ASSERT_TRUE(box && text);
    if (c.cut) {
      ASSERT_EQ(text->lines.size(), 1u);
      EXPECT_TRUE(text->lines[0].ends_with("…")) << text->lines[0];
      EXPECT_TRUE(c.label.starts_with(text->lines[0].substr(0, text->lines[0].size() - std::string("…").size())));
      EXPECT_LE(text_size(BODY_TEXT, text->lines[0]).x, box->rect.width() - box->rect.height());
    } else {
      EXPECT_TRUE(text->lines.empty());
    }
    gui.hover(box->rect.center(), body);
    ASSERT_TRUE(tooltip_drawn(gui.record()));
    EXPECT_EQ(gui.record().has_text(c.label + "\n选择一项"), c.cut);
    EXPECT_EQ(gui.record().has_text("选择一项"), !c.cut);
  }
}

// Drawn inside a form that spaces its rows wider than the toolkit does (the task
// editor's rule list), every entry of a list that is not too long to show whole lies
// inside what the list shows, the last one too.
TEST(ComboList, EveryEntryShowsWholeInAWidelySpacedForm) {
  for (float spacing : {4.0f, 8.0f}) {
    for (size_t count : {2u, 4u, 9u}) {
      SCOPED_TRACE(testing::Message() << "spacing " << spacing << ", " << count << " entries");
      GuiHarness gui;
      apply_style_settings(ImGui::GetStyle());
      std::vector<ComboEntry> entries{{"无", std::nullopt}};
      for (size_t i = 1; i < count; ++i)
        entries.push_back({"规则 " + std::to_string(i) + "（确认执行）", std::nullopt});
      auto body = [&] {
        ImGui::SetNextWindowPos({0, 0});
        ImGui::SetNextWindowSize({612, 780});
        ImGui::Begin("host", nullptr, ImGuiWindowFlags_NoDecoration);
        ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {ImGui::GetStyle().ItemSpacing.x, spacing});
        ImGui::SetCursorScreenPos({120, 300});
        combo_box("task-rule", entries[0], entries, 300);
        ImGui::PopStyleVar();
        ImGui::End();
      };
      ImGuiWindow* list = open_rule_list(gui, body);
      ASSERT_NE(list, nullptr);
      const Rect shown{list->InnerClipRect.Min, list->InnerClipRect.Max};
      for (size_t i = 0; i < count; ++i) {
        const PaintOp* e = gui.record().find_hit("task-rule/entry", static_cast<int64_t>(i));
        ASSERT_TRUE(e) << i;
        const PaintOp* text = nullptr;
        for (const PaintOp* t : gui.record().of_kind(OpKind::Text))
          if (t->text == entries[i].label && t->rect.min.y >= e->rect.min.y - 1) text = t;
        ASSERT_TRUE(text) << i;
        const float text_h = ImGui::GetFontSize();
        EXPECT_GE(text->rect.min.y + (text->rect.height() - text_h) / 2, shown.min.y - 0.5f) << i;
        EXPECT_LE(text->rect.min.y + (text->rect.height() + text_h) / 2, shown.max.y + 0.5f) << i << " is cut off";
      }
      EXPECT_FLOAT_EQ(list->ScrollMax.y, 0) << "a short list does not scroll";
    }
  }
}

// A list of many rules in a short window (a zoomed window on a small screen: 150 % on
// a 780-pixel screen leaves 520 points), or with rule names wider than the window,
// stays inside the window; scrolled to its end, its last entry shows whole.
TEST(ComboList, TheLastEntryOfALongListShowsWholeInAShortOrZoomedWindow) {
  for (float height : {780.0f, 520.0f, 400.0f, 260.0f}) {
    for (size_t count : {9u, 30u}) {
      for (bool long_names : {false, true}) {
        SCOPED_TRACE(testing::Message() << height << " points high, " << count << " entries"
                                        << (long_names ? ", long names" : ""));
        GuiHarness gui({612, height});
        apply_style_settings(ImGui::GetStyle());
        std::vector<ComboEntry> entries{{"无", std::nullopt}};
        for (size_t i = 1; i < count; ++i) {
          std::string name = "规则 " + std::to_string(i);
          if (long_names) {
            name += "，匹配以 https:// 开头并且包含查询参数、片段和端口号的网址";
            name += "，名字长得超过整个窗口的宽度，在列表里只能以省略号结尾，";
            name += "再加一句说明它挂接的任务和命中后的行为";
          }
          entries.push_back({name + "（确认执行）", std::nullopt});
        }
        auto body = [&] {
          ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {ImGui::GetStyle().ItemSpacing.x, 8});
          ImGui::SetCursorScreenPos({120, height * 0.45f});
          combo_box("task-rule", entries[0], entries, 300);
          ImGui::PopStyleVar();
        };
        ImGuiWindow* list = open_rule_list(gui, body);
        ASSERT_NE(list, nullptr);
        const Rect window{{0, 0}, {612, height}};
        const Rect outer{list->Pos, {list->Pos.x + list->Size.x, list->Pos.y + list->Size.y}};
        EXPECT_TRUE(inside(outer, window))
            << outer.min.x << "," << outer.min.y << " " << outer.max.x << "," << outer.max.y;
        // Scrolled to its end, as the wheel takes it (its end settles as it scrolls).
        for (int i = 0; i < 3; ++i) {
          ImGui::SetScrollY(list, list->ScrollMax.y);
          gui.frame(body);
        }
        const Rect shown{list->InnerClipRect.Min, list->InnerClipRect.Max};
        const PaintOp* last = gui.record().find_hit("task-rule/entry", static_cast<int64_t>(count - 1));
        ASSERT_NE(last, nullptr);
        const float text_h = ImGui::GetFontSize();
        const float mid = last->rect.min.y + last->rect.height() / 2;
        EXPECT_GE(mid - text_h / 2, shown.min.y - 0.5f);
        EXPECT_LE(mid + text_h / 2, shown.max.y + 0.5f) << "the last entry is cut off by the list";
        EXPECT_LE(mid + text_h / 2, height + 0.5f) << "the last entry is cut off by the window's bottom edge";
        EXPECT_LE(shown.max.x, 612.5f) << "the list runs past the window's right edge";
        // A name wider than the list ends in "…" inside it, not cut in a letter.
        const PaintOp* text = nullptr;
        for (const PaintOp* t : gui.record().of_kind(OpKind::Text))
          if (t->text == entries.back().label) text = t;
        ASSERT_NE(text, nullptr);
        const std::string drawn = text->lines.empty() ? text->text : text->lines[0];
        EXPECT_EQ(drawn.ends_with("…"), long_names) << drawn;
        EXPECT_LE(last->rect.min.x + text_size(BODY_TEXT, drawn).x, shown.max.x + 0.5f) << drawn;
      }
    }
  }
}

// A long list keeps its length as it scrolls: rows the scroll has moved above the
// window's top edge are as tall as those below it, so that one scroll to the end
// shows the last entry whole, and the end stays where it was in the frames after.
TEST(ComboList, AScrolledListKeepsItsLengthAndItsEnd) {
  for (float spacing : {4.0f, 8.0f}) {
    for (float height : {520.0f, 260.0f}) {
      SCOPED_TRACE(testing::Message() << "spacing " << spacing << ", " << height << " points high");
      GuiHarness gui({612, height});
      apply_style_settings(ImGui::GetStyle());
      std::vector<ComboEntry> entries{{"无", std::nullopt}};
      for (size_t i = 1; i < 30; ++i) entries.push_back({"规则 " + std::to_string(i) + "（确认执行）", std::nullopt});
      auto body = [&] {
        ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {ImGui::GetStyle().ItemSpacing.x, spacing});
        ImGui::SetCursorScreenPos({120, height * 0.45f});
        combo_box("task-rule", entries[0], entries, 300);
        ImGui::PopStyleVar();
      };
      ImGuiWindow* list = open_rule_list(gui, body);
      ASSERT_NE(list, nullptr);
      const float length = list->ContentSize.y;
      ASSERT_GT(list->ScrollMax.y, 0) << "the list scrolls";
      ImGui::SetScrollY(list, list->ScrollMax.y);
      gui.frame(body);
      const float text_h = ImGui::GetFontSize();
      for (int f = 0; f < 3; ++f) {
        SCOPED_TRACE(testing::Message() << "frame " << f << " after the scroll");
        EXPECT_FLOAT_EQ(list->ContentSize.y, length);
        EXPECT_FLOAT_EQ(list->Scroll.y, list->ScrollMax.y) << "the list is at its end";
        const PaintOp* last = gui.record().find_hit("task-rule/entry", static_cast<int64_t>(entries.size() - 1));
        ASSERT_NE(last, nullptr);
        const float mid = last->rect.min.y + last->rect.height() / 2;
        EXPECT_LE(mid + text_h / 2, list->InnerClipRect.Max.y + 0.5f) << "the last entry is cut off";
        gui.frame(body);
      }
    }
  }
}
