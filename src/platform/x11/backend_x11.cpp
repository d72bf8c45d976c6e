// The desktop backend's services, built together.
#include <memory>

#include "platform/desktop.h"
#include "platform/linux/integration_linux.h"
#include "platform/linux/process_linux.h"
#include "platform/linux/secret_linux.h"
#include "platform/paths.h"
#include "platform/thread_names.h"
#include "platform/x11/clipboard_x11.h"
#include "platform/x11/file_dialog_x11.h"
#include "platform/x11/hotkeys_x11.h"
#include "platform/x11/input_x11.h"
#include "platform/x11/instance_x11.h"
#include "platform/x11/keyhook_x11.h"
#include "platform/x11/notify_x11.h"
#include "platform/x11/shell_x11.h"
#include "platform/x11/tray_x11.h"
#include "platform/x11/window_x11.h"

namespace vorrel::platform {

namespace {
// Builds each desktop service once and hands them out as raw pointers in a `Platform`, while one
// shared `Owned` keeps the objects alive. Services are built in dependency order, and the first
// failed `Result` ends the build with its error. Members are destroyed in reverse order of
// declaration, so the file dialog goes before the window it asks for an id, and the window before
// the input object its callback points to. Keep that order when adding a member.
struct Owned {
  std::unique_ptr<x11::X11Clipboard> clipboard;
  std::unique_ptr<x11::X11Input> input;
  std::unique_ptr<x11::X11Hotkeys> hotkeys;
  std::unique_ptr<x11::X11KeyHook> key_hook;
  std::unique_ptr<Tray> tray;
  std::unique_ptr<x11::X11Window> window;
  std::unique_ptr<x11::X11Instance> instance;
  std::unique_ptr<x11::LibnotifyNotify> notify;
  std::unique_ptr<LinuxIntegration> integration;
  std::unique_ptr<LinuxSecret> secret;
  std::unique_ptr<LinuxProcesses> processes;
  std::unique_ptr<x11::LinuxShell> shell;  // after the processes it starts children with
  std::unique_ptr<FileDialog> file_dialog;
};
}  // namespace

Result<std::unique_ptr<OwnedPlatform>> make_platform(std::function<void(const std::string&)> log) {
  install_thread_names();
  auto owned = std::make_shared<Owned>();
  auto clip = x11::make_x11_clipboard();
  // An early return drops the only reference to `owned`, so whatever was built up to then is
  // destroyed with it.
  if (!clip) return fail(clip.error());
  owned->clipboard = std::move(*clip);
  auto input = x11::make_x11_input();
  if (!input) return fail(input.error());
  owned->input = std::move(*input);
  auto hotkeys = x11::make_x11_hotkeys();
  if (!hotkeys) return fail(hotkeys.error());
  owned->hotkeys = std::move(*hotkeys);
  owned->key_hook = std::make_unique<x11::X11KeyHook>();
  owned->tray = x11::make_x11_tray();
  // The callback keeps this raw pointer, so the input object must exist before the window and must
  // not be replaced later.
  x11::X11Input* in = owned->input.get();
  auto window = x11::make_x11_window([in](uint64_t xid) { in->set_main_window(xid); });
  if (!window) return fail(window.error());
  owned->window = std::move(*window);
  owned->instance = std::make_unique<x11::X11Instance>();
  owned->notify = std::make_unique<x11::LibnotifyNotify>("Vorrel", std::move(log));
  // If the executable's path can't be found, the integration gets the bare name "vorrel" instead
  // of failing the start.
  owned->integration = std::make_unique<LinuxIntegration>(executable_path().value_or("vorrel"));
  owned->secret = std::make_unique<LinuxSecret>();
  owned->processes = std::make_unique<LinuxProcesses>();
  owned->shell = std::make_unique<x11::LinuxShell>(*owned->processes);
  x11::X11Window* win = owned->window.get();
  // The id is asked for at each call, not copied now.
  owned->file_dialog = x11::make_x11_file_dialog([win] { return win->native_id(); });

  auto out = std::make_unique<OwnedPlatform>();
  Platform& p = out->services;
  p.clipboard = owned->clipboard.get();
  p.input = owned->input.get();
  p.hotkeys = owned->hotkeys.get();
  p.key_hook = owned->key_hook.get();
  p.tray = owned->tray.get();
  p.window = owned->window.get();
  p.instance = owned->instance.get();
  p.notify = owned->notify.get();
  p.integration = owned->integration.get();
  p.secret = owned->secret.get();
  p.processes = owned->processes.get();
  p.shell = owned->shell.get();
  p.file_dialog = owned->file_dialog.get();
  // This reference outlives the local one; without it the services would be destroyed on return
  // and the pointers above would dangle.
  out->owned = owned;
  return out;
}

}  // namespace vorrel::platform
