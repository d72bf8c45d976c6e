// The window's frame loop over a scripted toolkit and a real ImGui context: which
// frames it draws for the input each wake and poll takes in, what ImGui sees of the
// pointer, what goes on the window, and its end.
#include "app/shell/frame_loop.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

namespace vorrel {
namespace {

constexpr int MAX_FRAMES = 200;  // a loop that never waits again ends here, and fails

// GLFW as the loop sees it: each step of the script is what one wake, or one poll,
// takes in (a poll takes in only a step meant for a poll). Once the script is done a
// wait would block for good: it ends the loop instead.
struct ScriptedToolkit : FrameToolkit {
  enum class At { Wait, Poll };
  struct Step {
    At at;
    std::function<void(ScriptedToolkit&)> events;
  };

  FrameLoop& loop;
  std::deque<Step> script;
  int waits = 0;
  std::vector<std::optional<double>> wait_timeouts;
  // The window's own state after the events, as the backend reads it at a frame's start.
  ImVec2 pointer{-FLT_MAX, -FLT_MAX};
  bool down[PointerEvents::BUTTONS] = {};
  Size size{400, 300};
  bool mapped = true;
  std::vector<unsigned> chars;

  explicit ScriptedToolkit(FrameLoop& l) : loop(l) {}

  // The window's callbacks.
  void move(ImVec2 p) {
    pointer = p;
    loop.pointer_moved(p.x, p.y);
  }
  void press(int b = 0) {
    down[b] = true;
    loop.button(b, true);
  }
  void release(int b = 0) {
    down[b] = false;
    loop.button(b, false);
  }
  void type(unsigned c) {
    chars.push_back(c);
    loop.input();
  }

  void wait_events(std::optional<std::chrono::duration<double>> timeout) override {
    ++waits;
    wait_timeouts.push_back(timeout ? std::optional(timeout->count()) : std::nullopt);
    if (script.empty()) return loop.quit();
    take();
  }
  void poll_events() override {
    if (!script.empty() && script.front().at == At::Poll) take();
  }
  void new_frame() override {
    ImGuiIO& io = ImGui::GetIO();
    io.DeltaTime = 1.0f / 60;
    io.MousePos = pointer;
    for (int b = 0; b < PointerEvents::BUTTONS; ++b) io.MouseDown[b] = down[b];
    for (unsigned c : chars) io.AddInputCharacter(c);
    chars.clear();
  }
  Size framebuffer_size() override { return size; }
  bool on_screen() override { return mapped; }

 private:
  void take() {
    Step s = std::move(script.front());
    script.pop_front();
    s.events(*this);
  }
};

// Two buttons in a window covering the display (in points); each frame is recorded.
struct TwoButtonFrames : FrameClient {
  static inline const ImVec2 A{60, 30}, B{60, 120};  // the buttons' centres, in points
  struct Frame {
    int waits = 0;  // the toolkit's waits before it
    bool close = false;
    bool typed = false;
    bool clicked_a = false, clicked_b = false;
    ImVec2 pointer;
    ImVec2 display;
    bool presented = false, first = false;
  };

  FrameLoop& loop;
  const ScriptedToolkit& toolkit;
  float scale = 1;
  bool visible = true;
  // What frame i (from 0) asks of the loop, or its fonts' state after it.
  std::function<void(size_t, FrameRequests&)> requests;
  std::function<bool(size_t)> pending;
  std::vector<Frame> frames;
  int started_calls = 0;
  size_t started_at = 0;

  TwoButtonFrames(FrameLoop& l, const ScriptedToolkit& t) : loop(l), toolkit(t) {}

  int clicks_a() const { return count(&Frame::clicked_a); }
  int clicks_b() const { return count(&Frame::clicked_b); }
  int count(bool Frame::*flag) const {
    int n = 0;
    for (const Frame& f : frames) n += f.*flag;
    return n;
  }

