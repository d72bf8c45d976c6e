#pragma once
// The real program on the test desktop, clicked where a headless mirror of the same
// windows (same size, same fonts, same style) puts a control, and typed into with
// xdotool; screenshots of its window for looking at.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <X11/Xlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "base/fs.h"
#include "config/config.h"
#include "gui_tasks_fixture.h"
#include "platform/support/child_process.h"
#include "platform/support/x11_clients.h"
#include "smoke/desktop_session.h"
#include "smoke/settings_file.h"
#include "smoke/smoke_fixture.h"

namespace vorrel::test {

inline constexpr int WIN_W = 612, WIN_H = 780;

inline nlohmann::json config_on_disk(const std::filesystem::path& data) {
  auto text = read_file(data / "config.json");
  if (!text) return {};
  return nlohmann::json::parse(*text, nullptr, false);
}

// The model configuration that sends the program's runs to a loopback mock.
inline ModelConfig mock_model(const std::string& base_url) {
  ModelConfig m;
  m.name = "mock";
  m.protocol = ApiProtocol::Openai;
  m.base_url = base_url;
  m.api_key = "sk-smoke";
  m.model = "mock-model";
  return m;
}

// Gives each character of `text` that no key types yet a key of its own, for the
// rest of the desktop's life. xdotool types such a character by binding it to a
// spare key for that one stroke and taking the binding back at once; a program that
// reads the stroke after the binding went (a frame that took a while) finds no
// character on it, so a typed "改写" came out now and then as "写".
inline void keys_for(const std::string& text) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return;
  int min_code = 0, max_code = 0;
  XDisplayKeycodes(d, &min_code, &max_code);
  int per = 0;
  KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(min_code), max_code - min_code + 1, &per);
  auto free_code = [&, next = min_code]() mutable -> int {
    for (; next <= max_code; ++next) {
      const KeySym* syms = map + static_cast<ptrdiff_t>(next - min_code) * per;
      if (std::all_of(syms, syms + per, [](KeySym k) { return k == NoSymbol; })) return next++;
    }
    return 0;
  };
  std::set<KeySym> given;
  for (size_t i = 0; i < text.size();) {
    // One UTF-8 sequence.
    const auto b = static_cast<unsigned char>(text[i]);
    const int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    uint32_t cp = len == 1 ? b : b & (0x3F >> (len - 1));
    for (int k = 1; k < len && i + k < text.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    i += len;
    const KeySym sym = cp < 0x100 ? cp : 0x1000000 | cp;
    if (cp < 0x80 || !given.insert(sym).second || XKeysymToKeycode(d, sym) != 0) continue;
    const int code = free_code();
    if (code == 0) break;
    KeySym both[2] = {sym, sym};
    XChangeKeyboardMapping(d, code, 2, both, 1);
    XSync(d, False);
  }
  XFree(map);
  XCloseDisplay(d);
}

template <bool Notifications>
struct MirroredSmoke : SmokeFixture<Notifications> {
  std::unique_ptr<ChildProcess> vorrel;
  std::optional<WindowInfo> win;

