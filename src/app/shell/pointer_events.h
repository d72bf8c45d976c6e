#pragma once
// The window's pointer events handed to ImGui in the order they came, at most one
// change of each button per frame, each judged where the pointer was when it came.
//
// ImGui 1.86 takes the pointer where it is when its frame begins and the buttons as
// they are then. A press and its release taken in by one poll are seen over two
// frames, and the release was judged where the pointer had got to by the second:
// a click followed at once by a move (as a script does, or a user whose frame came
// late) went up away from its control, and did nothing. A press was judged the same
// way, so a late frame put it, and the spot a drag holds, where the pointer went on
// to. Here a frame with a button change sees the pointer at its last motion before
// the change, and the events after it wait for the next frame.
//
// The motions are in the window as it stood when they came: once the window has
// moved (a drag, a restore, a show at the pointer) the last one tells nothing until
// the next, and the place ImGui asked for at the frame's start holds. Frames with no
// button change keep that place too, the freshest there is. UI thread only.
#include <imgui.h>

#include <array>
#include <deque>
#include <optional>

namespace vorrel {

class PointerEvents {
 public:
  static constexpr int BUTTONS = 5;

  // The window's events, in window pixels.
  void pointer_moved(float x, float y) { queue_.push_back({Kind::Moved, ImVec2(x, y), 0, false}); }
  void window_moved() { queue_.push_back({Kind::WindowMoved, {}, 0, false}); }
  void button(int b, bool down) {
    if (b >= 0 && b < BUTTONS) queue_.push_back({Kind::Button, {}, b, down});
  }

  // Between the backend's NewFrame and ImGui::NewFrame, still in window pixels: the
  // buttons and, in a frame that changes one, the pointer as the events it takes say.
  void feed(ImGuiIO& io) {
    std::array<bool, BUTTONS> changed{};
    bool any = false;
    while (!queue_.empty()) {
      const Event& e = queue_.front();
      if (e.kind == Kind::Button) {
        if (changed[e.button]) break;
        changed[e.button] = any = true;
        down_[e.button] = e.down;
      } else if (any) {
        break;  // a motion after a change belongs to the next frame
      } else if (e.kind == Kind::Moved) {
        at_ = e.at;
      } else {
        at_.reset();
      }
      queue_.pop_front();
    }
    for (int b = 0; b < BUTTONS; ++b) io.MouseDown[b] = down_[b];
    if (any && at_) io.MousePos = *at_;
  }
  // Events that wait for a frame of their own.
  bool pending() const { return !queue_.empty(); }

 private:
  enum class Kind { Moved, WindowMoved, Button };
  struct Event {
    Kind kind;
    ImVec2 at;
    int button;
    bool down;
  };
  std::deque<Event> queue_;
  std::optional<ImVec2> at_;
  std::array<bool, BUTTONS> down_{};
};

}  // namespace vorrel
