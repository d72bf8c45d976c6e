// The settings window of the real program, driven only by clicks and typing (xdotool)
// from an empty data folder: a model configuration made from a preset, pointed at the
// loopback mock, its model list and connection test, the save with the key protected
// in config.json; the zoom previewed, taken back and kept. Screenshots of every page in
// both themes at 100 % and 150 % go to the build folder.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>

#include "base/fs.h"
#include "config/config.h"
#include "platform/support/child_process.h"
#include "platform/support/x11_clients.h"
#include "smoke/desktop_session.h"
#include "smoke/smoke_fixture.h"
#include "support/mock_model_server.h"
#include "support/temp_dir.h"

using namespace vorrel;
using namespace vorrel::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Places in the window at 100 % (points = pixels on Xvfb), for the default 612 × 780
// window: the settings window is 580 × 576.6, its page list at the left.
struct Spot {
  float x, y;
};
constexpr Spot SETTINGS_BUTTON{612 - 174 + 21, 780 - 25};
constexpr Spot THEME_BUTTON{612 - 174 + 2 * 44 + 21, 780 - 25};
constexpr Spot FIRST_CARD_DELETE{553, 212};
constexpr Spot ADD_CONFIG_EMPTY{173, 215};
constexpr Spot PRESET_COMBO{380, 212};
constexpr Spot PRESET_DEEPSEEK{380, 244};
constexpr Spot BASE_URL{325, 244};
constexpr Spot API_KEY{321, 278};
constexpr Spot FETCH{474, 278};
constexpr Spot TEXT_PICK{464, 309};
constexpr Spot PICK_FIRST{489, 341};
constexpr Spot TEST{173, 371};
constexpr Spot SAVE{533, 119};
// "界面缩放" on page "通用".
constexpr Spot ZOOM_FIELD{237, 225};
// At 150 % the main window holds 408 × 520 points; these are its pixels.
constexpr Spot CLOSE_150{372 * 1.5f, 106 * 1.5f};
constexpr Spot SAVE_150{329 * 1.5f, 106 * 1.5f};
constexpr Spot THEME_BUTTON_150{(408 - 174 + 2 * 44 + 21) * 1.5f, (520 - 25) * 1.5f};

// The page list's entries at 100 % and 150 %.
Spot page_entry(int page, float zoom) {
  const float first_y = zoom > 1 ? 150 : 163;
  return {76 * zoom, (first_y + 30.0f * static_cast<float>(page)) * zoom};
}

struct SettingsSmoke : SmokeFixture<false> {
  std::unique_ptr<ChildProcess> vorrel;
  WindowInfo win;

  void TearDown() override {
    if (HasFailure() && win.width > 0) shot("settings-failure.png");
    if (vorrel) vorrel->stop();
    SmokeFixture::TearDown();
  }
  Screenshot screen() { return desk.capture(win.x, win.y, win.width, win.height); }
  // Waits for the window to stop changing (a frame after the input was drawn).
  void settle() {
    Screenshot last = screen();
    wait_until(
        [&] {
          Screenshot now = screen();
          const bool same = now.rgb == last.rgb;
          last = std::move(now);
          return same;
        },
        5s);
  }
  // Runs `input`, waits until the window shows a change (most inputs draw one: a
  // hover, a pressed button, typed text), then until it is still again.
  void after(const std::function<bool()>& input) {
    const Screenshot before = screen();
    ASSERT_TRUE(input());
    wait_until([&] { return screen().rgb != before.rgb; }, 3s);
    settle();
  }
  void click(Spot s) {
    after([&] {
      return xdotool({"mousemove", "--sync", std::to_string(win.x + static_cast<int>(s.x)),
                      std::to_string(win.y + static_cast<int>(s.y))});
    });
    after([] { return xdotool({"click", "1"}); });
  }
  void double_click(Spot s) {
    ASSERT_TRUE(xdotool({"mousemove", "--sync", std::to_string(win.x + static_cast<int>(s.x)),
                         std::to_string(win.y + static_cast<int>(s.y))}));
    settle();
    ASSERT_TRUE(xdotool({"click", "--repeat", "2", "--delay", "80", "1"}));
    settle();
  }
  void type_over(Spot s, const std::string& text) {
    click(s);
    select_all();
    after([&] { return xdotool({"type", "--delay", "20", text}); });
    press("Return");
  }
  // The toolkit reads keys once a frame: each key is held until a frame has seen it.
  void press(const std::string& key) {
    after([&] { return xdotool({"keydown", key}); });
    ASSERT_TRUE(xdotool({"keyup", key}));
    settle();
  }
  void select_all() {
    ASSERT_TRUE(xdotool({"keydown", "ctrl"}));
    press("a");
    ASSERT_TRUE(xdotool({"keyup", "ctrl"}));
    settle();
  }
  // A double-click turns "界面缩放" into a text field.
  void set_zoom_150() {
    double_click(ZOOM_FIELD);
    select_all();
    after([] { return xdotool({"type", "150"}); });
    press("Return");
  }
  void shot(const std::string& name) { save_png(screen(), fs::path(VORREL_SHOT_DIR) / name); }
  // Pixels of the colour (within a few levels) in a rectangle of the window.
  size_t pixels_of(int r, int g, int b, int x0, int y0, int x1, int y1) {
    Screenshot s = screen();
    size_t n = 0;
    for (int y = y0; y < y1 && y < s.height; ++y)
      for (int x = x0; x < x1 && x < s.width; ++x) {
        const uint8_t* p = &s.rgb[(static_cast<size_t>(y) * s.width + x) * 3];
        // Text is drawn with soft edges: its colour shows fully only in the strokes' middles.
        if (std::abs(p[0] - r) < 40 && std::abs(p[1] - g) < 40 && std::abs(p[2] - b) < 40 && p[1] > p[0] + 30) ++n;
      }
    return n;
  }
  void all_pages(const std::string& tag, float zoom) {
    for (int p = 0; p < 5; ++p) {
      click(page_entry(p, zoom));
      shot("settings-" + tag + "-page" + std::to_string(p) + ".png");
    }
  }
  nlohmann::json saved() {
    auto text = read_file(data.path() / "config.json");
    return text ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json();
  }
};

}  // namespace