  void before_frame() override {}
  float pixels_per_point() override { return scale; }
  void update(const FrameInput& in, FrameRequests& out) override {
    ImGuiIO& io = ImGui::GetIO();
    Frame f;
    f.waits = toolkit.waits;
    f.close = in.close_requested;
    f.typed = !io.InputQueueCharacters.empty();
    f.pointer = io.MousePos;
    f.display = {in.screen_width, in.screen_height};
    ImGui::SetNextWindowPos({0, 0});
    ImGui::SetNextWindowSize(io.DisplaySize);
    ImGui::Begin("w", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove);
    ImGui::SetCursorPos({10, 10});
    f.clicked_a = ImGui::Button("A", {100, 40});
    ImGui::SetCursorPos({10, 100});
    f.clicked_b = ImGui::Button("B", {100, 40});
    ImGui::End();
    out.visible_frame = visible;
    if (requests) requests(frames.size(), out);
    frames.push_back(f);
    if (frames.size() >= MAX_FRAMES) loop.quit();
  }
  bool fonts_pending() override { return pending && pending(frames.size() - 1); }
  void present(bool first) override {
    frames.back().presented = true;
    frames.back().first = first;
  }
  void started() override {
    ++started_calls;
    started_at = frames.size() - 1;
  }
};

struct LoopFixture {
  ImGuiContext* ctx = ImGui::CreateContext();
  FrameLoop loop;
  ScriptedToolkit toolkit{loop};
  TwoButtonFrames client{loop, toolkit};

  LoopFixture() {
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsAlpha8(&pixels, &w, &h);
  }
  ~LoopFixture() { ImGui::DestroyContext(ctx); }

