// The Windows backend's set of services: the operating-system services and the
// desktop ones (clipboard, input, hotkeys, key hook, window, tray, notifications,
// shell, file dialogs).
#include <memory>

#include "platform/desktop.h"
#include "platform/thread_names.h"
#include "platform/win32/clipboard_win32.h"
#include "platform/win32/file_dialog_win32.h"
#include "platform/win32/hotkeys_win32.h"
#include "platform/win32/input_win32.h"
#include "platform/win32/instance_win32.h"
#include "platform/win32/integration_win32.h"
#include "platform/win32/keyhook_win32.h"
#include "platform/win32/notify_win32.h"
#include "platform/win32/process_win32.h"
#include "platform/win32/secret_win32.h"
#include "platform/win32/shell_win32.h"
#include "platform/win32/tray_win32.h"
#include "platform/win32/window_win32.h"

namespace vorrel::platform {

namespace {
struct Owned {
  win32::Win32Clipboard clipboard;
  win32::Win32Input input;
  std::unique_ptr<win32::Win32Hotkeys> hotkeys;
  win32::Win32KeyHook key_hook;
  win32::Win32Instance instance;
  win32::Win32Integration integration;
  win32::Win32Secret secret;
  win32::Win32Processes processes;
  std::shared_ptr<win32::BalloonTarget> balloon = std::make_shared<win32::BalloonTarget>();
  std::unique_ptr<win32::Win32Notify> notify;
  std::unique_ptr<win32::Win32Tray> tray;
  win32::Win32Shell shell;
  std::unique_ptr<win32::Win32FileDialog> file_dialog;
  std::unique_ptr<win32::Win32Window> window;
};
}  // namespace

Result<std::unique_ptr<OwnedPlatform>> make_platform(std::function<void(const std::string&)> log) {
  install_thread_names();
  // Before any window: the window's size and the fonts follow each monitor's DPI.
  win32::declare_dpi_awareness();
  auto owned = std::make_shared<Owned>();
  auto hotkeys = win32::make_win32_hotkeys();
  if (!hotkeys) return fail(hotkeys.error());
  owned->hotkeys = std::move(*hotkeys);
  auto out = std::make_unique<OwnedPlatform>();
  Platform& p = out->services;
  p.clipboard = &owned->clipboard;
  p.input = &owned->input;
  p.hotkeys = owned->hotkeys.get();
  p.key_hook = &owned->key_hook;
  p.instance = &owned->instance;
  p.integration = &owned->integration;
  p.secret = &owned->secret;
  p.processes = &owned->processes;
  // Toasts where the system has them, else balloons on the tray icon.
  owned->notify = std::make_unique<win32::Win32Notify>(owned->balloon, log);
  owned->tray = std::make_unique<win32::Win32Tray>(owned->balloon);
  p.notify = owned->notify.get();
  p.tray = owned->tray.get();
  p.shell = &owned->shell;
  owned->window = std::make_unique<win32::Win32Window>(log);
  p.window = owned->window.get();
  // The click-outside check and the placement read the program's window once attached.
  owned->input.set_main_window_source([w = owned->window.get()] { return w->native_id(); });
  owned->file_dialog = std::make_unique<win32::Win32FileDialog>([&p] { return p.window ? p.window->native_id() : 0; });
  p.file_dialog = owned->file_dialog.get();
  out->owned = owned;
  return out;
}

}  // namespace vorrel::platform
