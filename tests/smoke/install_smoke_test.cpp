// Task packs from web pages in a real headless Chromium, sent to the real program's
// task-library server: the hidden window comes up with the install dialog, a click on
// "添加" puts the pack into config.json and into the open tasks window, and the pack's
// rule runs its task on a copy against the loopback model server. A second page's
// pack while the dialog is up waits its turn; a page of a foreign origin is refused.
// The dialog's buttons are clicked where the same dialog, laid out headless, has them.
#include <gtest/gtest.h>
#include <httplib.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/text.h"
#include "config/library.h"
#include "smoke/install_drive.h"
#include "support/mock_model_server.h"

using namespace vorrel;
using namespace vorrel::test;

namespace {

// The pack the task-library page sends: a one-shot task linked to a rule of its own.
constexpr const char* WEB_PACK = R"({
  "name": "网页摘要包",
  "description": "从任务库网页添加",
  "tasks": [{"name": "网页摘要", "kind": "Text", "prompt": "总结：{content}", "executor": "api",
             "one_shot": true, "rule": "网页规则", "color": "blue"}],
  "rules": [{"name": "网页规则", "pattern": "^WEB-", "max_chars": 2000, "cooldown_secs": 5}]
})";
// What a second page sends while the first pack is on screen.
constexpr const char* SWAP_PACK = R"({
  "name": "掉包",
  "tasks": [{"name": "掉包任务", "kind": "Text", "prompt": "{content}", "executor": "claude",
             "perm_mode": "auto", "rule": "全部"}],
  "rules": [{"name": "全部", "pattern": ""}]
})";

// One page per path, each posting its pack to the program's server on load and
// recording the answer (or the failure) in window.result for the driver.
class PageServer {
 public:
  explicit PageServer(const std::string& address) {
    http_.Get(R"(/(\w+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lk(mu_);
      auto it = pages_.find(req.matches[1]);
      if (it == pages_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "text/html");
    });
    port_ = http_.bind_to_any_port(address);
    origin_ = "http://" + address + ":" + std::to_string(port_);
    thread_ = std::thread([this] { http_.listen_after_bind(); });
  }
  ~PageServer() {
    http_.stop();
    thread_.join();
  }
  // Also while the browser asks for pages (the server thread reads the map).
  void page(const std::string& name, const std::string& pack) {
    std::lock_guard lk(mu_);
    pages_[name] =
        "<!doctype html><meta charset=\"utf-8\"><title>任务库</title><script>\n(async () => {\n  try {\n"
        "    const r = await fetch('http://127.0.0.1:" +
        std::to_string(TASK_LIBRARY_PORT) +
        "/api/tasks', {method: 'POST', headers: {'Content-Type': 'application/json', "
        "'X-Vorrel': '1'}, body: JSON.stringify(" +
        pack +
        ")});\n    window.result = {status: r.status, body: await r.json()};\n"
        "  } catch (e) {\n    window.result = {error: String(e)};\n  }\n})();\n</script>\n";
  }
  const std::string& origin() const { return origin_; }
  bool ready() const { return port_ > 0; }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> pages_;  // under mu_
  httplib::Server http_;
  int port_ = -1;
  std::string origin_;
  std::thread thread_;
};

// Opens the pages in headless Chromium; what each one's fetch gave.
std::vector<nlohmann::json> browse(const std::vector<std::string>& urls) {
  TempDir profile;
  std::vector<std::string> argv{"node", VORREL_BROWSER_DIR "/drive.cjs", VORREL_PLAYWRIGHT_CORE,
                                profile.path().string()};
  argv.insert(argv.end(), urls.begin(), urls.end());
  ChildProcess driver(argv, "", true);
  std::vector<nlohmann::json> out;
  auto status = driver.wait(std::chrono::seconds(100));
  EXPECT_TRUE(status) << "the browser did not finish";
  if (!status) return out;
  EXPECT_EQ(*status, 0) << driver.output();
  for (const auto& line : split_lines(driver.output()))
    if (!line.empty()) out.push_back(nlohmann::json::parse(line, nullptr, false)["result"]);
  return out;
}

LibraryPack pack_of(const char* json) {
  auto p = parse_library_file(json);
  EXPECT_TRUE(p) << p.error().full_text();
  return p ? *p : LibraryPack{};
}

