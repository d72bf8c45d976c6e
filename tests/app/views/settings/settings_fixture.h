#pragma once
// The settings window over an App with a real history.db and config.json in a
// temporary data folder, fake desktop services (secret, registration, file dialog,
// window, shell), drawn by the headless GUI harness.
#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <chrono>
#include <memory>

#include "app/shell/app.h"
// The views and runs the tests drive.
#include "app/dialogs/install.h"
#include "app/dialogs/task_import.h"
#include "app/runs/balance.h"
#include "app/runs/results.h"
#include "app/shell/pump.h"
#include "app/views/history/bottom_bar.h"
#include "app/views/history/history.h"
#include "app/views/rules/rules_win.h"
#include "app/views/settings/settings.h"
#include "app/views/tasks/new_task.h"
#include "app/views/tasks/tasks_win.h"
#include "app_fixture.h"
#include "config/paths.h"
#include "gui_panels_fixture.h"
#include "platform/fake/desktop_fake.h"
#include "platform/fake/platform_fake.h"
#include "platform/fake/secret_fake.h"
#include "support/gui_harness.h"
#include "support/temp_dir.h"

namespace vorrel::test {

struct SettingsFixture {
  TempDataDir data;
  std::unique_ptr<platform::fake::FakePlatform> fakes = platform::fake::make_fake_platform();
  platform::fake::FakeSecret& secret = fakes->secret;
  platform::fake::FakeIntegration& integration = fakes->integration;
  platform::fake::FakeFileDialog& file_dialog = fakes->file_dialog;
  platform::fake::FakeWindow& window = fakes->window;
  platform::fake::FakeShell& shell = fakes->shell;
  platform::Platform& plat = fakes->services;
  std::shared_ptr<SharedState> shared;
  std::shared_ptr<SignalGui> gui_ctx = std::make_shared<SignalGui>();
  std::unique_ptr<App> app;
  // The main window's content area in points.
  ImVec2 size;
  GuiHarness gui;
  GuiHarness::Body body;
  FrameRequests out;

  explicit SettingsFixture(Config config = {}, ImVec2 main_window = {612, 780}) : size(main_window), gui(main_window) {
    auto db = open_db(data.path() / "history.db");
    if (!db) throw std::runtime_error(db.error().full_text());
    shared = std::make_shared<SharedState>(config, std::move(*db));
    shared->visible = true;  // the jobs ask for a repaint when they answer
    window.visible = true;
    auto [tx, rx] = make_channel<UiMessage>();
    app = std::make_unique<App>(plat, shared, gui_ctx, tx, std::move(rx));
    app->saved_config = config;
    app->config = config;
    app->history.settings_open = true;
    body = [this] {
      out = {};
      settings_window_frame(*app, *app, size.x, size.y, out);
    };
    // The program's spacings and radii, so that the layout is the one users see.
    ImGui::SetCurrentContext(gui.context());
    apply_style_settings(ImGui::GetStyle());
    // A window's first frame lays it out before it takes its place.
    frame();
  }

  void frame() { gui.frame(body); }
  const PaintOp* hit(std::string_view salt, int64_t id = 0) { return gui.record().find_hit(salt, id); }
  bool click(std::string_view salt, int64_t id = 0) {
    frame();
    if (!hit(salt, id)) return false;
    gui.click(hit(salt, id)->rect.center(), body);
    return true;
  }
  // Opens a combo box and clicks one of its entries.
  bool choose(std::string_view combo, int64_t id, std::string_view entry) {
    if (!click(combo, id)) return false;
    frame();
    const std::string salt = "combo:" + std::string(entry);
    if (!hit(salt)) return false;
    gui.click(hit(salt)->rect.center(), body);
    return true;
  }
  // Clicks into a field, selects what it holds and types over it.
  bool type_into(std::string_view salt, int64_t id, const std::string& text) {
    if (!click(salt, id)) return false;
    ImGuiIO& io = ImGui::GetIO();
    io.KeyCtrl = true;
    gui.key(ImGuiKey_A, body);
    io.KeyCtrl = false;
    gui.key(ImGuiKey_Delete, body);
    gui.type(text, body);
    gui.key(ImGuiKey_Enter, body);
    return true;
  }
  // Types over a drag field's value (a double-click turns it into a text field).
  bool type_into_drag(std::string_view salt, const std::string& text) {
    frame();
    if (!hit(salt)) return false;
    const ImVec2 at = hit(salt)->rect.center();
    gui.click(at, body);
    gui.click(at, body);
    ImGuiIO& io = ImGui::GetIO();
    io.KeyCtrl = true;
    gui.key(ImGuiKey_A, body);
    io.KeyCtrl = false;
    gui.type(text, body);
    gui.key(ImGuiKey_Enter, body);
    frame();
    return true;
  }
  void page(SettingsSection s) {
    app->settings.section = static_cast<size_t>(s);
    frame();
  }
  // The page host of the settings window in the last frame: the child window of "设置".
  static ImGuiWindow* page_host() {
    for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows)
      if ((w->Flags & ImGuiWindowFlags_ChildWindow) && w->ParentWindow &&
          std::string_view(w->ParentWindow->Name) == "设置" && w->WasActive)
        return w;
    return nullptr;
  }
  // Scrolls the page with the wheel until the control `salt` is wholly in view.
  bool scroll_into_view(std::string_view salt) {
    for (int i = 0; i < 50; ++i) {
      frame();
      ImGuiWindow* host = page_host();
      const PaintOp* h = hit(salt);
      if (!host || !h) return false;
      const ImRect view = host->InnerRect;
      if (h->rect.min.y >= view.Min.y && h->rect.max.y <= view.Max.y) return true;
      gui.set_mouse(view.GetCenter());
      ImGui::GetIO().MouseWheel = h->rect.max.y > view.Max.y ? -1.0f : 1.0f;
    }
    return false;
  }
  bool has_text(std::string_view t) const { return gui.record().has_text(t); }
  std::vector<std::string> texts_with(std::string_view part) const {
    std::vector<std::string> found;
    for (const PaintOp* op : gui.record().texts_containing(part)) found.push_back(op->text);
    return found;
  }
  // Pumps the jobs' answers until `done`, drawing a frame after each.
  bool pump_until(const std::function<bool()>& done, std::chrono::seconds timeout = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      pump_events(*app);
      frame();
      if (done()) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      gui_ctx->wait(std::chrono::milliseconds(200));
    }
  }
};

}  // namespace vorrel::test
