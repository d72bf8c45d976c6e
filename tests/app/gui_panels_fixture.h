/*
 * Builds an App on fake platform services and a temporary database, then lets a test draw one
 * panel at a time and see what that panel asked for. Rows go straight into the database through
 * add() or sql(), and reload() brings them into the app's list. Each frame() draws whatever body
 * holds, the title bar unless a test assigns something else. Clicks are aimed at hit areas
 * recorded while drawing, and their effects show up in the counters and vectors that the hooks
 * fill.
 */
#pragma once
// The application object over a real history.db in a temporary data folder, with
// recording fakes for the desktop and hooks that record what the panels ask of the
// rest of the program; frames are driven by the headless GUI harness.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>

#include "app/shell/app.h"
// The views and runs the tests drive.
#include "app/dialogs/install.h"
#include "app/dialogs/task_import.h"
#include "app/runs/balance.h"
#include "app/views/history/bottom_bar.h"
#include "app/views/history/detail_panel.h"
#include "app/views/history/history.h"
#include "app/views/history/title_bar.h"
#include "app/views/quick/quick_popup.h"
#include "app/views/rules/rules_win.h"
#include "app/views/tasks/new_task.h"
#include "app/views/tasks/tasks_win.h"
#include "base/fs.h"
#include "base/hash.h"
#include "clip/clipboard.h"
#include "clip/image.h"
#include "config/paths.h"
#include "entry_access.h"
#include "gui_history_fixture.h"
#include "platform/fake/clipboard_fake.h"
#include "platform/fake/desktop_fake.h"
#include "platform/fake/input_fake.h"
#include "platform/fake/platform_fake.h"
#include "support/gui_harness.h"
#include "support/temp_dir.h"

namespace vorrel::test {

// Drops repaint requests: frames are drawn only when a test drives the harness.
struct NoGui : GuiContext {
  void request_repaint() override {}
};

// Member order matters. The references bind to parts of fakes, so fakes comes first, and
// destruction in reverse order ends app before the shared state, fakes and data folder it works
// on. The hooks and body capture this, so the fixture must stay at one address.
struct PanelFixture {
  TempDataDir data;
  std::unique_ptr<platform::fake::FakePlatform> fakes = platform::fake::make_fake_platform();
  platform::fake::FakeClipboard& clipboard = fakes->clipboard;
  platform::fake::FakeInput& input = fakes->input;
  platform::fake::FakeShell& shell = fakes->shell;
  platform::fake::FakeWindow& window = fakes->window;
  platform::Platform& plat = fakes->services;
  std::shared_ptr<SharedState> shared;
  // Before the App: its preview cache releases its textures here when it goes.
  CountingTextures gpu;
  std::unique_ptr<App> app;
  std::vector<std::pair<std::string, ClipItem>> runs;
  // Entries the run hook marks as running (the run "started").
  bool runs_start = true;
  int maximize_toggles = 0, resizes = 0, balance_refreshes = 0, new_task_resets = 0;
  std::vector<int64_t> released_sessions;
  GuiHarness gui{{612, 780}};
  GuiHarness::Body body;

  PanelFixture() {
    // A constructor cannot use gtest's ASSERT macros, so a failed open throws with the error text
    // instead.
    auto db = open_db(data.path() / "history.db");
    if (!db) throw std::runtime_error(db.error().full_text());
    Config config;
    config.tasks = {make_task("总结", TaskKind::Text), make_task("识图", TaskKind::Image),
                    make_task("读文件", TaskKind::File)};
    shared = std::make_shared<SharedState>(config, std::move(*db));
    shared->monitoring = true;
    shared->max_items = 500;
    window.visible = true;
    auto [tx, rx] = make_channel<UiMessage>();
    app = std::make_unique<App>(plat, shared, std::make_shared<NoGui>(), tx, std::move(rx));
    app->saved_config = config;
    app->config = config;
    // Puts the preview cache on the counting backend, so that gpu shows its uploads and releases.
    app->panel.preview_textures = std::make_unique<TextureCache>(gpu, PREVIEW_TEXTURE_LIMIT, load_full_image);
    PanelHooks& h = app->panel.hooks;
    // The call is recorded even when runs_start is false; only the running mark is left out.
    // Indexing entries creates the record if the entry has none yet.
    h.run_task = [this](const AiTask& t, const ClipItem& e) {
      runs.emplace_back(t.name, e);
      if (runs_start) app->entries[e.id].running_item = true;
    };
    h.toggle_maximize = [this] { ++maximize_toggles; };
    h.resize_for_detail_panel = [this] { ++resizes; };
    h.refresh_all_balances = [this] { ++balance_refreshes; };
    h.release_session = [this](int64_t id) { released_sessions.push_back(id); };
    h.reset_new_task_dialog = [this] { ++new_task_resets; };
    body = [this] { title_bar_body(); };
  }

