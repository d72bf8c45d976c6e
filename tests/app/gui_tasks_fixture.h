#pragma once
// The application object over a real data folder (config.json, sessions files) for
// the tasks, rules and new-task windows and the import dialog, drawn headless by the
// GUI harness; runs are recorded instead of started, file dialogs are fakes.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "app/shell/app.h"
// The views and runs the tests drive.
#include "app/dialogs/install.h"
#include "app/dialogs/task_import.h"
#include "app/runs/balance.h"
#include "app/state/config_writes.h"
#include "app/views/history/bottom_bar.h"
#include "app/views/history/history.h"
#include "app/views/rules/rules_win.h"
#include "app/views/tasks/new_task.h"
#include "app/views/tasks/tasks_win.h"
#include "base/fs.h"
#include "config/paths.h"
#include "platform/fake/desktop_fake.h"
#include "platform/fake/platform_fake.h"
#include "platform/fake/secret_fake.h"
#include "support/gui_harness.h"
#include "support/temp_dir.h"
#include "ui/render/fonts.h"

namespace vorrel::test {

// Counts the frames asked for instead of drawing them.
struct TasksNoGui : GuiContext {
  void request_repaint() override { ++repaints; }
  int repaints = 0;
};

inline AiTask task_named(std::string name, TaskKind kind = TaskKind::Text, std::string prompt = "{content}") {
  AiTask t;
  t.name = std::move(name);
  t.kind = kind;
  t.prompt = std::move(prompt);
  return t;
}

inline AutoRule rule_named(std::string name, std::string pattern = "") {
  AutoRule r;
  r.name = std::move(name);
  r.pattern = std::move(pattern);
  return r;
}

struct TasksFixture {
  TempDataDir data;
  std::unique_ptr<platform::fake::FakePlatform> fakes = platform::fake::make_fake_platform();
  platform::fake::FakeSecret& secret = fakes->secret;
  platform::fake::FakeShell& shell = fakes->shell;
  platform::fake::FakeFileDialog& files = fakes->file_dialog;
  platform::Platform& plat = fakes->services;
  std::shared_ptr<SharedState> shared;
  std::unique_ptr<App> app;
  std::vector<std::pair<AiTask, ClipItem>> runs;
  std::shared_ptr<TasksNoGui> gui_ctx = std::make_shared<TasksNoGui>();
  GuiHarness gui;
  GuiHarness::Body body;

  explicit TasksFixture(Config config = {}, ImVec2 display = {612, 780}) : gui(display) {
    // The program's spacings and radii, so that controls lie where it puts them.
    apply_style_settings(ImGui::GetStyle());
    auto db = open_db(data.path() / "history.db");
    if (!db) throw std::runtime_error(db.error().full_text());
    shared = std::make_shared<SharedState>(config, std::move(*db));
    auto [tx, rx] = make_channel<UiMessage>();
    app = std::make_unique<App>(plat, shared, gui_ctx, tx, std::move(rx));
    set_config(config);
    app->panel.hooks.run_task = [this](const AiTask& t, const ClipItem& e) {
      runs.emplace_back(t, e);
      set_toast(*app, "AI 任务运行中: " + t.name + " …");
    };
    app->history.tasks_open = true;
    body = [this] { windows(); };
  }

  // Saved and working copy, written to config.json as the program starts with.
  void set_config(const Config& c) {
    app->saved_config = c;
    app->config = c;
    if (auto r = save_config(c, secret); !r) throw std::runtime_error(r.error().full_text());
  }
  Config on_disk() { return load_config(secret); }
  // Every later write of config.json fails: a folder stands where the file goes.
  void break_config_file() {
    const auto file = data_dir() / "config.json";
    std::filesystem::remove(file);
    std::filesystem::create_directories(file / "blocked");
  }

  // The windows in the frame's order, as App::update draws them.
  void windows() {
    if (app->history.tasks_open) {
      const TasksWindowRequests req = tasks_window_frame(*app, *app);
      if (req.export_tasks) export_tasks(*app);
      if (req.import_tasks) import_tasks(*app, *app);
    }
    if (app->rules_open) rules_window_frame(*app, *app);
    new_task_dialog_frame(*app, *app);
    import_dialog_frame(*app, *app);
  }

  void frame() { gui.frame(body); }
  const PaintRecord& rec() const { return gui.record(); }
  bool has_text(std::string_view t) const { return rec().has_text(t); }
  const PaintOp* text(std::string_view t) const { return rec().find_text(t); }
  const PaintOp* hit(std::string_view salt, int64_t id = 0) const { return rec().find_hit(salt, id); }
  // Clicks a hit area once the layout has settled (the windows fit their height to
  // what the frame before measured).
  bool click(std::string_view salt, int64_t id = 0) {
    for (int i = 0; i < 4; ++i) frame();
    return gui.click_hit(salt, id, body);
  }
  // Opens a combo box and picks its entry `index`.
  bool choose(std::string_view combo, size_t index) {
    if (!click(combo)) return false;
    frame();
    return gui.click_hit(std::string(combo) + "/entry", static_cast<int64_t>(index), body);
  }
  // Clicks into a text field and types.
  bool type_into(std::string_view field, const std::string& s, int64_t id = 0) {
    if (!click(field, id)) return false;
    gui.type(s, body);
    return true;
  }
  std::string toast() const { return app->toast_text; }
};

}  // namespace vorrel::test
