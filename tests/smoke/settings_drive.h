#pragma once
// The settings window of the real program driven like a user: clicks where the same
// frame laid out headless (AppMirror) puts a control, typing with xdotool, and looks
// at the window's pixels. Clicks that would start a request (a model-list fetch, a
// connection test, a balance query) go to the real window only, and the mirror is
// given the answer by hand, so that every request the mock sees is the program's.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "app/runs/balance.h"
#include "base/fs.h"
#include "config/config.h"
#include "smoke/app_mirror.h"
#include "smoke/smoke_fixture.h"
#include "support/mock_model_server.h"

namespace vorrel::test {

// The window's size at the first start, in pixels.
inline constexpr int WIN_W = 612, WIN_H = 780;

inline nlohmann::json settings_on_disk(const std::filesystem::path& data) {
  auto text = read_file(data / "config.json");
  return text ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json();
}

// How many pixels of two pictures of one size differ.
inline size_t differing_pixels(const Screenshot& a, const Screenshot& b) {
  if (a.rgb.size() != b.rgb.size()) return std::max(a.rgb.size(), b.rgb.size()) / 3;
  size_t n = 0;
  for (size_t i = 0; i + 2 < a.rgb.size(); i += 3)
    n += a.rgb[i] != b.rgb[i] || a.rgb[i + 1] != b.rgb[i + 1] || a.rgb[i + 2] != b.rgb[i + 2];
  return n;
}

struct SettingsDrive : MirrorDrive {
  // Pixels per point of the program's window: the mirror lays out in points.
  float zoom = 1;

  SettingsDrive() { failure_shot = "settings-drive-failure.png"; }

