// The settings window of the real program, driven only by clicks and typing on
// Xvfb with openbox: a new user's road from an empty data folder to a task run that
// carries the typed key, Claude Code's path chosen with "浏览…" in the real GTK file
// chooser, the zoom previewed and taken back, the balances of a provider on the cards
// and in the title bar, and pictures of every page. Every control is clicked where
// the same frame, laid out headless with the same state, puts it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>
#include <filesystem>
#include <future>
#include <iostream>

#include "app/views/history/title_bar.h"
#include "app/views/quick/quick_popup.h"
#include "base/fs.h"
#include "config/config.h"
#include "config/presets.h"
#include "smoke/settings_drive.h"
#include "smoke/settings_file.h"
#include "support/mock_model_server.h"
#include "support/temp_dir.h"

using namespace vorrel;
using namespace vorrel::test;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr const char* KEY = "sk-drive-typed-key";

// The file chooser's window once it is on the screen; 0 when none came in time.
uint64_t dialog_window() {
  auto out =
      run_output({"xdotool", "search", "--sync", "--onlyvisible", "--classname", "vorrel-file-dialog"}, {}, LONG_WAIT);
  if (!out || out->empty()) return 0;
  return std::stoull(out->substr(0, out->find('\n')));
}

// What a user does in the chooser: the location field (Ctrl+L), the path typed over
// it, Enter until the dialog is gone.
bool choose_in_dialog(const fs::path& file) {
  const uint64_t w = dialog_window();
  if (!w || !xdotool({"windowfocus", "--sync", std::to_string(w)})) return false;
  for (const std::vector<std::string>& step :
       {std::vector<std::string>{"key", "ctrl+l"}, {"key", "ctrl+a"}, {"type", "--delay", "10", file.string()}}) {
    if (!xdotool(step)) return false;
  }
  for (int i = 0; i < 10; ++i) {
    xdotool({"key", "--window", std::to_string(w), "Return"});
    if (wait_until([&] { return !xdotool({"getwindowname", std::to_string(w)}); }, 3000ms)) return true;
  }
  return false;
}

// The requests the mock had for a path.
std::vector<RecordedRequest> requests_to(const MockModelServer& mock, std::string_view path) {
  std::vector<RecordedRequest> out;
  for (const RecordedRequest& r : mock.requests())
    if (r.path == path) out.push_back(r);
  return out;
}

bool key_is_protected_only(const fs::path& data, const std::string& key) {
  const std::string text = read_all(data / "config.json");
  const json j = json::parse(text, nullptr, false);
  if (text.find(key) != std::string::npos || !j.is_object() || !j["models"].is_array()) return false;
  for (const json& m : j["models"])
    if (m.value("api_key", "").rfind(PROTECTED_KEY_PREFIX, 0) != 0) return false;
  return true;
}

void expect_key_not_logged(const fs::path& data, const std::string& key) {
  const auto log = read_file(data / "debug.log");
  if (log) {
    EXPECT_EQ(log->find(key), std::string::npos) << "debug.log holds the key";
  }
}

// An environment variable for the program started while it lives.
struct ScopedEnv {
  std::string name;
  ScopedEnv(std::string n, const std::string& value) : name(std::move(n)) { setenv(name.c_str(), value.c_str(), 1); }
  ~ScopedEnv() { unsetenv(name.c_str()); }
};

}  // namespace

