#pragma once
// The platform services the portable code receives. Each backend has one factory that
// builds the whole set with its owner: make_platform() (platform/desktop.h) for the
// program, fake::make_fake_platform() (platform/fake/platform_fake.h) for tests.
#include "platform/clipboard.h"
#include "platform/file_dialog.h"
#include "platform/hotkeys.h"
#include "platform/input.h"
#include "platform/instance.h"
#include "platform/integration.h"
#include "platform/notify.h"
#include "platform/process.h"
#include "platform/secret.h"
#include "platform/shell.h"
#include "platform/tray.h"
#include "platform/window.h"

#include <memory>
#include <vector>

#include "base/thread.h"

namespace vorrel::platform {

struct Platform {
  Clipboard* clipboard = nullptr;
  Input* input = nullptr;
  Notify* notify = nullptr;
  Secret* secret = nullptr;
  Window* window = nullptr;
  Hotkeys* hotkeys = nullptr;
  KeyHook* key_hook = nullptr;
  Tray* tray = nullptr;
  Instance* instance = nullptr;
  Processes* processes = nullptr;
  Integration* integration = nullptr;
  Shell* shell = nullptr;
  FileDialog* file_dialog = nullptr;
};

// Ends every loop the services run (clipboard changes, clicks, hotkeys, the key hook)
// and every later one; any thread. The tray's loop belongs to its thread, child
// processes end with kill().
inline void stop_loops(const Platform& p) {
  if (p.clipboard) p.clipboard->stop();
  if (p.input) p.input->stop();
  if (p.hotkeys) p.hotkeys->stop();
  if (p.key_hook) p.key_hook->stop();
}

// A whole set of services with what owns them. Going away it stops every loop, joins
// the threads it was given (those that run a loop of these services), and only then
// lets the services go. Threads it was not given must have ended before.
struct OwnedPlatform {
  OwnedPlatform() = default;
  OwnedPlatform(const OwnedPlatform&) = delete;
  OwnedPlatform& operator=(const OwnedPlatform&) = delete;
  virtual ~OwnedPlatform() { end_loops(); }
  // Start-up thread only.
  void adopt(Thread t) { loop_threads.push_back(std::move(t)); }
  // Stops every loop and waits for the adopted threads.
  void end_loops() {
    stop_loops(services);
    loop_threads.clear();
  }
  Platform services;
  std::shared_ptr<void> owned;
  std::vector<Thread> loop_threads;
};

}  // namespace vorrel::platform
