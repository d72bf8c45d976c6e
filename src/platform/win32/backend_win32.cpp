// The Windows backend's set of services. The operating-system services are all
// here, and the clipboard, input, hotkeys and key hook; the other desktop services
// (window, tray, notifications, shell, file dialogs) are not built yet and stay null,
// so that nothing pretends to work: the program itself is not built for Windows until
// they are.
#include <memory>

#include "platform/desktop.h"
#include "platform/thread_names.h"
#include "platform/win32/clipboard_win32.h"
#include "platform/win32/hotkeys_win32.h"
#include "platform/win32/instance_win32.h"
#include "platform/win32/input_win32.h"
#include "platform/win32/integration_win32.h"
#include "platform/win32/keyhook_win32.h"
#include "platform/win32/process_win32.h"
#include "platform/win32/secret_win32.h"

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
};
}  // namespace

Result<std::unique_ptr<OwnedPlatform>> make_platform(std::function<void(const std::string&)>) {
  install_thread_names();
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
  out->owned = owned;
  return out;
}

}  // namespace vorrel::platform