  void title_bar_body() {
    ImGui::BeginChild("titlebar", {612, TITLE_BAR_HEIGHT});
    title_bar_actions(*app);
    ImGui::EndChild();
  }
  // Places the panel at the right edge: 152 + 460 = 612, the harness width. Its height is 780 - 44
  // - 50 = 686.
  void detail_body() {
    ImGui::SetCursorScreenPos({152, 44});
    // ImGui reads the padding in BeginChild, so it is popped straight after and doesn't reach
    // windows nested inside. Without the AlwaysUseWindowPadding flag a borderless child would
    // ignore it.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {DETAIL_PANEL_MARGIN_X, DETAIL_PANEL_MARGIN_Y});
    ImGui::BeginChild("detail_panel", {460, 780 - 44 - 50}, false, ImGuiWindowFlags_AlwaysUseWindowPadding);
    ImGui::PopStyleVar();
    bool close = false;
    draw_detail_panel(*app, app->detail, close);
    // Adds one for each frame in which the panel asks to close; the fixture itself doesn't close
    // anything.
    closes += close;
    ImGui::EndChild();
  }
  int closes = 0;

  // The image path comes before the time here, unlike in HistoryFixture::add. Entries added
  // without a time all share the same one, so pass times where order matters.
  int64_t add(ItemKind kind, const std::string& content, std::optional<std::string> image_path = std::nullopt,
              int64_t created_at = 1'700'000'000) {
    return add_entry(*shared, kind, content, created_at, std::move(image_path));
  }
  // A failing statement marks the test as failed but returns only from exec_sql, so the test body
  // carries on.
  void sql(const std::string& s) {
    auto db = shared->db.lock();
    exec_sql(*db, s);
  }
  void pin(int64_t id) { sql("UPDATE items SET pinned = 1 WHERE id = " + std::to_string(id)); }
  // The 500 matches the max_items set in the constructor.
  void reload() { reload_history(app->history, *shared, 500); }
  // Reads the database, not the loaded list, and sorts by id so that comparisons don't depend on
  // list order.
  std::vector<int64_t> stored_ids() {
    std::vector<int64_t> ids;
    auto db = shared->db.lock();
    const std::vector<ClipItem> items = db->list_items("", -1).value();
    for (const ClipItem& it : items) ids.push_back(it.id);
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  std::filesystem::path picture(const std::string& name, uint32_t w, uint32_t h) {
    return write_picture(data.path(), name, w, h);
  }
  void frame() { gui.frame(body); }
  const PaintOp* hit(std::string_view salt, int64_t id = 0) { return gui.record().find_hit(salt, id); }
  // Clicks a hit area of the last frame (after settling the hover on it).
  bool click(std::string_view salt, int64_t id = 0) {
    // Draws first so that the lookup sees the current state, not an older frame.
    frame();
    const PaintOp* h = hit(salt, id);
    if (!h) return false;
    gui.click(h->rect.center(), body);
    return true;
  }
  bool has_text(std::string_view t) const { return gui.record().has_text(t); }
  // "清空" of the whole history, answered yes in its question.
  bool clear_all() { return click("title-clear") && click("清空"); }
};

}  // namespace vorrel::test
