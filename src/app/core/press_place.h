#pragma once
// Where a left press belongs. ImGui takes a press where the pointer is when its frame
// begins: a frame that comes late (the UI thread held up while the pointer went on)
// would put the press, and so the spot a drag holds under the pointer, where the
// pointer got to meanwhile. The window's events tell where the pointer was in the
// window as it stood then; once the window has moved (a drag, a restore) the last
// motion tells nothing until the next, and ImGui's own place holds. UI thread only.
#include <imgui.h>

#include <optional>

namespace vorrel {

class PressPlace {
 public:
  // The window's events, in window pixels.
  void pointer_moved(float x, float y) { last_pointer_ = ImVec2(x, y); }
  void window_moved() { last_pointer_.reset(); }
  void left_pressed() {
    if (last_pointer_) pressed_at_ = last_pointer_;
  }
  // After ImGui::NewFrame: a left click ImGui took in this frame is placed where the
  // button went down (`pixels_per_point` turns pixels into ImGui's points). The
  // press is used by the frame after it only.
  void correct(ImGuiIO& io, float pixels_per_point) {
    if (!pressed_at_) return;
    if (io.MouseClicked[ImGuiMouseButton_Left]) {
      io.MouseClickedPos[ImGuiMouseButton_Left] =
          ImVec2(pressed_at_->x / pixels_per_point, pressed_at_->y / pixels_per_point);
    }
    pressed_at_.reset();
  }

 private:
  std::optional<ImVec2> last_pointer_;
  std::optional<ImVec2> pressed_at_;
};

}  // namespace vorrel
