#include "app/shell/pointer_events.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <cfloat>
#include <functional>

namespace vorrel {
namespace {

// Two buttons in a real ImGui context; each frame begins as the GLFW backend begins
// it (the pointer where it is at the frame's start, the buttons as GLFW last saw
// them), then the events are fed.
struct TwoButtons {
  static inline const ImVec2 A{60, 30}, B{60, 120};  // the buttons' centres
  ImGuiContext* ctx = ImGui::CreateContext();
  int clicks_a = 0, clicks_b = 0;
  bool hovered_b = false;

  TwoButtons() {
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(400, 300);
    io.DeltaTime = 1.0f / 60;
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsAlpha8(&pixels, &w, &h);
    // ImGui finds the window under the pointer among the last frame's.
    PointerEvents none;
    frame(none, {-FLT_MAX, -FLT_MAX}, false);
  }
  ~TwoButtons() { ImGui::DestroyContext(ctx); }

  void frame(PointerEvents& events, ImVec2 pointer_now, bool glfw_left_down) {
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = pointer_now;
    io.MouseDown[0] = glfw_left_down;
    events.feed(io);
    ImGui::NewFrame();
    ImGui::SetNextWindowPos({0, 0});
    ImGui::SetNextWindowSize(io.DisplaySize);
    ImGui::Begin("w", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove);
    ImGui::SetCursorPos({10, 10});
    clicks_a += ImGui::Button("A", {100, 40});
    ImGui::SetCursorPos({10, 100});
    clicks_b += ImGui::Button("B", {100, 40});
    hovered_b = ImGui::IsItemHovered();
    ImGui::End();
    ImGui::Render();
  }
};

TEST(PointerEvents, EachButtonChangeIsJudgedWhereThePointerWasWhenItCame) {
  struct Case {
    const char* name;
    std::function<void(PointerEvents&)> events;  // all taken in by one poll
    ImVec2 pointer_now;                          // where the pointer is when the frames run
    int clicks_a, clicks_b;
  };
  const Case cases[] = {
      {"a click and a move on before the frame",
       [](PointerEvents& e) {
         e.pointer_moved(TwoButtons::A.x, TwoButtons::A.y);
         e.button(0, true);
         e.button(0, false);
         e.pointer_moved(TwoButtons::B.x, TwoButtons::B.y);
       },
       TwoButtons::B, 1, 0},
      {"two clicks in one poll",
       [](PointerEvents& e) {
         e.pointer_moved(TwoButtons::A.x, TwoButtons::A.y);
         for (int i = 0; i < 2; ++i) {
           e.button(0, true);
           e.button(0, false);
         }
         e.pointer_moved(300, 250);
       },
       {300, 250},
       2,
       0},
      {"a press taken off the button before its release",
       [](PointerEvents& e) {
         e.pointer_moved(TwoButtons::A.x, TwoButtons::A.y);
         e.button(0, true);
         e.pointer_moved(TwoButtons::B.x, TwoButtons::B.y);
         e.button(0, false);
       },
       TwoButtons::B, 0, 0},
      {"the window moved after the last motion: the place now holds",
       [](PointerEvents& e) {
         e.pointer_moved(TwoButtons::A.x, TwoButtons::A.y);
         e.window_moved();
         e.button(0, true);
         e.button(0, false);
       },
       TwoButtons::B, 0, 1},
      {"a right click leaves the left button alone",
       [](PointerEvents& e) {
         e.pointer_moved(TwoButtons::A.x, TwoButtons::A.y);
         e.button(1, true);
         e.button(1, false);
         e.pointer_moved(TwoButtons::B.x, TwoButtons::B.y);
       },
       TwoButtons::B, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TwoButtons ui;
    PointerEvents events;
    c.events(events);
    // GLFW's own state after the poll: the button up again.
    for (int i = 0; i < 8; ++i) ui.frame(events, c.pointer_now, false);
    EXPECT_FALSE(events.pending());
    EXPECT_EQ(ui.clicks_a, c.clicks_a);
    EXPECT_EQ(ui.clicks_b, c.clicks_b);
  }
}

TEST(PointerEvents, FramesWithoutAButtonChangeKeepThePointerOfTheFramesStart) {
  TwoButtons ui;
  PointerEvents events;
  // Motions only: the last one's place may be older than the pointer's now.
  events.pointer_moved(TwoButtons::A.x, TwoButtons::A.y);
  ui.frame(events, TwoButtons::B, false);
  EXPECT_TRUE(ui.hovered_b);
  EXPECT_FALSE(events.pending());
  // A press held over frames stays down in each of them; its release clicks.
  events.pointer_moved(TwoButtons::B.x, TwoButtons::B.y);
  events.button(0, true);
  ui.frame(events, TwoButtons::B, true);
  ui.frame(events, TwoButtons::B, true);
  events.button(0, false);
  ui.frame(events, TwoButtons::B, false);
  EXPECT_EQ(ui.clicks_b, 1);
  EXPECT_EQ(ui.clicks_a, 0);
}

TEST(PointerEvents, AMotionAfterAChangeWaitsForTheNextFrame) {
  TwoButtons ui;
  PointerEvents events;
  events.pointer_moved(TwoButtons::A.x, TwoButtons::A.y);
  events.button(0, true);
  events.pointer_moved(200, 200);
  ImGuiIO& io = ImGui::GetIO();
  io.MousePos = {5, 5};
  events.feed(io);
  EXPECT_TRUE(io.MouseDown[0]);
  EXPECT_EQ(io.MousePos.x, TwoButtons::A.x);
  EXPECT_EQ(io.MousePos.y, TwoButtons::A.y);
  EXPECT_TRUE(events.pending());
  io.MousePos = {5, 5};
  events.feed(io);
  EXPECT_TRUE(io.MouseDown[0]);
  EXPECT_EQ(io.MousePos.x, 5);  // no change: the frame's own place
  EXPECT_FALSE(events.pending());
}

}  // namespace
}  // namespace vorrel