  void run() {
    loop.run(toolkit, client);
    ASSERT_LT(client.frames.size(), static_cast<size_t>(MAX_FRAMES)) << "the loop never waited again";
  }
  // The first frame that clicked, or none.
  std::optional<TwoButtonFrames::Frame> click() const {
    for (const auto& f : client.frames)
      if (f.clicked_a || f.clicked_b) return f;
    return std::nullopt;
  }
};

using At = ScriptedToolkit::At;
using Step = ScriptedToolkit::Step;

TEST(FrameLoop, InputIsSeenInTheWakeThatTookItIn) {
  const ImVec2 A = TwoButtonFrames::A, B = TwoButtonFrames::B;
  auto scaled = [](ImVec2 p, float s) { return ImVec2(p.x * s, p.y * s); };
  struct Case {
    const char* name;
    float scale;
    std::vector<Step> script;
    int clicks_a, clicks_b;
    ImVec2 last_pointer;  // where ImGui has the pointer in the last frame, in points
  };
  const Case cases[] = {
      {"a press and its release taken in by the poll of the last frame the loop meant to draw",
       1,
       {{At::Poll, [&](ScriptedToolkit& t) { t.move(A); }},
        {At::Poll,
         [](ScriptedToolkit& t) {
           t.press();
           t.release();
         }}},
       1,
       0,
       A},
      {"a click and a move on, taken in by one wake",
       1,
       {{At::Wait,
         [&](ScriptedToolkit& t) {
           t.move(A);
           t.press();
           t.release();
           t.move(B);
         }}},
       1,
       0,
       B},
      {"the same at two pixels a point: ImGui sees points",
       2,
       {{At::Wait,
         [&](ScriptedToolkit& t) {
           t.move(scaled(A, 2));
           t.press();
           t.release();
           t.move(scaled(B, 2));
         }}},
       1,
       0,
       B},
      {"a press taken off the button before its release clicks nothing",
       1,
       {{At::Wait,
         [&](ScriptedToolkit& t) {
           t.move(A);
           t.press();
           t.move(B);
           t.release();
         }}},
       0,
       0,
       B},
      {"two clicks on B, the second in the poll of the frame that shows the first",
       1,
       {{At::Wait,
         [&](ScriptedToolkit& t) {
           t.move(B);
           t.press();
           t.release();
         }},
        {At::Poll,
         [](ScriptedToolkit& t) {
           t.press();
           t.release();
         }}},
       0,
       2,
       B},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopFixture f;
    f.client.scale = c.scale;
    f.toolkit.size = {static_cast<int>(400 * c.scale), static_cast<int>(300 * c.scale)};
    f.toolkit.script.assign(c.script.begin(), c.script.end());
    const int wakes = static_cast<int>(
        std::count_if(c.script.begin(), c.script.end(), [](const Step& s) { return s.at == At::Wait; }));
    f.run();
    EXPECT_TRUE(f.toolkit.script.empty());
    EXPECT_EQ(f.client.clicks_a(), c.clicks_a);
    EXPECT_EQ(f.client.clicks_b(), c.clicks_b);
    // Every click was seen before the loop waited again: none waits for another wake.
    for (const auto& fr : f.client.frames) {
      if (fr.clicked_a || fr.clicked_b) {
        EXPECT_EQ(fr.waits, wakes);
      }
    }
    // The last wait (the script's end) ended the loop after one more frame.
    EXPECT_EQ(f.toolkit.waits, wakes + 1);
    const auto& last = f.client.frames.back();
    EXPECT_FLOAT_EQ(last.pointer.x, c.last_pointer.x);
    EXPECT_FLOAT_EQ(last.pointer.y, c.last_pointer.y);
    EXPECT_FLOAT_EQ(last.display.x, 400);
    EXPECT_FLOAT_EQ(last.display.y, 300);
  }
}

TEST(FrameLoop, OtherInputInTheLastPollGetsTwoFramesOfItsOwn) {
  LoopFixture f;
  // The first two frames poll; the second poll takes in a character.
  f.toolkit.script = {{At::Poll, [](ScriptedToolkit&) {}}, {At::Poll, [](ScriptedToolkit& t) { t.type('x'); }}};
  f.run();
  const auto& frames = f.client.frames;
  ASSERT_GE(frames.size(), 3u);
  EXPECT_TRUE(frames[1].typed);
  // Its frame and the one after it come before the loop waits.
  EXPECT_EQ(frames[1].waits, 0);
  EXPECT_EQ(frames[2].waits, 0);
  EXPECT_EQ(f.toolkit.waits, 1);
  EXPECT_EQ(frames.size(), 4u);  // and the frame after the last wait
}

TEST(FrameLoop, WhatGoesOnTheWindow) {
  struct Case {
    const char* name;
    std::function<void(LoopFixture&)> setup;
    std::vector<bool> presented;  // per frame
    size_t started_at;
  };
  const Case cases[] = {
      {"every visible frame, the first one so marked", [](LoopFixture&) {}, {true, true, true}, 0},
      {"a hidden window gets none, and the tray starts with the first frame",
       [](LoopFixture& f) { f.client.visible = false; },
       {false, false, false},
       0},
      {"none before the window is mapped",
       [](LoopFixture& f) {
         f.toolkit.mapped = false;
         f.toolkit.script = {{At::Wait, [](ScriptedToolkit& t) { t.mapped = true; }}};
       },
       {false, false, true, true, true},
       2},
      {"a frame that met new characters is drawn again before it is shown",
       [](LoopFixture& f) { f.client.pending = [](size_t i) { return i == 0; }; },
       {false, true, true},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopFixture f;
    c.setup(f);
    f.run();
    std::vector<bool> presented;
    for (const auto& fr : f.client.frames) presented.push_back(fr.presented);
    EXPECT_EQ(presented, c.presented);
    // The first frame shown, and only it, is told it is the first.
    bool seen = false;
    for (const auto& fr : f.client.frames) {
      EXPECT_EQ(fr.first, fr.presented && !seen);
      seen = seen || fr.presented;
    }
    EXPECT_EQ(f.client.started_calls, 1);
    EXPECT_EQ(f.client.started_at, c.started_at);
  }
}

TEST(FrameLoop, RepaintRequestsAndTheEnd) {
  LoopFixture f;
  // Frame 0 asks for a repaint in 10 s and frame 1 for one now; the close button,
  // pressed before frame 3, is told to that frame alone; frame 4 quits.
  f.client.requests = [&](size_t i, FrameRequests& out) {
    if (i == 0) out.repaint_in(std::chrono::seconds(10));
    if (i == 1) out.repaint_now = true;
    if (i == 4) f.loop.quit();
  };
  f.toolkit.script = {{At::Wait, [&](ScriptedToolkit&) { f.loop.close_requested(); }}};
  f.run();
  const auto& frames = f.client.frames;
  ASSERT_EQ(frames.size(), 5u);
  // Frames 0 and 1 poll, the repaint now gives frame 2, then the wait is bounded by
  // the timer; the wake's two frames follow, the second of which quits.
  EXPECT_EQ(frames[2].waits, 0);
  EXPECT_EQ(frames[3].waits, 1);
  ASSERT_EQ(f.toolkit.wait_timeouts.size(), 1u);
  ASSERT_TRUE(f.toolkit.wait_timeouts[0]);
  EXPECT_GT(*f.toolkit.wait_timeouts[0], 0);
  EXPECT_LE(*f.toolkit.wait_timeouts[0], 10.0);
  std::vector<bool> closes;
  for (const auto& fr : frames) closes.push_back(fr.close);
  EXPECT_EQ(closes, (std::vector<bool>{false, false, false, true, false}));
  EXPECT_TRUE(f.loop.quitting());
}

}  // namespace
}  // namespace vorrel