// The drives of this file: packs from pages in a browser.
struct InstallSmoke : InstallDrive {};

}  // namespace

TEST_F(InstallSmoke, APagesPackIsShownAddedByAClickAndItsRuleRuns) {
  MockModelServer model;
  model.set_fallback(ScriptedResponse::openai_text("已总结"));
  auto settings = [&](Config& c) {
    c.web_install = true;
    c.models = {mock_model(model.base_url())};
    c.tasks = {test::task_named("已有任务")};
    c.auto_rules.clear();
  };
  Config config = default_config();
  config.autostart = false;
  settings(config);
  ASSERT_TRUE(start_serving(settings));

  PageServer pages("127.0.0.1"), second("localhost"), foreign("127.0.0.2");
  ASSERT_TRUE(pages.ready() && second.ready() && foreign.ready());
  pages.page("library", WEB_PACK);
  second.page("swap", SWAP_PACK);
  foreign.page("foreign", WEB_PACK);

  // The tasks window is open, then the window is hidden, as it is while the user
  // browses.
  ASSERT_TRUE(click_tasks_button());
  ASSERT_TRUE(hide());

  // A page on a foreign origin is refused and shows nothing.
  auto refused = browse({foreign.origin() + "/foreign"});
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_TRUE(refused[0].contains("error")) << refused[0].dump();
  EXPECT_NE(log().find("origin=Some(\"" + foreign.origin() + "\")"), std::string::npos) << log();
  EXPECT_EQ(log().find("任务库提交待确认"), std::string::npos);
  EXPECT_FALSE(desk.find_window("Vorrel").value_or(WindowInfo{}).mapped);

  // The library page's pack brings the window up with the dialog.
  auto sent = browse({pages.origin() + "/library"});
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["status"], 202) << sent[0].dump();
  ASSERT_TRUE(shown());
  ASSERT_TRUE(logged("任务库提交待确认：网页摘要包（1 个任务 / 1 条规则，来源 " + pages.origin() + "）"));
  auto mirror = mirror_of(config, TaskSubmission{pages.origin(), pack_of(WEB_PACK)});
  const Rect dialog = dialog_rect(*mirror);
  ASSERT_GT(dialog.width(), 0);
  EXPECT_TRUE(mirror->has_text("规则「网页规则」不挂接，不会自动触发"));
  shot("smoke_install_dialog.png");

  // A second page's pack while the dialog is up: accepted by the server, but the
  // dialog still shows the first one.
  const Screenshot before = area(dialog);
  auto swapped = browse({second.origin() + "/swap"});
  ASSERT_EQ(swapped.size(), 1u);
  EXPECT_EQ(swapped[0]["status"], 202) << swapped[0].dump();
  EXPECT_EQ(area(dialog).rgb, before.rgb) << "the dialog changed under the pointer";
  EXPECT_EQ(log().find("任务库提交待确认：掉包"), std::string::npos);

  // The pack's rule runs its task without asking, so its link starts unticked; the
  // user links it on purpose.
  EXPECT_TRUE(mirror->app->install_skip_rules);
  ASSERT_TRUE(click_like(*mirror, "install-skip-links", 0, LONG_WAIT));
  ASSERT_FALSE(mirror->app->install_skip_rules);

  // "添加" answers once it has been on screen a moment: its hover colour shows then.
  ASSERT_TRUE(click_like(*mirror, "install-add", 0, LONG_WAIT));
  EXPECT_TRUE(hover_seen);
  ASSERT_TRUE(wait_until(
      [&] {
        const nlohmann::json j = config_on_disk(data.path());
        return j.is_object() && j["tasks"].size() == 2 && j["auto_rules"].size() == 1;
      },
      LONG_WAIT))
      << read_all(data.path() / "config.json");
  const nlohmann::json j = config_on_disk(data.path());
  EXPECT_EQ(j["tasks"][1]["name"], "网页摘要");
  EXPECT_EQ(j["tasks"][1]["rule"], "网页规则");
  EXPECT_EQ(j["auto_rules"][0]["name"], "网页规则");
  EXPECT_EQ(j.dump().find("掉包"), std::string::npos);
  const std::string message = "已添加「网页摘要包」：新增 1 个任务，新增 1 条规则";
  EXPECT_TRUE(logged("任务库添加完成（来源 " + pages.origin() + "）：" + message));
  EXPECT_TRUE(wait_until(
      [&] {
        for (const auto& n : desk.notifications())
          if (n.find("已添加到 Vorrel") != std::string::npos && n.find(message) != std::string::npos) return true;
        return false;
      },
      LONG_WAIT));

  // Then the waiting pack comes up as new, its link to an automatic session unticked,
  // and is cancelled.
  ASSERT_TRUE(logged("任务库提交待确认：掉包"));
  Config after = config;
  merge_library_pack(after, pack_of(WEB_PACK), true, true);
  auto swap_mirror = mirror_of(after, TaskSubmission{second.origin(), pack_of(SWAP_PACK)});
  EXPECT_TRUE(swap_mirror->app->install_skip_rules);
  ASSERT_TRUE(shows_warning(*swap_mirror, "⚠ 每次复制都会命中此规则"));
  shot("smoke_install_second_pack.png");
  ASSERT_TRUE(click_like(*swap_mirror, "install-cancel"));
  EXPECT_TRUE(logged("任务库提交被用户取消：掉包"));
  shot("smoke_install_added_tasks_window.png");

  // The pack's rule runs its task on a matching copy.
  ChildProcess copy({"xclip", "-quiet", "-selection", "clipboard", "-i"}, "WEB-一段网页文字");
  ASSERT_TRUE(model.wait_for_requests(1, LONG_WAIT)) << "the pack's rule ran its task";
  EXPECT_NE(model.requests()[0].body.find("总结：WEB-一段网页文字"), std::string::npos) << model.requests()[0].body;
  EXPECT_EQ(config_on_disk(data.path()).dump().find("掉包"), std::string::npos);
}

