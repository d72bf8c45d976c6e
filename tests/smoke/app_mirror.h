#pragma once
// The program's whole frame laid out headless (App::update over a data folder of its
// own, with the same config and entries), so that a smoke test clicks the real
// window where the same state puts each control, and a click on the real window
// is mirrored into the layout so that both go on alike.
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/runs/results.h"
#include "app/shell/pump.h"
#include "app_view_fixture.h"
#include "platform/support/child_process.h"
#include "platform/support/x11_clients.h"
#include "smoke/desktop_session.h"
#include "smoke/smoke_fixture.h"

namespace vorrel::test {

struct MirrorGui : GuiContext {
  void request_repaint() override {}
};

struct AppMirror {
  AppViewFixture fx{std::make_shared<MirrorGui>()};
  App& app = *fx.app;
  GuiHarness gui;
  ImVec2 size;
  GuiHarness::Body body;

  AppMirror(const Config& config, ImVec2 window) : gui(window), size(window) {
    // The program's spacings and radii, so that controls lie where it puts them.
    apply_style_settings(ImGui::GetStyle());
    app.saved_config = config;
    app.config = config;
    // The mirror lays out; the program runs: a task chosen here goes nowhere.
    app.history_services->run_task = [](const AiTask&, const ClipItem&) {};
    app.panel.hooks.run_task = [](const AiTask&, const ClipItem&) {};
    // The harness's own window stays behind the program's, which would otherwise
    // lose the pointer to it.
    body = [this] {
      ImGui::BringWindowToDisplayBack(ImGui::GetCurrentWindow());
      FrameRequests out;
      app.update(FrameInput{false, size.x, size.y, 1}, out);
    };
  }
  // The real window changed its size (the detail panel widens it).
  void resize(ImVec2 window) {
    size = window;
    ImGui::SetCurrentContext(gui.context());
    ImGui::GetIO().DisplaySize = window;
  }
  // Stores an entry as the program did for a copy, and lists it.
  int64_t add_text(const std::string& content) {
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const int64_t id = fx.add(ItemKind::Text, content, now);
    reload_list(app);
    return id;
  }
  void frames(int n = 4) {
    for (int i = 0; i < n; ++i) gui.frame(body);
  }
  // The hit area after the layout settled; with `card`, the pointer rests on that
  // entry's card first (its buttons show on hover). The list is read by the search
  // thread: an entry just stored is there after a frame or a few.
  const PaintOp* hit(std::string_view salt, int64_t id = 0, std::optional<int64_t> card = std::nullopt) {
    const PaintOp* found = nullptr;
    wait_until(
        [&] {
          frames();
          if (card && !gui.record().find_hit(salt, id)) {
            if (const PaintOp* c = gui.record().find_hit("card", *card)) gui.hover(c->rect.center(), body);
            frames();
          }
          found = gui.record().find_hit(salt, id);
          return found != nullptr;
        },
        std::chrono::seconds(5));
    return found;
  }
};

// Clicks the real window at a point of its own, as a user does: moves there, waits
// for the frame that shows the pointer over the control, presses and releases.
inline bool click_window(DesktopSession& desk, const WindowInfo& win, ImVec2 p, std::optional<Rect> control = {}) {
  const int x = win.x + static_cast<int>(p.x), y = win.y + static_cast<int>(p.y);
  auto area = [&] {
    const Rect r = control.value_or(Rect{{p.x - 4, p.y - 4}, {p.x + 4, p.y + 4}});
    return desk.capture(win.x + static_cast<int>(r.min.x), win.y + static_cast<int>(r.min.y),
                        std::max(static_cast<int>(r.width()), 1), std::max(static_cast<int>(r.height()), 1));
  };
  const Screenshot before = area();
  if (!move_pointer_to(x, y)) return false;
  // A control without a hover colour shows none: the wait then ends at its bound.
  wait_until([&] { return area().rgb != before.rgb; }, std::chrono::seconds(2));
  // A control that shows on hover (a card's buttons) is there from that frame on: a
  // step of the pointer over it makes a frame in which it is hovered before the press.
  const Screenshot shown = area();
  if (!xdotool({"mousemove", "--sync", std::to_string(x + 1), std::to_string(y)})) return false;
  wait_until([&] { return area().rgb != shown.rgb; }, std::chrono::milliseconds(500));
  if (!xdotool({"mousedown", "1"})) return false;
  const Screenshot pressed = area();
  wait_until([&] { return area().rgb != pressed.rgb; }, std::chrono::milliseconds(500));
  return xdotool({"mouseup", "1"});
}

// The pixels whose brightest channel differs between two pictures of the same place
// by more than `threshold`.
inline size_t pixels_changed(const Screenshot& a, const Screenshot& b, int threshold = 16) {
  if (a.rgb.size() != b.rgb.size()) return std::max(a.rgb.size(), b.rgb.size()) / 3;
  size_t n = 0;
  for (size_t i = 0; i + 2 < a.rgb.size(); i += 3) {
    const int pa = std::max({a.rgb[i], a.rgb[i + 1], a.rgb[i + 2]});
    const int pb = std::max({b.rgb[i], b.rgb[i + 1], b.rgb[i + 2]});
    n += std::abs(pa - pb) > threshold;
  }
  return n;
}

// Opens the menu of a button in both: the program's first press on a card's button
// can go to the card, so the click is made again until the menu the mirror shows
// (`entry`, one of its hit areas) is drawn in the real window too.
inline bool open_menu_like(DesktopSession& desk, const WindowInfo& win, AppMirror& mirror, std::string_view button,
                           int64_t id, std::optional<int64_t> card, std::string_view entry) {
  const PaintOp* b = mirror.hit(button, id, card);
  if (!b) return false;
  const Rect br = b->rect;
  mirror.gui.click(br.center(), mirror.body);
  const PaintOp* e = mirror.hit(entry);
  if (!e) return false;
  const Rect er = e->rect;
  auto region = [&] {
    return desk.capture(win.x + static_cast<int>(er.min.x), win.y + static_cast<int>(er.min.y),
                        static_cast<int>(er.width()), static_cast<int>(er.height()));
  };
  const Screenshot closed = region();
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (!click_window(desk, win, br.center(), br)) return false;
    // The row's text (a dim one, such as "＋ 新任务", too) drawn where the list was. The
    // wait is long: a click made again while the menu was only slow to show would
    // close it.
    if (wait_until([&] { return pixels_changed(region(), closed) > 20; }, std::chrono::seconds(10))) return true;
    // Away and back, as a user whose click did nothing tries again.
    move_pointer_to(win.x + 5, win.y + win.height / 2);
  }
  return false;
}

