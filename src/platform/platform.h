#pragma once
// The platform services the portable code receives. The program builds one from the
// desktop backend; tests build one from the fakes. Services that later parts of the
// program need are added here as they are written.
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

}  // namespace vorrel::platform
