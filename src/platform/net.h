#pragma once
// Blocking socket calls with a deadline, for servers that must not wait on a client
// longer than they choose.
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace vorrel::platform {

using SocketDeadline = std::chrono::steady_clock::time_point;

// Options for a listening socket that no other process may share: the address may be
// bound again while old connections linger after a restart, but the port is never
// shared with a second listener (which would get part of the connections).
// `socket` is the native handle. False when the system refused an option.
bool set_exclusive_listen_options(std::intptr_t socket);

// Waits until the socket can be read (or written) or the deadline passes.
bool wait_socket(std::intptr_t socket, bool for_write, SocketDeadline deadline);
// What arrived, up to `n` bytes, waiting until the deadline: the count, 0 at the
// peer's end, -1 on failure or when the deadline passed.
std::ptrdiff_t read_socket(std::intptr_t socket, char* buf, size_t n, SocketDeadline deadline);
// Writes all `n` bytes unless the deadline passes or the peer is gone: the count, or
// -1. Never raises SIGPIPE.
std::ptrdiff_t write_socket(std::intptr_t socket, const char* buf, size_t n, SocketDeadline deadline);
// Shuts the connection down both ways and closes the handle.
void close_connection(std::intptr_t socket);

}  // namespace vorrel::platform
