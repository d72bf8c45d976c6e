#pragma once
// The fakes' whole set of services, built the way the program builds the desktop's.
#include <memory>

#include "platform/fake/clipboard_fake.h"
#include "platform/fake/desktop_fake.h"
#include "platform/fake/input_fake.h"
#include "platform/fake/notify_fake.h"
#include "platform/fake/process_fake.h"
#include "platform/fake/secret_fake.h"
#include "platform/platform.h"

namespace vorrel::platform::fake {

// Every fake, reachable by its own type for scripting, and `services` over them.
struct FakePlatform : OwnedPlatform {
  // The loops end while the fakes still live (the base's own stop comes after them).
  ~FakePlatform() override {
    end_loops();
    services = {};
  }
  FakeClipboard clipboard;
  FakeInput input;
  FakeNotify notify;
  FakeSecret secret;
  FakeWindow window;
  FakeHotkeys hotkeys;
  FakeKeyHook key_hook;
  FakeTray tray;
  FakeInstance instance;
  FakeProcesses processes;
  FakeIntegration integration;
  FakeShell shell;
  FakeFileDialog file_dialog;
};

std::unique_ptr<FakePlatform> make_fake_platform();

}  // namespace vorrel::platform::fake
