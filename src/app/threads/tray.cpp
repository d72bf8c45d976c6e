/*
 * Draws the tray icon in code and runs the loop that keeps icon and menu in line with the shared
 * state. tray_thread creates the icon, installs a waker, then alternates between waiting and
 * tray_step, which compares monitoring and running_runs with what it last showed and returns how
 * long to wait. Menu choices travel the other way: the tray's callback sends an id into a channel,
 * and menu_event_thread turns it into a UI message, a shown window or the end of the program.
 */
#include "app/threads/tray.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <optional>

#include "config/debug_log.h"

namespace vorrel {

namespace {

constexpr int ICON_SIZE = 32;
constexpr int SUBSAMPLES = 4;

struct Rgba {
  uint8_t r, g, b, a;
};

constexpr Rgba BACKGROUND{37, 99, 235, 255};
constexpr Rgba BOARD{255, 255, 255, 255};
constexpr Rgba CLIP{250, 204, 21, 255};
constexpr Rgba LINES{147, 170, 220, 255};

// Clamps the point into the rectangle shrunk by r and measures the distance to the result, so only
// the corners are cut. In a square from 0 to 10 with r = 2, the corner (0, 0) clamps to (2, 2),
// and its squared distance 8 exceeds 4; (0, 5) clamps to (2, 5) and just passes with 4.
bool in_round_rect(float x, float y, float x0, float y0, float x1, float y1, float r) {
  if (x < x0 || x > x1 || y < y0 || y > y1) return false;
  float cx = std::clamp(x, x0 + r, x1 - r), cy = std::clamp(y, y0 + r, y1 - r);
  return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r;
}

// The glyph, a clipboard with its clip at the top, in coordinates around the icon's
// centre; none outside it.
std::optional<Rgba> glyph_at(float x, float y) {
  // The clip is tested first because it overlaps the board from y -9 to -6.5, where the board
  // would otherwise cover it.
  if (in_round_rect(x, y, -4.5f, -11.5f, 4.5f, -6.5f, 1.5f)) return CLIP;
  if (in_round_rect(x, y, -8, -9, 8, 11, 2.5f)) {
    for (float line : {-2.5f, 1.5f, 5.5f}) {
      if (x >= -5 && x <= 5 && y >= line - 0.9f && y <= line + 0.9f) return LINES;
    }
    return BOARD;
  }
  return std::nullopt;
}

std::optional<Rgba> background_at(float x, float y) {
  // The half-pixel inset softens the border. On the straight left side, samples at 0.125 and 0.375
  // miss and those at 0.625 and 0.875 hit, so the outermost pixels get an alpha of 128.
  if (in_round_rect(x, y, 0.5f, 0.5f, ICON_SIZE - 0.5f, ICON_SIZE - 0.5f, 7)) return BACKGROUND;
  return std::nullopt;
}

// Glyph, then background, then transparent: sampled SUBSAMPLES^2 times per pixel and
// averaged with premultiplied alpha.
platform::TrayIcon draw_icon(float angle) {
  platform::TrayIcon icon{ICON_SIZE, ICON_SIZE, std::vector<uint8_t>(ICON_SIZE * ICON_SIZE * 4)};
  const float c = std::cos(angle), s = std::sin(angle), half = ICON_SIZE / 2.0f;
  for (int py = 0; py < ICON_SIZE; ++py) {
    for (int px = 0; px < ICON_SIZE; ++px) {
      float sum[4] = {0, 0, 0, 0};
      for (int sy = 0; sy < SUBSAMPLES; ++sy) {
        for (int sx = 0; sx < SUBSAMPLES; ++sx) {
          float x = static_cast<float>(px) + (static_cast<float>(sx) + 0.5f) / SUBSAMPLES;
          float y = static_cast<float>(py) + (static_cast<float>(sy) + 0.5f) / SUBSAMPLES;
          float qx = x - half, qy = y - half;
          // Screen y grows downwards: this turns the glyph counter-clockwise on screen.
          float gx = qx * c - qy * s, gy = qx * s + qy * c;
          auto col = glyph_at(gx, gy);
          // The background is looked up at the unturned point, so only the glyph rotates from
          // frame to frame.
          if (!col) col = background_at(x, y);
          if (!col) continue;
          float a = col->a / 255.0f;
          sum[0] += col->r * a;
          sum[1] += col->g * a;
          sum[2] += col->b * a;
          sum[3] += a;
        }
      }
      uint8_t* p = &icon.rgba[(py * ICON_SIZE + px) * 4];
      if (sum[3] > 0) {
        // Dividing by the summed alpha undoes the premultiplication, so a half-covered edge pixel
        // keeps its full colour and only its alpha drops. Without any hit the pixel stays zero and
        // the division is avoided.
        for (int i = 0; i < 3; ++i) p[i] = static_cast<uint8_t>(std::lround(sum[i] / sum[3]));
      }
      p[3] = static_cast<uint8_t>(std::lround(sum[3] * 255.0f / (SUBSAMPLES * SUBSAMPLES)));
    }
  }
  return icon;
}

const std::vector<platform::TrayIcon>& frames() {
  // Drawn once, on first use, with frame k turned by k times 45 degrees; later calls share the
  // result.
  static const std::vector<platform::TrayIcon> all = [] {
    std::vector<platform::TrayIcon> v;
    for (int k = 0; k < TRAY_FRAMES; ++k) v.push_back(draw_icon(static_cast<float>(k) * std::numbers::pi_v<float> / 4));
    return v;
  }();
  return all;
}

void show_icon(platform::Tray& tray, const platform::TrayIcon& icon) {
  (void)tray.set_icon(icon);  // a failed change leaves the old icon; the loop goes on
}

}  // namespace

std::vector<platform::TrayMenuItem> tray_menu(bool monitoring) {
  return {{MENU_SHOW, MENU_TEXT_SHOW},
          {MENU_MONITOR, monitoring ? MENU_TEXT_PAUSE : MENU_TEXT_RESUME},
          {"", ""},
          {MENU_QUIT, MENU_TEXT_QUIT}};
}

// The remainder of a negative number is negative in C++, hence the second step: -1 gives -1, then
// 7, the last frame of the turn. The 8 here requires frames() to hold at least eight icons.
platform::TrayIcon tray_icon_frame(int k) { return frames()[static_cast<size_t>(((k % 8) + 8) % 8)]; }

// Weights the channels by perceived brightness and leaves alpha alone, so the rounded shape stays.
// The cast cuts the fraction: the background 37, 99, 235 sums to 95.966 and becomes 95.
platform::TrayIcon grey_icon(platform::TrayIcon icon) {
  for (size_t i = 0; i + 3 < icon.rgba.size(); i += 4) {
    float grey = icon.rgba[i] * 0.299f + icon.rgba[i + 1] * 0.587f;
    grey += icon.rgba[i + 2] * 0.114f;
    auto v = static_cast<uint8_t>(std::clamp(grey, 0.0f, 255.0f));
    icon.rgba[i] = icon.rgba[i + 1] = icon.rgba[i + 2] = v;
  }
  return icon;
}

platform::TrayIcon paused_tray_icon() {
  static const platform::TrayIcon paused = grey_icon(tray_icon_frame(0));
  return paused;
}

// One turn of the loop: shows what changed since the last turn and returns the time until the next
// animation frame, or nullopt when nothing is animated. Works only on st and the given time, so
// the waiting stays with the caller.
std::optional<std::chrono::milliseconds> tray_step(TrayLoopState& st, platform::Tray& tray, const SharedState& shared,
                                                   MonoClock::time_point now) {
  bool monitoring = shared.monitoring.load();
  // A change of monitoring also resets the animation, because the icon just shown is the upright
  // one; runs do not animate the icon while monitoring is off.
  if (monitoring != st.shown_monitoring) {
    st.shown_monitoring = monitoring;
    // A failed text change is ignored; the loop goes on.
    (void)tray.set_menu_text(MENU_MONITOR, monitoring ? MENU_TEXT_PAUSE : MENU_TEXT_RESUME);
    show_icon(tray, monitoring ? tray_icon_frame(0) : paused_tray_icon());
    st.frame_index = 0;
    st.animating = false;
  }
  int64_t runs = shared.running_runs.load();
  if (runs != 0 && st.shown_monitoring) {
    if (now - st.last_frame_time >= TRAY_FRAME_STEP) {
      st.last_frame_time = now;
      st.frame_index = (st.frame_index + 1) % TRAY_FRAMES;
      show_icon(tray, tray_icon_frame(st.frame_index));
      st.animating = true;
    }
    // Rounded up so that the wait does not end just before the frame is due: 12.3 ms left becomes
    // 13. The minimum of 1 ms keeps the loop from spinning.
    auto due = std::chrono::ceil<std::chrono::milliseconds>(st.last_frame_time + TRAY_FRAME_STEP - now);
    return std::max(due, std::chrono::milliseconds{1});
  }
  // Puts the upright icon back once, in the first turn after the runs end; later idle turns leave
  // the icon alone.
  if (st.animating) {
    show_icon(tray, tray_icon_frame(0));
    st.frame_index = 0;
  }
  st.animating = false;
  return std::nullopt;
}

void tray_thread(platform::Tray& tray, SharedState& shared, Sender<std::string> menu_events, std::stop_token stop) {
  TrayLoopState st;
  st.shown_monitoring = shared.monitoring.load();
  auto created =
      tray.create(st.shown_monitoring ? tray_icon_frame(0) : paused_tray_icon(), TRAY_TOOLTIP,
                  tray_menu(st.shown_monitoring), [menu_events](const std::string& id) { menu_events.send(id); });
  if (!created) {
    debug_log("创建托盘图标失败: " + created.error().full_text());
    return;
  }
  debug_log("tray icon built, message pump starting");
  shared.tray_waker.with([&](std::function<void()>& wake) { wake = [&tray] { tray.wake(); }; });
  // The loop looks at the stop token only between waits, so a stop request has to wake the tray to
  // be noticed.
  std::stop_callback on_stop(stop, [&tray] { tray.wake(); });
  st.last_frame_time = MonoClock::now();
  // A change made before the waker was set is picked up by the first turn.
  auto timeout = tray_step(st, tray, shared, MonoClock::now());
  while (!stop.stop_requested()) {
    tray.wait(timeout);
    timeout = tray_step(st, tray, shared, MonoClock::now());
  }
  // The stored function refers to tray, so it is removed before this thread returns and cannot be
  // called through shared afterwards.
  shared.tray_waker.with([](std::function<void()>& wake) { wake = nullptr; });
}

MenuEventChannel& menu_event_channel() {
  static MenuEventChannel channel;
  return channel;
}

void menu_event_thread(Receiver<std::string> events, UiSender tx, GuiContext& gui,
                       std::function<void(bool)> set_visible, std::function<void()> quit, std::stop_token stop) {
  // Ends once recv yields no id; a quit choice alone does not leave the loop.
  while (auto id = events.recv(stop)) {
    debug_log("menu event: " + *id);
    if (*id == MENU_MONITOR) {
      tx.send(ui_message::ToggleMonitor{});
      gui.request_repaint();
    } else if (*id == MENU_QUIT) {
      // Without a quit handler the process ends on the spot, and _Exit runs neither destructors
      // nor atexit handlers.
      if (!quit) std::_Exit(0);
      quit();
    } else if (*id == MENU_SHOW) {
      set_visible(true);
    }
  }
}

}  // namespace vorrel