TEST_F(SettingsDrive, TypedSettingsAreSavedAndBrowsePicksClaudeCode) {
  MockModelServer mock;
  start_fresh();

  // The first configuration, typed in: its Base URL at the mock, a key, a model.
  ASSERT_TRUE(click("设置"));
  const std::string url = mock.base_url() + "/v1";
  type_over("model-base-url", 0, url);
  type_over("model-api-key", 0, KEY);
  type_over("model-text", 0, "mock-model");
  ModelConfig& m = mirror->app.config.models[0];
  m.base_url = url;
  m.api_key = KEY;
  m.model = "mock-model";
  shot("settings-drive-typed.png");

  // Claude Code's path, chosen in the real file chooser.
  ASSERT_TRUE(click("settings-page", 2));
  const fs::path claude = fs::path(VORREL_PEERS_BIN) / "claude";
  ASSERT_TRUE(fs::exists(claude));
  const PaintOp* browse = mirror->hit("cli-browse", 0);
  ASSERT_TRUE(browse);
  const Rect browse_rect = browse->rect;
  auto user = std::async(std::launch::async, [&] { return choose_in_dialog(claude); });
  ASSERT_TRUE(click_window(desk, win, browse_rect.center(), browse_rect));
  ASSERT_TRUE(user.get()) << "the file chooser came up and took the typed path";
  mirror->app.config.claude_path = claude.string();
  settle();
  // "√ 有效" beside the button, in the status green.
  const Rect status{{browse_rect.max.x, browse_rect.min.y}, {static_cast<float>(win.width) - 10.0f, browse_rect.max.y}};
  EXPECT_GT(green_pixels(status), 20u);
  shot("settings-drive-browsed.png");

  ASSERT_TRUE(click("settings-save"));
  ASSERT_TRUE(wait_until(
      [&] {
        const json j = settings_on_disk(data.path());
        return j.is_object() && j.value("claude_path", "") == claude.string() && j["models"].size() == 1 &&
               j["models"][0].value("model", "") == "mock-model" && j["models"][0].value("base_url", "") == url;
      },
      LONG_WAIT))
      << read_all(data.path() / "config.json");
  const std::string saved = read_all(data.path() / "config.json");
  EXPECT_EQ(saved.find(KEY), std::string::npos) << "the key is stored only protected";
  EXPECT_EQ(settings_on_disk(data.path())["models"][0].value("api_key", "").rfind(PROTECTED_KEY_PREFIX, 0), 0u);
  const auto log = read_file(data.path() / "debug.log");
  if (log) {
    EXPECT_EQ(log->find(KEY), std::string::npos);
  }
}

