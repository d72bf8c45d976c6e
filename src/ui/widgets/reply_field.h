#pragma once
// A multi-line text field that grows with its text (two rows at least) and shows a
// weak hint while it is empty; disabled, it is greyed out and cannot be edited. The
// field itself puts a line break in for Enter, with or without Shift. UI thread only.
#include <string>
#include <string_view>

struct ImGuiInputTextCallbackData;

namespace vorrel {

// The resize callback of a text field bound to a std::string (its user data).
int resize_string_callback(ImGuiInputTextCallbackData* data);

struct ReplyFieldState {
  bool focused = false;
  // Enter went down in this frame while the field had the keyboard focus and Shift was up.
  bool enter_pressed = false;
};

ReplyFieldState reply_field(std::string_view id, std::string& text, std::string_view hint, float width, bool disabled);

}  // namespace vorrel