TEST_F(SettingsSmoke, AProviderIsSetUpTestedAndSavedByClicksAndTyping) {
  MockModelServer mock;
  ASSERT_FALSE(fs::exists(data.path() / "config.json"));
  vorrel = start_program(VORREL_BINARY);
  auto w = window_when([](const WindowInfo& i) { return i.width == 612 && i.height == 780; });
  ASSERT_TRUE(w);
  win = *w;
  ASSERT_TRUE(wait_until([&] { return screen().count_differing(0, 0, win.width, 44) > 20; }, LONG_WAIT));
  settle();

  click(SETTINGS_BUTTON);
  shot("settings-open.png");
  // The first start has one default configuration: it goes, and one is made anew.
  click(FIRST_CARD_DELETE);
  click(ADD_CONFIG_EMPTY);
  click(PRESET_COMBO);
  click(PRESET_DEEPSEEK);
  type_over(BASE_URL, mock.base_url() + "/v1");
  type_over(API_KEY, "sk-smoke-typed-key");
  click(FETCH);
  ASSERT_TRUE(mock.wait_for_requests(1, LONG_WAIT));
  settle();
  shot("settings-models-fetched.png");
  const auto models_request = mock.requests().front();
  EXPECT_EQ(models_request.path, "/v1/models");
  EXPECT_EQ(models_request.header("Authorization"), "Bearer sk-smoke-typed-key");
  click(TEXT_PICK);
  shot("settings-model-picker.png");
  click(PICK_FIRST);
  shot("settings-model-picked.png");
  click(TEST);
  ASSERT_TRUE(mock.wait_for_requests(2, LONG_WAIT));
  // The pointer leaves the button, whose hover text would cover the status.
  ASSERT_TRUE(xdotool({"mousemove", "--sync", std::to_string(win.x + 300), std::to_string(win.y + 600)}));
  settle();
  // "√ 正常（耗时 …）" in its green beside the button.
  ASSERT_TRUE(wait_until([&] { return pixels_of(108, 199, 108, 190, 355, 560, 388) > 10; }, LONG_WAIT));
  shot("settings-tested.png");
  EXPECT_EQ(mock.requests()[1].json().value("model", ""), "mock-model");

  click(SAVE);
  ASSERT_TRUE(wait_until([&] { return saved().is_object() && saved()["models"].size() == 1; }, LONG_WAIT));
  const nlohmann::json cfg = saved();
  const auto& m = cfg["models"][0];
  EXPECT_EQ(m.value("name", ""), "配置 1");
  EXPECT_EQ(m.value("base_url", ""), mock.base_url() + "/v1");
  EXPECT_EQ(m.value("model", ""), "mock-model");
  EXPECT_EQ(m.value("vision_model", ""), "deepseek-v4-pro");
  EXPECT_EQ(m.value("api_key", "").rfind(PROTECTED_KEY_PREFIX, 0), 0u);
  EXPECT_EQ(read_file(data.path() / "config.json")->find("sk-smoke-typed-key"), std::string::npos);
  const auto log = read_file(data.path() / "debug.log");
  if (log) {
    EXPECT_EQ(log->find("sk-smoke-typed-key"), std::string::npos);
  }

  // Every page, dark and light, at 100 %.
  click(SETTINGS_BUTTON);
  all_pages("dark-100", 1.0f);
  click(THEME_BUTTON);
  all_pages("light-100", 1.0f);
  // 150 % is previewed at once...
  click(page_entry(3, 1.0f));
  set_zoom_150();
  all_pages("light-150", 1.5f);
  click(THEME_BUTTON_150);
  shot("settings-after-theme-150.png");
  // ...taken back by "关闭" (the close button's place at 150 %)...
  click(CLOSE_150);
  shot("settings-closed-zoom-back.png");
  EXPECT_FLOAT_EQ(saved().value("ui_scale", 0.0f), 1.0f);
  // ...and kept by "保存".
  click(SETTINGS_BUTTON);
  click(page_entry(3, 1.0f));
  set_zoom_150();
  all_pages("dark-150", 1.5f);
  click(SAVE_150);
  ASSERT_TRUE(wait_until([&] { return saved().value("ui_scale", 0.0f) == 1.5f; }, LONG_WAIT));
  shot("settings-saved-150.png");
}
