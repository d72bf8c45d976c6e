#include "app/state/window_drag.h"

#include <imgui.h>

#include <cmath>

#include "app/state/app_state.h"

namespace vorrel {

void begin_window_drag(AppState& app, std::optional<platform::Rect> at_press) {
  platform::Window* win = app.platform.window;
  app.panel.window_drag.dragging = false;
  if (!win) return;
  auto rect = win->rect();
  if (!rect) return;
  // The drag is seen once the pointer has gone past the threshold; it starts where the
  // button went down, so the window keeps the spot that was grabbed under the pointer.
  // That spot comes from the press itself (the window's corner then, and the press in
  // the window), not from the pointer now: a frame that came late (the UI thread held
  // up) would otherwise start the drag from a point the pointer reached later, and the
  // window would lag behind the pointer by what it moved meanwhile.
  const platform::Rect origin = at_press.value_or(*rect);
  const ImVec2 clicked = ImGui::GetIO().MouseClickedPos[ImGuiMouseButton_Left];
  const float ppp = app.fonts.pixels_per_point();
  const platform::Point pressed{origin.left + static_cast<int32_t>(std::lround(clicked.x * ppp)),
                                origin.top + static_cast<int32_t>(std::lround(clicked.y * ppp))};
  app.panel.window_drag = {true, pressed, {rect->left, rect->top}};
}

void continue_window_drag(AppState& app) {
  WindowDrag& d = app.panel.window_drag;
  platform::Window* win = app.platform.window;
  if (!d.dragging || !win) return;
  // The toolkit sees the release even outside the window: the press grabbed the pointer.
  if (!ImGui::IsMouseDown(ImGuiMouseButton_Left)) {
    d.dragging = false;
    // A press that moved the window is no first click of a double-click: pressed again
    // at once at the same spot of the moved window, it would maximize it.
    ImGuiIO& io = ImGui::GetIO();
    io.MouseClickedTime[ImGuiMouseButton_Left] = -2.0 * io.MouseDoubleClickTime;
    return;
  }
  if (!app.platform.input) return;
  auto cursor = app.platform.input->cursor_position();
  if (!cursor) return;
  win->move_to({d.corner.x + (cursor->x - d.cursor.x), d.corner.y + (cursor->y - d.cursor.y)});
}

}  // namespace vorrel
