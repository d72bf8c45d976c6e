#pragma once
// An App over the history fixture's store and fakes, with a fake window (shown) and
// key hook; its whole frame (App::update) is drawn by the headless GUI harness.
#include <memory>

#include "app/shell/app.h"
// The views and runs the tests drive.
#include "app/dialogs/install.h"
#include "app/dialogs/task_import.h"
#include "app/runs/balance.h"
#include "app/views/history/bottom_bar.h"
#include "app/views/history/history.h"
#include "app/views/rules/rules_win.h"
#include "app/views/tasks/new_task.h"
#include "app/views/tasks/tasks_win.h"
#include "gui_history_fixture.h"
#include "platform/fake/platform_fake.h"

namespace vorrel::test {

struct AppViewFixture : HistoryFixture {
  // The history fixture's fakes, as the program's whole set.
  platform::fake::FakeWindow& window = fakes->window;
  platform::fake::FakeKeyHook& hook = fakes->key_hook;
  platform::Platform& platform = fakes->services;
  std::unique_ptr<App> app;
  std::shared_ptr<SharedState> shared_ref;

  explicit AppViewFixture(std::shared_ptr<GuiContext> ctx) {
    // The App shares the fixture's state without owning it.
    shared_ref = std::shared_ptr<SharedState>(shared.get(), [](SharedState*) {});
    auto [tx, rx] = make_channel<UiMessage>();
    app = std::make_unique<App>(platform, shared_ref, std::move(ctx), tx, std::move(rx));
    app->saved_config = saved;
    app->config = config;
    app->thumbs = std::make_unique<TextureCache>(gpu);
    bind_history_services(*app);
    window.visible = true;
  }
  // The App (and its search thread) goes before the store it reads.
  ~AppViewFixture() { app.reset(); }

  FrameRequests frame(bool close = false) {
    FrameRequests out;
    gui.frame([&] { app->update(FrameInput{close, 612, 780, 1}, out); });
    return out;
  }
};

}  // namespace vorrel::test