// The road of a new user: from an empty data folder a configuration is made from a
// preset, pointed at the mock, its key typed, a model picked from the provider's list,
// tested and saved; then a task run from the quick popup on a copy reaches the mock
// with that key, which config.json holds only protected.
TEST_F(SettingsDrive, ANewUserSetsUpAProviderAndARunCarriesTheTypedKey) {
  MockModelServer mock;
  mock.set_default("/v1/models",
                   ScriptedResponse::json(200, {{"data", {{{"id", "mock-model"}}, {{"id", "mock-large"}}}}}));
  start_fresh();

  ASSERT_TRUE(tap("设置"));
  shot("settings-road-open.png");
  // The first start's default configuration points at a provider the user has no key
  // for: it goes, and a new one is made from a preset.
  ASSERT_TRUE(tap("删除该配置"));
  ASSERT_TRUE(tap("add-config"));
  ASSERT_EQ(mirror->app.config.models.size(), 1u);
  ASSERT_EQ(mirror->app.config.models[0].name, "配置 1");
  ASSERT_TRUE(tap("model-preset", 0));
  shot("settings-road-presets.png");
  ASSERT_TRUE(tap("combo:DeepSeek"));
  ASSERT_EQ(mirror->app.config.models[0].model, "deepseek-v4-pro");
  shot("settings-road-preset.png");

  const std::string url = mock.base_url() + "/v1";
  type_over("model-base-url", 0, url);
  type_over("model-api-key", 0, KEY);
  mirror->app.config.models[0].base_url = url;
  mirror->app.config.models[0].api_key = KEY;

  // "获取模型" lists the mock's models.
  ASSERT_TRUE(tap_real("model-fetch", 0));
  ASSERT_TRUE(mock.wait_for_requests(1, LONG_WAIT));
  const RecordedRequest listing = mock.requests().front();
  EXPECT_EQ(listing.path, "/v1/models");
  EXPECT_EQ(listing.header("Authorization"), std::string("Bearer ") + KEY);
  mirror->app.model_lists[0] = std::vector<std::string>{"mock-model", "mock-large"};
  const auto listed = text_place("√ 2 个模型");
  ASSERT_TRUE(listed);
  EXPECT_TRUE(wait_until([&] { return green_pixels(*listed) > 10; }, LONG_WAIT)) << "√ 2 个模型 in green";
  ASSERT_TRUE(tap("model-text-pick", 0));
  shot("settings-road-picker.png");
  ASSERT_TRUE(tap("combo:mock-large"));
  ASSERT_EQ(mirror->app.config.models[0].model, "mock-large");

  // "测试" sends one request with the picked model and shows "√ 正常（耗时 …）".
  ASSERT_TRUE(tap_real("model-test", 0));
  ASSERT_TRUE(mock.wait_for_requests(2, LONG_WAIT));
  const RecordedRequest ping = mock.requests()[1];
  EXPECT_EQ(ping.json().value("model", ""), "mock-large");
  EXPECT_EQ(ping.header("Authorization"), std::string("Bearer ") + KEY);
  mirror->app.config_test_results[0] = {false, "正常（耗时 0.0s）"};
  // The pointer leaves the button, whose hover text would lie over the status.
  park();
  mirror->gui.hover({WIN_W * 2 / 5.0f, 10}, mirror->body);
  auto tested = text_place("√ 正常（耗时 0.0s）");
  ASSERT_TRUE(tested);
  tested->max.x += 30;  // room for a longer time
  EXPECT_TRUE(wait_until([&] { return green_pixels(*tested) > 10; }, LONG_WAIT)) << "√ 正常（耗时 …） in green";
  shot("settings-road-tested.png");

  // The quick popup opens right after a copy: "窗口时长" at 0 seconds.
  ASSERT_TRUE(tap("settings-page", 4));
  const auto slider = place("cfg-quick-timeout");
  ASSERT_TRUE(slider);
  ASSERT_TRUE(tap_at({slider->min.x + 2, slider->center().y}, *slider));
  ASSERT_EQ(mirror->app.config.quick_timeout, 0.0f);
  shot("settings-road-quick.png");

  ASSERT_TRUE(tap("settings-save"));
  ASSERT_TRUE(wait_until(
      [&] {
        const json j = settings_on_disk(data.path());
        return j.is_object() && j["models"].size() == 1 && j["models"][0].value("model", "") == "mock-large" &&
               j.value("quick_timeout", -1.0f) == 0.0f;
      },
      LONG_WAIT))
      << read_all(data.path() / "config.json");
  const json saved = settings_on_disk(data.path());
  EXPECT_EQ(saved["models"][0].value("name", ""), "配置 1");
  EXPECT_EQ(saved["models"][0].value("base_url", ""), url);
  EXPECT_EQ(saved["models"][0].value("vision_model", ""), "deepseek-v4-pro");
  EXPECT_TRUE(key_is_protected_only(data.path(), KEY)) << read_all(data.path() / "config.json");
  park();
  settle();
  shot("settings-road-saved.png");

  // A copy in another program; its quick popup offers the text tasks; one click runs one.
  const std::string copied = "Hello from the settings drive";
  ChildProcess xclip({"xclip", "-quiet", "-selection", "clipboard", "-i"}, copied);
  ASSERT_TRUE(window_when([](const WindowInfo& i) { return i.width == QUICK_POPUP_WIDTH; })) << "the quick popup";
  const int64_t id = mirror->add_text(copied);
  mirror->app.shared->last_item_id.store(id);
  mirror->app.shared->quick_mode.store(true);
  follow();
  settle();
  shot("settings-road-popup.png");
  ASSERT_TRUE(tap("翻译为中文"));
  ASSERT_TRUE(wait_until(
      [&] {
        for (const RecordedRequest& r : requests_to(mock, "/v1/chat/completions"))
          if (r.body.find(copied) != std::string::npos) return true;
        return false;
      },
      LONG_WAIT))
      << "the run reached the mock";
  for (const RecordedRequest& r : requests_to(mock, "/v1/chat/completions")) {
    if (r.body.find(copied) == std::string::npos) continue;
    EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + KEY);
    EXPECT_EQ(r.json().value("model", ""), "mock-large");
  }
  EXPECT_TRUE(key_is_protected_only(data.path(), KEY));
  expect_key_not_logged(data.path(), KEY);
}

