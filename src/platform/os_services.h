#pragma once
// This system's own services that need no desktop: child processes and key
// protection, for the code and tests that run without a window.
#include <memory>

#include "platform/process.h"
#include "platform/secret.h"

namespace vorrel::platform {

std::unique_ptr<Processes> make_os_processes();
// Key protection for the current user.
std::unique_ptr<Secret> make_os_secret();

}  // namespace vorrel::platform
