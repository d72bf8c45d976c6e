/*
 * Builds the fakes as one heap object and points its service table at its own members. The
 * pointers stay valid when the returned unique_ptr is moved, but not beyond the object's life.
 */
#include "platform/fake/platform_fake.h"

#include "platform/thread_names.h"

namespace vorrel::platform::fake {

std::unique_ptr<FakePlatform> make_fake_platform() {
  install_thread_names();
  auto f = std::make_unique<FakePlatform>();
  Platform& p = f->services;
  p.clipboard = &f->clipboard;
  p.input = &f->input;
  p.notify = &f->notify;
  p.secret = &f->secret;
  p.window = &f->window;
  p.hotkeys = &f->hotkeys;
  p.key_hook = &f->key_hook;
  p.tray = &f->tray;
  p.instance = &f->instance;
  p.processes = &f->processes;
  p.integration = &f->integration;
  p.shell = &f->shell;
  p.file_dialog = &f->file_dialog;
  return f;
}

}  // namespace vorrel::platform::fake
