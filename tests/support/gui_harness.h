#pragma once
// A headless ImGui for tests: a context with the program's own fonts (the CJK face
// found through fontconfig, baked once per test process and shared by every harness)
// and no renderer, frames driven with a simulated mouse and keys, and the painter's
// record of what the widgets drew in the last frame.
#include <imgui.h>

#include <functional>
#include <string>

#include "ui/paint/painter.h"
#include "ui/render/fonts.h"

namespace vorrel::test {

class GuiHarness {
 public:
  explicit GuiHarness(ImVec2 display = {612, 780});
  ~GuiHarness();
  GuiHarness(const GuiHarness&) = delete;
  GuiHarness& operator=(const GuiHarness&) = delete;

  using Body = std::function<void()>;
  // One frame; `body` runs inside a borderless window covering the display. The
  // record then holds what this frame drew.
  void frame(const Body& body);
  // Frames enough for hover state to settle with the pointer at `p`.
  void hover(ImVec2 p, const Body& body);
  // Moves there, presses and releases the button (one frame each); the action runs in
  // the frame of the release.
  void click(ImVec2 p, const Body& body, int button = 0);
  // Clicks the centre of the last recorded hit area (salt, item id); false when the
  // last frame did not have it.
  bool click_hit(std::string_view salt, int64_t item_id, const Body& body, int button = 0);
  // A press and hold at `p`, moves with the button held, and the release (one frame each).
  void press(ImVec2 p, const Body& body, int button = 0);
  void move(ImVec2 p, const Body& body);
  void release(const Body& body, int button = 0);
  void type(const std::string& utf8, const Body& body);
  void key(ImGuiKey key, const Body& body);

  void set_mouse(ImVec2 p) { mouse_ = p; }
  ImVec2 mouse() const { return mouse_; }
  const PaintRecord& record() const { return record_; }
  ImGuiContext* context() const { return ctx_; }
  // Seconds of simulated time.
  double time() const;
  // The fonts every harness draws with; characters noted in a frame are added
  // before the next one.
  static Fonts& fonts();

 private:
  ImGuiContext* ctx_ = nullptr;
  PaintRecord record_;
  ImVec2 mouse_{-1000, -1000};
  bool down_[5] = {};
};

}  // namespace vorrel::test
