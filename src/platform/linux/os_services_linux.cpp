/*
 * Creates the Linux implementations that callers use through the Processes and Secret interfaces.
 */
#include "platform/linux/process_linux.h"
#include "platform/linux/secret_linux.h"
#include "platform/os_services.h"

namespace vorrel::platform {

std::unique_ptr<Processes> make_os_processes() { return std::make_unique<LinuxProcesses>(); }
std::unique_ptr<Secret> make_os_secret() { return std::make_unique<LinuxSecret>(); }

}  // namespace vorrel::platform