// "界面缩放" at 150 % shows at once; "关闭", Esc and the bottom bar's gear each put the
// window back exactly as it was; "保存" keeps it.
TEST_F(SettingsDrive, ZoomIsPreviewedTakenBackByEveryCloseAndKeptBySave) {
  start_fresh();
  park();
  settle();
  const Screenshot before = screen();
  auto title_strip = [&] { return desk.capture(win.x, win.y, win.width, 40); };
  const Screenshot strip_100 = title_strip();
  auto preview_150 = [&](const std::string& tag) {
    ASSERT_TRUE(tap("设置"));
    zoom_to_150();
    park();
    EXPECT_TRUE(wait_until([&] { return differing_pixels(title_strip(), strip_100) > 200; }, LONG_WAIT))
        << "the whole window is drawn at 150 % at once";
    settle();
    shot("settings-zoom-150-" + tag + ".png");
  };
  const std::vector<std::string> ways = {"close", "escape", "gear"};
  for (const std::string& way : ways) {
    SCOPED_TRACE(way);
    preview_150(way);
    if (way == "close") {
      ASSERT_TRUE(tap("关闭"));
    } else if (way == "escape") {
      hold_keys({"Escape"});
      mirror->gui.key(ImGuiKey_Escape, mirror->body);
    } else {
      ASSERT_TRUE(tap("设置"));
    }
    EXPECT_FALSE(mirror->app.history.settings_open);
    zoom = 1;
    follow();
    park();
    EXPECT_TRUE(wait_until([&] { return differing_pixels(screen(), before) < 20; }, LONG_WAIT))
        << "the window is back as it was at 100 %";
    shot("settings-zoom-back-" + way + ".png");
  }
  preview_150("save");
  ASSERT_TRUE(tap("settings-save"));
  ASSERT_TRUE(wait_until([&] { return settings_on_disk(data.path()).value("ui_scale", 0.0f) == 1.5f; }, LONG_WAIT));
  park();
  settle();
  EXPECT_GT(differing_pixels(title_strip(), strip_100), 200u) << "150 % stays after the save";
  shot("settings-zoom-saved.png");
}

