#include "app/core/press_place.h"

#include <gtest/gtest.h>

namespace vorrel {
namespace {

// ImGui's record of a frame in which it took a left click where the pointer was then.
ImGuiIO frame_with_click(bool clicked) {
  ImGuiIO io;
  io.MouseClicked[ImGuiMouseButton_Left] = clicked;
  io.MouseClickedPos[ImGuiMouseButton_Left] = ImVec2(300, 200);
  return io;
}

ImVec2 clicked_at(const ImGuiIO& io) { return io.MouseClickedPos[ImGuiMouseButton_Left]; }

TEST(PressPlace, ALateFrameTakesThePressWhereTheButtonWentDown) {
  PressPlace place;
  place.pointer_moved(40, 60);
  place.left_pressed();
  place.pointer_moved(500, 300);  // the pointer went on before the frame began
  ImGuiIO io = frame_with_click(true);
  place.correct(io, 2);
  EXPECT_EQ(clicked_at(io).x, 20);
  EXPECT_EQ(clicked_at(io).y, 30);
  // Used once: the next frame's click stays where ImGui put it.
  io = frame_with_click(true);
  place.correct(io, 2);
  EXPECT_EQ(clicked_at(io).x, 300);
}

TEST(PressPlace, ImGuisPlaceHoldsWhenTheEventsTellNothing) {
  struct Case {
    const char* name;
    void (*events)(PressPlace&);
    bool clicked;
  };
  const Case cases[] = {
      {"no motion before the press", [](PressPlace& p) { p.left_pressed(); }, true},
      {"the window moved after the motion",
       [](PressPlace& p) {
         p.pointer_moved(40, 60);
         p.window_moved();
         p.left_pressed();
       },
       true},
      {"no press", [](PressPlace& p) { p.pointer_moved(40, 60); }, true},
      {"the frame took no click",
       [](PressPlace& p) {
         p.pointer_moved(40, 60);
         p.left_pressed();
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PressPlace place;
    c.events(place);
    ImGuiIO io = frame_with_click(c.clicked);
    place.correct(io, 1);
    EXPECT_EQ(clicked_at(io).x, 300);
    EXPECT_EQ(clicked_at(io).y, 200);
    // A press that found no click is not kept for a later frame.
    io = frame_with_click(true);
    place.correct(io, 1);
    EXPECT_EQ(clicked_at(io).x, 300);
  }
}

}  // namespace
}  // namespace vorrel