TEST_F(InstallSmoke, TheDialogInTheLightThemeNarrowAndWide) {
  auto settings = [](Config& c) {
    c.web_install = true;
    c.dark_theme = false;
    c.tasks = {test::task_named("网页摘要")};  // a conflict shows its warning
    c.auto_rules.clear();
  };
  Config config = default_config();
  config.autostart = false;
  settings(config);
  ASSERT_TRUE(start_serving(settings));
  PageServer narrow("127.0.0.1"), wide("localhost");
  ASSERT_TRUE(narrow.ready() && wide.ready());
  narrow.page("library", WEB_PACK);
  wide.page("library", SWAP_PACK);

  auto sent = browse({narrow.origin() + "/library"});
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["status"], 202) << sent[0].dump();
  ASSERT_TRUE(logged("任务库提交待确认：网页摘要包"));
  auto mirror = mirror_of(config, TaskSubmission{narrow.origin(), pack_of(WEB_PACK)});
  ASSERT_TRUE(shows_warning(*mirror, "⚠ 同名项默认保留你的版本：网页摘要"));
  shot("smoke_install_dialog_light.png");
  ASSERT_TRUE(click_like(*mirror, "install-cancel"));
  ASSERT_TRUE(logged("任务库提交被用户取消：网页摘要包"));

  // Maximized: the dialog keeps its width in the middle of the screen.
  constexpr int BUTTON_W = 40, TITLE_BAR_H = 44;
  ASSERT_TRUE(click_at({static_cast<float>(WIN_W - BUTTON_W - BUTTON_W / 2), TITLE_BAR_H / 2.0f}));
  ASSERT_TRUE(shown(1920, 1080));
  sent = browse({wide.origin() + "/library"});
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["status"], 202) << sent[0].dump();
  ASSERT_TRUE(logged("任务库提交待确认：掉包"));
  auto wide_mirror = mirror_of(config, TaskSubmission{wide.origin(), pack_of(SWAP_PACK)});
  ASSERT_TRUE(shows_warning(*wide_mirror, "⚠ 每次复制都会命中此规则"));
  ASSERT_TRUE(click_like(*wide_mirror, "install-skip-links"));
  shot("smoke_install_dialog_light_wide.png");
  ASSERT_TRUE(click_like(*wide_mirror, "install-cancel"));
  ASSERT_TRUE(logged("任务库提交被用户取消：掉包"));
  EXPECT_EQ(config_on_disk(data.path())["tasks"].size(), 1u);
}