// A preset table of the test's own puts a provider with a balance endpoint on the mock:
// the cards and the title bar show the amounts with their age, and the title bar's
// label, with the names across the screen and in the default window, gives them up in
// the narrowest window.
TEST_F(SettingsDrive, BalancesShowOnTheCardsAndTheTitleBarLabelShortensWithTheWindow) {
  MockModelServer mock;
  struct Account {
    std::string name, key;
    double amount;
    std::string shown;
  };
  const std::vector<Account> accounts = {{"DeepSeek main", "sk-bal-main", 98765432109.87, "¥98765432109.87"},
                                         {"DeepSeek spare", "sk-bal-spare", 12345678901.5, "¥12345678901.50"}};
  ScriptedResponse balance;
  balance.responder = [accounts](const RecordedRequest& r) {
    for (const Account& a : accounts)
      if (r.header("x-api-key") == a.key)
        return ScriptedResponse::json(
            200, {{"balance_infos", {{{"currency", "CNY"}, {"total_balance", fmt::format("{:.2f}", a.amount)}}}}});
    return ScriptedResponse::json(401, {{"error", "unknown key"}});
  };
  mock.set_default("/user/balance", balance);
  TempDir presets_dir;
  const fs::path presets = presets_dir.path() / "presets.json";
  ASSERT_TRUE(write_file(presets, loopback_presets(mock, "Loopback").dump()));
  // Set before the first use of the table in this process too: the mirror reads it alike.
  const ScopedEnv env("VORREL_TEST_PRESETS", presets.string());
  ASSERT_EQ(provider_presets().size(), 1u);
  ASSERT_EQ(provider_presets()[0].name, "Loopback");
  start_fresh();

  ASSERT_TRUE(tap("设置"));
  ASSERT_TRUE(tap("删除该配置"));
  for (size_t i = 0; i < accounts.size(); ++i) {
    const Account& a = accounts[i];
    const auto at = static_cast<int64_t>(i);
    ASSERT_TRUE(tap("add-config"));
    // The second card lies partly below the page: the page is scrolled to its end.
    if (i > 0) {
      const ImVec2 over{WIN_W / 2.0f + 60, WIN_H / 2.0f};
      ASSERT_TRUE(xdotool({"mousemove", "--sync", std::to_string(win.x + static_cast<int>(over.x)),
                           std::to_string(win.y + static_cast<int>(over.y))}));
      mirror->gui.hover(over, mirror->body);
      for (int n = 0; n < 12; ++n) {
        ASSERT_TRUE(xdotool({"click", "5"}));
        ImGui::SetCurrentContext(mirror->gui.context());
        ImGui::GetIO().MouseWheel = -1;
        mirror->frames(1);
      }
      settle();
    }
    type_over("model-name", at, a.name);
    mirror->app.config.models[i].name = a.name;
    ASSERT_TRUE(tap("model-preset", at));
    ASSERT_TRUE(tap("combo:Loopback"));
    type_over("model-api-key", at, a.key);
    mirror->app.config.models[i].api_key = a.key;
    // Ticking "查询余额" asks at once.
    ASSERT_TRUE(tap(fmt::format("model-balance/{}", i)));
    ASSERT_TRUE(wait_until([&] { return requests_to(mock, "/user/balance").size() == i + 1; }, LONG_WAIT));
    const RecordedRequest asked = requests_to(mock, "/user/balance").back();
    EXPECT_EQ(asked.method, "GET");
    EXPECT_EQ(asked.header("Authorization"), "Bearer " + a.key);
    EXPECT_EQ(asked.header("x-api-key"), a.key);
    EXPECT_EQ(asked.header("anthropic-version"), "2023-06-01");
    mirror->app.balance_jobs.erase(a.name);
    mirror->app.balances.insert_or_assign(a.name, BalanceEntry{Balance{a.amount, "CNY"}, MonoClock::now()});
    // The amount on the card, where the mirror has it; its age on hover.
    const auto amount = text_place(a.shown);
    ASSERT_TRUE(amount);
    EXPECT_TRUE(wait_until([&] { return ink_fits(*amount); }, LONG_WAIT))
        << a.shown << " on its card, " << ink_text(*amount);
    // Its age ("刚刚") as its hover text.
    const Screenshot plain = screen();
    ASSERT_TRUE(xdotool({"mousemove", "--sync", std::to_string(win.x + static_cast<int>(amount->center().x)),
                         std::to_string(win.y + static_cast<int>(amount->center().y))}));
    EXPECT_TRUE(wait_until([&] { return differing_pixels(screen(), plain) > 200; }, LONG_WAIT)) << "its hover text";
    settle();
    shot(fmt::format("settings-balance-card{}.png", i));
  }
  ASSERT_TRUE(tap("settings-save"));
  ASSERT_TRUE(wait_until([&] { return settings_on_disk(data.path())["models"].size() == 2; }, LONG_WAIT));
  for (const Account& a : accounts) EXPECT_TRUE(key_is_protected_only(data.path(), a.key));
  park();
  settle();

  // The title bar's label at three widths: the whole screen, the default 612 and the
  // narrowest window. Each time it ends where the mirror's frame of that width ends it.
  // The mirror's label, drawn in its title bar.
  auto check_label = [&](const std::string& tag) -> std::string {
    mirror->frames();
    std::string label;
    for (const PaintOp* op : mirror->gui.record().texts_containing("余额 "))
      if (op->rect.max.y < TITLE_BAR_ROW_HEIGHT) label = op->text;
    const auto at = text_place(label);
    EXPECT_TRUE(at) << tag;
    if (!at) return label;
    EXPECT_TRUE(wait_until([&] { return ink_fits(*at); }, LONG_WAIT)) << tag << ": " << label << ", " << ink_text(*at);
    shot("settings-balance-title-" + tag + ".png");
    std::cout << tag << ": " << label << " " << measure_balance_text(label) << " room "
              << balance_label_room(title_right_group_start(14 + text_size(15, "Vorrel").x + 2,
                                                            static_cast<float>(win.width) / zoom, 40),
                                    14 + text_size(15, "Vorrel").x + 2)
              << "\n";
    return label;
  };
  ASSERT_TRUE(tap("最大化 / 还原"));
  ASSERT_TRUE(window_when([](const WindowInfo& i) { return i.width > WIN_W; }));
  follow();
  park();
  settle();
  const std::string wide = check_label("wide");
  EXPECT_NE(wide.find(accounts[0].name), std::string::npos) << wide;
  // The tooltip: one line per configuration with its amount and age.
  const auto label_at = text_place(wide);
  ASSERT_TRUE(label_at);
  const Screenshot plain = screen();
  ASSERT_TRUE(xdotool({"mousemove", "--sync", std::to_string(win.x + static_cast<int>(label_at->center().x)),
                       std::to_string(win.y + static_cast<int>(label_at->center().y))}));
  EXPECT_TRUE(wait_until([&] { return differing_pixels(screen(), plain) > 500; }, LONG_WAIT)) << "the tooltip shows";
  settle();
  shot("settings-balance-title-tooltip.png");

  ASSERT_TRUE(tap("最大化 / 还原"));
  ASSERT_TRUE(window_when([](const WindowInfo& i) { return i.width == WIN_W; }));
  follow();
  park();
  settle();
  const std::string normal = check_label("612");
  EXPECT_EQ(normal, wide) << "the names still fit";

  ASSERT_TRUE(xdotool({"windowsize", std::to_string(win.id), "540", std::to_string(WIN_H)}));
  ASSERT_TRUE(window_when([](const WindowInfo& i) { return i.width == 540; }));
  follow();
  park();
  settle();
  const std::string narrow = check_label("540");
  EXPECT_EQ(narrow, fmt::format("余额 {}  {}", accounts[0].shown, accounts[1].shown)) << "the values alone";
}

