#pragma once
// An App without a window for tests of runs, sessions and the event pump: a real
// history.db in a temporary data directory, fake notifications, secret and
// clipboard, and real child processes.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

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
#include "app/views/tasks/new_task.h"
#include "app/views/tasks/tasks_win.h"
#include "base/hash.h"
#include "entry_access.h"
#include "platform/fake/clipboard_fake.h"
#include "platform/fake/input_fake.h"
#include "platform/fake/notify_fake.h"
#include "platform/fake/platform_fake.h"
#include "platform/fake/secret_fake.h"
#include "platform/linux/process_linux.h"
#include "support/temp_dir.h"

namespace vorrel::test {

// Counts repaint requests and lets a test wait for the next one.
struct SignalGui : GuiContext {
  void request_repaint() override {
    std::lock_guard lk(mu);
    ++count;
    cv.notify_all();
  }
  // True when a request came within `timeout` after the last call.
  bool wait(std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu);
    bool got = cv.wait_for(lk, timeout, [&] { return count != seen; });
    seen = count;
    return got;
  }
  std::mutex mu;
  std::condition_variable cv;
  uint64_t count = 0, seen = 0;
};

inline std::string fake_app_peer(const std::string& name) {
  return std::string(VORREL_APP_FAKE_PEERS_DIR) + "/" + name;
}

struct AppFixture {
  TempDataDir data;
  std::unique_ptr<platform::fake::FakePlatform> fakes = platform::fake::make_fake_platform();
  platform::fake::FakeNotify& notify = fakes->notify;
  platform::fake::FakeSecret& secret = fakes->secret;
  platform::fake::FakeClipboard& clipboard = fakes->clipboard;
  platform::fake::FakeInput& input = fakes->input;
  platform::LinuxProcesses processes;
  platform::Platform& platform = fakes->services;
  std::shared_ptr<SharedState> shared;
  std::shared_ptr<SignalGui> gui = std::make_shared<SignalGui>();
  std::unique_ptr<App> app;

  explicit AppFixture(Config config = {}) {
    auto db = open_db(data.path() / "history.db");
    if (!db) throw std::runtime_error(db.error().full_text());
    config.monitor_enabled = true;
    shared = std::make_shared<SharedState>(config, std::move(*db));
    shared->monitoring = true;
    platform.processes = &processes;
    auto [tx, rx] = make_channel<UiMessage>();
    app = std::make_unique<App>(platform, shared, gui, tx, std::move(rx));
    set_config(std::move(config));
  }
  ~AppFixture() {
    // Sessions end before the data folder goes.
    if (app)
      for (auto& [id, e] : app->entries) e.live_session.reset();
  }

  void set_config(Config config) {
    app->saved_config = config;
    app->config = std::move(config);
  }

  // Stores a text entry the way a capture does and shows the list.
  ClipItem add_text(const std::string& content) {
    ClipItem item;
    item.content = content;
    item.hash = sha256_hex(content);
    int64_t id = 0;
    {
      auto db = shared->db.lock();
      if (auto r = db->insert_item(item); !r) throw std::runtime_error(r.error().full_text());
      id = db->find_id_by_hash(item.hash).value_or(0);
    }
    reload_list(*app);
    return stored(id).value();
  }

  std::optional<ClipItem> stored(int64_t id) {
    auto db = shared->db.lock();
    return db->get_item(id);
  }

  // Pumps on every repaint request until `done` holds; false after `timeout`.
  bool pump_until(const std::function<bool()>& done, std::chrono::seconds timeout = std::chrono::seconds(120)) {
    auto end = std::chrono::steady_clock::now() + timeout;
    pump_events(*app);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      gui->wait(std::chrono::milliseconds(200));
      pump_events(*app);
    }
    return true;
  }
};

}  // namespace vorrel::test