  // The program on an empty data folder (it writes its defaults), and its mirror.
  void start_fresh() {
    ASSERT_FALSE(std::filesystem::exists(data.path() / "config.json"));
    start_and_mirror(default_config());
  }
  // The program on the data folder as it is, mirrored with `config`.
  void start_and_mirror(const Config& config) {
    vorrel = start_program(VORREL_BINARY);
    auto w = window_when([](const WindowInfo& i) { return i.width == WIN_W && i.height == WIN_H; });
    ASSERT_TRUE(w);
    win = *w;
    ASSERT_TRUE(wait_until([&] { return screen().count_differing(0, 0, win.width, 44) > 20; }, LONG_WAIT));
    ASSERT_TRUE(wait_until([&] { return settings_on_disk(data.path()).is_object(); }, LONG_WAIT));
    // Made after the program started: its data folder is its own.
    mirror = std::make_unique<AppMirror>(config, ImVec2{static_cast<float>(WIN_W), static_cast<float>(WIN_H)});
    // The mirror never asks a provider: the answers it shows are given by hand.
    mirror->app.balance_query_starter = [](BalanceQueryJob) {};
    // A first click on the empty list gives the window the keyboard.
    ASSERT_TRUE(xdotool(
        {"mousemove", "--sync", std::to_string(win.x + win.width / 2), std::to_string(win.y + win.height / 2 + 37)}));
    ASSERT_TRUE(xdotool({"click", "1"}));
    settle();
  }
  // The window where it is now, and the mirror at its size in points.
  void follow() {
    auto w = desk.find_window("Vorrel");
    if (!w || !w->mapped) return;
    win = *w;
    mirror->resize({static_cast<float>(win.width) / zoom, static_cast<float>(win.height) / zoom});
    mirror->frames(6);
  }
  // The pointer rests on the free middle of the title bar (the window's drag handle),
  // away from every control and hover text, at every zoom.
  void park() {
    xdotool({"mousemove", "--sync", std::to_string(win.x + win.width * 2 / 5), std::to_string(win.y + 10)});
  }
  Rect pixels(const Rect& r) const { return {{r.min.x * zoom, r.min.y * zoom}, {r.max.x * zoom, r.max.y * zoom}}; }
  // The control's rectangle in the mirror's settled frame, in points.
  std::optional<Rect> place(std::string_view salt, int64_t id = 0) {
    const PaintOp* h = mirror->hit(salt, id);
    if (!h) {
      ADD_FAILURE() << "the mirror shows no " << salt << " " << id;
      return std::nullopt;
    }
    return h->rect;
  }
  // Clicks the control in the program and, with `both`, in the mirror.
  bool tap(std::string_view salt, int64_t id = 0, bool both = true) {
    const auto r = place(salt, id);
    return r && tap_at(r->center(), *r, both);
  }
  // A click at a point of the mirror's frame (in points).
  bool tap_at(ImVec2 p, Rect control, bool both = true) {
    if (both) mirror->gui.click(p, mirror->body);
    const Rect px = pixels(control);
    const bool ok = click_window(desk, win, {p.x * zoom, p.y * zoom}, px);
    settle();
    return ok;
  }
  // Only the program: a click that starts a request.
  bool tap_real(std::string_view salt, int64_t id = 0) { return tap(salt, id, false); }
  // Holds the keys (pressed in order, released in reverse, so that a held letter
  // never repeats without its modifier) until a frame has seen them, that is until the
  // window (or `where`, in points) shows a change: the toolkit reads keys once a frame,
  // and a press and release between two frames is lost. Keys that change nothing on
  // the screen are held for the bound.
  void hold_keys(const std::vector<std::string>& keys,
                 std::chrono::milliseconds bound = std::chrono::milliseconds(1500),
                 std::optional<Rect> where = std::nullopt) {
    auto look = [&] { return where ? area(*where) : screen(); };
    const Screenshot before = look();
    for (const std::string& k : keys) ASSERT_TRUE(xdotool({"keydown", k}));
    wait_until([&] { return look().rgb != before.rgb; }, bound);
    for (auto k = keys.rbegin(); k != keys.rend(); ++k) ASSERT_TRUE(xdotool({"keyup", *k}));
    settle();
  }
  // Clicks into a field, selects what it holds and types over it; the mirror's copy
  // is set by the caller.
  void type_over(std::string_view field, int64_t id, const std::string& text) {
    ASSERT_TRUE(tap_real(field, id)) << field;
    hold_keys({"ctrl", "a"});
    ASSERT_TRUE(xdotool({"type", "--delay", "20", text}));
    settle();
  }
  // A drag field becomes a text field, its value selected, under Ctrl+click.
  void type_into_drag(std::string_view field, const std::string& text) {
    const auto r = place(field);
    ASSERT_TRUE(r);
    const Rect px = pixels(*r);
    ASSERT_TRUE(xdotool({"keydown", "ctrl"}));
    const bool clicked = click_window(desk, win, px.center(), px);
    ASSERT_TRUE(xdotool({"keyup", "ctrl"}));
    ASSERT_TRUE(clicked);
    settle();
    ASSERT_TRUE(xdotool({"type", "--delay", "40", text}));
    settle();
  }
  // "界面缩放" typed to 150 on page "通用" of the open window; the window is then drawn
  // at 150 %, and the mirror lays out at that zoom.
  void zoom_to_150() {
    ASSERT_TRUE(tap("settings-page", 3));
    const Screenshot strip_before = desk.capture(win.x, win.y, win.width, 40);
    type_into_drag("cfg-ui-scale", "150");
    ASSERT_TRUE(
        wait_until([&] { return desk.capture(win.x, win.y, win.width, 40).rgb != strip_before.rgb; }, LONG_WAIT))
        << "the window is drawn at the new zoom while it is typed";
    settle();
    mirror->app.config.ui_scale = 1.5f;
    zoom = 1.5f;
    follow();
    // Enter ends the typing: the field shows the value with its "%" again.
    const auto r = place("cfg-ui-scale");
    ASSERT_TRUE(r);
    hold_keys({"Return"}, LONG_WAIT, *r);
  }
  // The pixels of a rectangle of the mirror's frame on the screen.
  Screenshot area(const Rect& points) {
    const Rect r = pixels(points);
    return desk.capture(win.x + static_cast<int>(r.min.x), win.y + static_cast<int>(r.min.y),
                        std::max(static_cast<int>(r.width()), 1), std::max(static_cast<int>(r.height()), 1));
  }
  // Pixels of the status green ("√ …") in a rectangle (points).
  size_t green_pixels(const Rect& points) {
    const Screenshot s = area(points);
    size_t n = 0;
    for (size_t i = 0; i + 2 < s.rgb.size(); i += 3)
      n += s.rgb[i + 1] > s.rgb[i] + 50 && s.rgb[i + 1] > s.rgb[i + 2] + 30;
    return n;
  }
  // The mirror's text op that reads exactly `text`.
  std::optional<Rect> text_place(std::string_view text) {
    mirror->frames();
    const PaintOp* op = mirror->gui.record().find_text(text);
    if (!op) {
      ADD_FAILURE() << "the mirror shows no text " << text;
      return std::nullopt;
    }
    return op->rect;
  }
  // The leftmost and rightmost columns (window pixels) of the band that differ, in
  // some row, from that row's first pixel by more than a faint edge: where the text
  // drawn in the band begins and ends. {-1, -1}: nothing drawn.
  std::pair<int, int> ink_span(const Rect& points) {
    const Screenshot s = area(points);
    int left = -1, right = -1;
    for (int y = 0; y < s.height; ++y) {
      const uint8_t* bg = &s.rgb[static_cast<size_t>(y) * static_cast<size_t>(s.width) * 3];
      for (int x = 0; x < s.width; ++x) {
        const uint8_t* p = &s.rgb[(static_cast<size_t>(y) * static_cast<size_t>(s.width) + static_cast<size_t>(x)) * 3];
        const int d = std::max({std::abs(p[0] - bg[0]), std::abs(p[1] - bg[1]), std::abs(p[2] - bg[2])});
        if (d <= 60) continue;
        if (left < 0 || x < left) left = x;
        right = std::max(right, x);
      }
    }
    if (left < 0) return {-1, -1};
    const int x0 = static_cast<int>(pixels(points).min.x);
    return {x0 + left, x0 + right};
  }
  // Whether the screen shows a text where the mirror's frame has `text` (its rectangle
  // in points): the ink of a band a little wider begins and ends with it. A text of
  // another length, laid out from either end, fails one of the two.
  bool ink_fits(const Rect& text, float margin = 5) {
    const Rect band{{text.min.x - margin, text.min.y}, {text.max.x + margin, text.max.y}};
    const auto [l, r] = ink_span(band);
    const Rect px = pixels(text);
    return l >= 0 && std::abs(l - static_cast<int>(px.min.x)) <= 3 && std::abs(r - static_cast<int>(px.max.x)) <= 4;
  }
  std::string ink_text(const Rect& text, float margin = 5) {
    const auto [l, r] = ink_span({{text.min.x - margin, text.min.y}, {text.max.x + margin, text.max.y}});
    const Rect px = pixels(text);
    return fmt::format("ink {}..{}, text {}..{}", l, r, px.min.x, px.max.x);
  }
};

// A preset table of one row on the mock, for VORREL_TEST_PRESETS: its endpoints and
// its balance endpoint all on the mock's host.
inline nlohmann::json loopback_presets(const MockModelServer& mock, const std::string& name) {
  return nlohmann::json::array({{{"name", name},
                                 {"openai_base_url", mock.base_url() + "/v1"},
                                 {"anthropic_base_url", mock.base_url() + "/anthropic"},
                                 {"key_hint", "sk-XXXX"},
                                 {"model", "mock-model"},
                                 {"vision_model", "mock-model"},
                                 {"website", mock.base_url() + "/site"},
                                 {"balance_url", mock.base_url() + "/user/balance"}}});
}

}  // namespace vorrel::test
