// The multi-line fields (the chat's reply field and the editors' growing field) while
// they are being typed in: what the caller does to the text meanwhile is what the field
// shows and goes on from, and a disabled field takes no typing.
#include <gtest/gtest.h>

#include <imgui.h>
#include <imgui_internal.h>

#include <functional>
#include <string>

#include "support/gui_harness.h"
#include "ui/widgets/reply_field.h"
#include "ui/widgets/text_field.h"
#include "ui/widgets/widgets.h"

using namespace vorrel;

namespace {

struct Field {
  const char* name;
  // Draws the field on `text`; `disabled` only where the field has that state.
  std::function<bool(std::string& text, bool disabled)> draw;
};

const Field FIELDS[] = {
    {"reply", [](std::string& text,
                 bool disabled) { return reply_field("reply", text, "输入回复", 300, disabled).enter_pressed; }},
    {"multiline",
     [](std::string& text, bool) {
       multiline_field("prompt", text, "提示词", 300, 2, 8);
       return false;
     }},
};

struct FieldDrive {
  test::GuiHarness gui;
  std::string text;
  bool disabled = false;
  bool enter = false;
  const Field& field;
  test::GuiHarness::Body body = [this] {
    ImGui::SetCursorScreenPos({20, 20});
    enter = field.draw(text, disabled);
  };
  explicit FieldDrive(const Field& f) : field(f) {}
  // Clicks into the field, then moves the pointer away (a resting pointer is no part of it).
  void focus() {
    gui.click({60, 30}, body);
    gui.move({500, 700}, body);
  }
};

}  // namespace

// A sent reply is emptied by its caller while the field is active: the field shows the
// empty text from then on, stays active and takes the next typing on its own.
TEST(MultilineFields, TextChangedByTheCallerWhileActiveIsWhatTheFieldGoesOnFrom) {
  for (const Field& f : FIELDS) {
    FieldDrive d(f);
    d.focus();
    d.gui.type("第一行", d.body);
    ImGui::GetIO().KeyShift = true;
    d.gui.key(ImGuiKey_Enter, d.body);
    ImGui::GetIO().KeyShift = false;
    EXPECT_EQ(d.text, "第一行\n") << f.name << ": Shift+Enter breaks the line";
    d.gui.type("second", d.body);
    ASSERT_EQ(d.text, "第一行\nsecond") << f.name;

    // The caller empties the text (a send), between two frames.
    d.text.clear();
    d.gui.frame(d.body);
    EXPECT_EQ(d.text, "") << f.name << ": the field's own copy does not come back";
    d.gui.type("再来", d.body);
    EXPECT_EQ(d.text, "再来") << f.name << ": still active, typing starts afresh";

    // A text put in by the caller is taken whole, the cursor at its end.
    d.text = "换成这个";
    d.gui.frame(d.body);
    d.gui.type("!", d.body);
    EXPECT_EQ(d.text, "换成这个!") << f.name;
    // Undo goes back no further than the change: its records of the text before are gone.
    ImGui::GetIO().KeyCtrl = true;
    for (int i = 0; i < 3; ++i) {
      d.gui.key(ImGuiKey_Z, d.body);
      d.gui.frame(d.body);
    }
    ImGui::GetIO().KeyCtrl = false;
    EXPECT_EQ(d.text, "换成这个") << f.name;
  }
}

// The reply field: Enter is reported (and the field has put its line break in), Shift+Enter
// is not; while disabled the field keeps its text and its focus but takes no typing.
TEST(MultilineFields, ReplyFieldEnterAndDisabledState) {
  FieldDrive d(FIELDS[0]);
  d.focus();
  d.gui.type("hello", d.body);
  ImGui::GetIO().KeyShift = true;
  d.gui.key(ImGuiKey_Enter, d.body);
  ImGui::GetIO().KeyShift = false;
  EXPECT_FALSE(d.enter);
  d.gui.frame(d.body);  // the key up between the two presses
  d.gui.key(ImGuiKey_Enter, d.body);
  EXPECT_TRUE(d.enter);
  EXPECT_EQ(d.text, "hello\n\n");

  d.text = "in flight";
  d.disabled = true;
  d.gui.frame(d.body);
  d.gui.type("xyz", d.body);
  d.gui.frame(d.body);
  d.gui.key(ImGuiKey_Backspace, d.body);
  EXPECT_EQ(d.text, "in flight") << "a disabled field is not edited";
  // The pointer resting on it changes nothing either.
  d.gui.hover({60, 30}, d.body);
  d.gui.type("q", d.body);
  EXPECT_EQ(d.text, "in flight");

  d.disabled = false;
  d.gui.move({500, 700}, d.body);
  d.text.clear();
  d.gui.frame(d.body);
  d.gui.type("next", d.body);
  EXPECT_EQ(d.text, "next") << "the field kept the keyboard through the disabled frames";
}

// A multi-line field is a window of its own, filled over whatever its parent drew: the
// hint of an empty field is drawn in the field's window, where the fill cannot hide it
// (the light theme's opaque fill did).
TEST(MultilineFields, TheHintOfAnEmptyFieldIsDrawnAboveItsFill) {
  const std::string_view hints[] = {"输入回复", "提示词"};
  for (size_t i = 0; i < std::size(FIELDS); ++i) {
    SCOPED_TRACE(FIELDS[i].name);
    FieldDrive d(FIELDS[i]);
    d.gui.frame(d.body);
    const PaintOp* hint = d.gui.record().find_text(hints[i]);
    ASSERT_TRUE(hint);
    EXPECT_EQ(hint->color, theme().weak_text);
    // The field's own window, and its draw list's vertices of the hint's colour.
    const ImGuiWindow* field = nullptr;
    for (const ImGuiWindow* w : ImGui::GetCurrentContext()->Windows)
      if ((w->Flags & ImGuiWindowFlags_ChildWindow) && w->Active && w->ParentWindow &&
          std::string_view(w->ParentWindow->Name) == "harness")
        field = w;
    ASSERT_TRUE(field);
    size_t glyph_vertices = 0;
    for (const ImDrawVert& v : field->DrawList->VtxBuffer)
      if (v.col == theme().weak_text && hint->rect.contains(v.pos)) ++glyph_vertices;
    EXPECT_GT(glyph_vertices, 0u) << "the hint is not in the field's window";
  }
}