// Clicks the real window where the mirror has the hit area, and the mirror alike.
inline bool click_like(DesktopSession& desk, const WindowInfo& win, AppMirror& mirror, std::string_view salt,
                       int64_t id = 0, std::optional<int64_t> card = std::nullopt) {
  const PaintOp* h = mirror.hit(salt, id, card);
  if (!h) return false;
  const Rect r = h->rect;
  mirror.gui.click(r.center(), mirror.body);
  return click_window(desk, win, r.center(), r);
}

// A smoke test of the real program with its mirror: the window, its pictures and the
// clicks made where the mirror lays the controls out.
struct MirrorDrive : SmokeFixture<false> {
  std::unique_ptr<ChildProcess> vorrel;
  WindowInfo win;
  std::unique_ptr<AppMirror> mirror;
  std::string failure_shot = "drive-failure.png";

  void TearDown() override {
    if (HasFailure()) shot(failure_shot);
    mirror.reset();
    if (vorrel) vorrel->stop();
    SmokeFixture::TearDown();
  }
  Screenshot screen() { return desk.capture(win.x, win.y, win.width, win.height); }
  void shot(const std::string& name) {
    if (auto w = desk.find_window("Vorrel"); w && w->mapped)
      save_png(desk.capture(w->x, w->y, w->width, w->height), std::filesystem::path(VORREL_SHOT_DIR) / name);
  }
  // Until two pictures of the window in a row are the same.
  void settle() {
    Screenshot last = screen();
    wait_until(
        [&] {
          Screenshot now = screen();
          const bool same = now.rgb == last.rgb;
          last = std::move(now);
          return same;
        },
        std::chrono::seconds(5));
  }
  bool click(std::string_view salt, int64_t id = 0, std::optional<int64_t> card = std::nullopt) {
    const bool ok = click_like(desk, win, *mirror, salt, id, card);
    settle();
    return ok;
  }
};

}  // namespace vorrel::test
