#pragma once
#include <cstdint>

namespace vorrel::platform {

// Options for a listening socket that no other process may share: the address may be
// bound again while old connections linger after a restart, but the port is never
// shared with a second listener (which would get part of the connections).
// `socket` is the native handle. False when the system refused an option.
bool set_exclusive_listen_options(std::intptr_t socket);

}  // namespace vorrel::platform