  void TearDown() override {
    // What the screen showed when the test failed, for looking at.
    if (this->HasFailure() && vorrel)
      shot(std::string("failed_") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".png");
    if (vorrel) vorrel->stop();
    SmokeFixture<Notifications>::TearDown();
  }
  void shot(const std::string& name) {
    if (auto w = this->desk.find_window("Vorrel"); w && w->mapped)
      save_png(this->desk.capture(w->x, w->y, w->width, w->height), std::filesystem::path(VORREL_SHOT_DIR) / name);
  }
  // The window where it is now: a show request places it at the pointer.
  void follow() {
    if (auto w = this->desk.find_window("Vorrel"); w && w->mapped) win = w;
  }
  // The window's pixels in `r` (window coordinates).
  Screenshot area(const Rect& r) {
    follow();
    return this->desk.capture(win->x + static_cast<int>(r.min.x), win->y + static_cast<int>(r.min.y),
                              std::max(static_cast<int>(r.width()), 1), std::max(static_cast<int>(r.height()), 1));
  }
  // Starts the program on config.json written by `settings` and waits for its first
  // picture in a window of w × h.
  ::testing::AssertionResult start(const std::function<void(Config&)>& settings, int w = WIN_W, int h = WIN_H) {
    write_settings(this->data.path(), settings);
    vorrel = start_program(VORREL_BINARY);
    return shown(w, h);
  }
  // The window mapped at w × h with something drawn in it.
  ::testing::AssertionResult shown(int w = WIN_W, int h = WIN_H) {
    win = this->window_when([&](const WindowInfo& i) { return i.width == w && i.height == h; });
    if (!win) return ::testing::AssertionFailure() << "no window of " << w << " x " << h;
    if (!wait_until([&] { return this->desk.capture(win->x, win->y, w, h).count_differing(0, 0, w, h) > 100; },
                    LONG_WAIT))
      return ::testing::AssertionFailure() << "nothing drawn";
    return ::testing::AssertionSuccess();
  }
  // Moves there, waits for the frame that shows the pointer over the control (its hover
  // colour, at most `hover_bound`), presses and releases; the frame of the press and
  // the one of the release each see their event.
  bool click_at(ImVec2 p, std::optional<Rect> control = std::nullopt,
                std::chrono::milliseconds hover_bound = std::chrono::seconds(2)) {
    follow();
    const int x = win->x + static_cast<int>(p.x), y = win->y + static_cast<int>(p.y);
    const Rect r = control.value_or(Rect{{p.x - 4, p.y - 4}, {p.x + 4, p.y + 4}});
    const Screenshot before = area(r);
    if (!move_pointer_to(x, y)) return false;
    // A control without a hover colour shows none: the wait then ends at its bound.
    const bool hovered = wait_until([&] { return area(r).rgb != before.rgb; }, hover_bound);
    hover_seen = hovered;
    if (!xdotool({"mousedown", "1"})) return false;
    const Screenshot pressed = area(r);
    wait_until([&] { return area(r).rgb != pressed.rgb; }, std::chrono::milliseconds(500));
    return xdotool({"mouseup", "1"});
  }
  // Whether the last click_at saw the control change under the pointer.
  bool hover_seen = false;
  // Clicks the program where the mirror's settled frame has the hit area, and the
  // mirror there too.
  bool click_like(TasksFixture& mirror, std::string_view salt, int64_t id = 0,
                  std::chrono::milliseconds hover_bound = std::chrono::seconds(2)) {
    return click_like(mirror.gui, mirror.body, salt, id, hover_bound);
  }
  bool click_like(GuiHarness& gui, const GuiHarness::Body& body, std::string_view salt, int64_t id = 0,
                  std::chrono::milliseconds hover_bound = std::chrono::seconds(2)) {
    for (int i = 0; i < 4; ++i) gui.frame(body);
    const PaintOp* h = gui.record().find_hit(salt, id);
    if (!h) return false;
    const Rect r = h->rect;
    gui.click(r.center(), body);
    return click_at(r.center(), r, hover_bound);
  }
  // Waits until the mirror's settled frame's text in the warning orange that holds
  // `part` shows in that colour on the screen too, as the warnings of the dialogs do:
  // the dialog is on screen.
  bool shows_warning(TasksFixture& mirror, std::string_view part) {
    for (int i = 0; i < 4; ++i) mirror.frame();
    const PaintOp* op = nullptr;
    for (const PaintOp* t : mirror.rec().texts_containing(part))
      if (t->color == IM_COL32(230, 160, 60, 255)) op = t;
    if (!op) {
      ADD_FAILURE() << "the mirror shows no warning with " << part;
      return false;
    }
    const Rect r = op->rect;
    return wait_until(
        [&] {
          const Screenshot s = area(r);
          size_t n = 0;
          // Small text is mostly edge pixels, blended with the background: orange
          // shows as red well above blue.
          for (size_t i = 0; i + 2 < s.rgb.size(); i += 3) n += s.rgb[i] > s.rgb[i + 1] && s.rgb[i] - s.rgb[i + 2] > 80;
          return n >= 10;
        },
        LONG_WAIT);
  }
  static bool type(const std::string& text) {
    keys_for(text);
    return xdotool({"type", "--delay", "20", text});
  }
  // The bottom bar's task manager button.
  bool click_tasks_button() {
    return click_at({static_cast<float>(win->width) - 174 + 44 + 21, static_cast<float>(win->height) - 25.0f});
  }
};

}  // namespace vorrel::test