// Every page of the settings window, dark and light, at 100 % and 150 %, in the
// default window and across the whole screen, for looking at.
class SettingsPictures : public SettingsDrive, public ::testing::WithParamInterface<bool> {};

TEST_P(SettingsPictures, EveryPageInBothThemesAtBothZooms) {
  const bool wide = GetParam();
  MockModelServer mock;
  Config config = default_config();
  ModelConfig ds = default_model_config();
  ds.name = "DeepSeek";
  apply_preset(ds, PROVIDER_PRESETS[0]);
  ds.api_key = "sk-pictures";
  ModelConfig local = default_model_config();
  local.name = "本机 Anthropic";
  local.protocol = ApiProtocol::Anthropic;
  local.base_url = mock.base_url();
  local.api_key = "sk-local";
  local.model = "mock-model";
  config.models = {local, ds};
  config.claude_model = local.name;
  config.opencode_model = "已删除的配置";
  config.search_url = "https://example.com/find?q=";
  config.autostart = false;
  config.web_install = false;
  write_settings(data.path(), [&](Config& c) { c = config; });
  start_and_mirror(config);
  const std::string tag = wide ? "wide" : "612";
  if (wide) {
    ASSERT_TRUE(tap("最大化 / 还原"));
    ASSERT_TRUE(window_when([](const WindowInfo& i) { return i.width > WIN_W; }));
    follow();
  }
  for (const int percent : {100, 150}) {
    ASSERT_TRUE(tap("设置"));
    // The model list and a test result of the first card, for the statuses.
    ASSERT_TRUE(tap("settings-page", 0));
    ASSERT_TRUE(tap_real("model-fetch", 0));
    ASSERT_TRUE(tap_real("model-test", 0));
    mirror->app.model_lists[0] = std::vector<std::string>{"mock-model"};
    mirror->app.config_test_results[0] = {false, "正常（耗时 0.0s）"};
    if (percent == 150) zoom_to_150();
    for (const bool dark : {true, false}) {
      for (int page = 0; page < 5; ++page) {
        ASSERT_TRUE(tap("settings-page", page));
        park();
        settle();
        shot(fmt::format("settings-{}-{}-{}-page{}.png", tag, dark ? "dark" : "light", percent, page));
      }
      ASSERT_TRUE(tap(dark ? "切换为浅色" : "切换为暗色"));
    }
    ASSERT_TRUE(tap("关闭"));
    zoom = 1;
    follow();
  }
}

INSTANTIATE_TEST_SUITE_P(Widths, SettingsPictures, ::testing::Values(false, true),
                         [](const auto& test) { return test.param ? "Wide" : "Default"; });
