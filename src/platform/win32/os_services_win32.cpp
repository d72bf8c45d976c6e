/*
 * Builds the Windows process and secret services behind their platform-neutral interfaces; each
 * call makes a new object the caller owns.
 */
#include "platform/os_services.h"
#include "platform/win32/process_win32.h"
#include "platform/win32/secret_win32.h"

namespace vorrel::platform {

std::unique_ptr<Processes> make_os_processes() { return std::make_unique<win32::Win32Processes>(); }
std::unique_ptr<Secret> make_os_secret() { return std::make_unique<win32::Win32Secret>(); }

}  // namespace vorrel::platform
