#pragma once
// The platform services the portable code receives. The program builds one from the
// desktop backend; tests build one from the fakes. Services that later parts of the
// program need are added here as they are written.
#include "platform/clipboard.h"
#include "platform/input.h"
#include "platform/notify.h"
#include "platform/secret.h"

namespace vorrel::platform {

struct Platform {
  Clipboard* clipboard = nullptr;
  Input* input = nullptr;
  Notify* notify = nullptr;
  Secret* secret = nullptr;
};

}  // namespace vorrel::platform
