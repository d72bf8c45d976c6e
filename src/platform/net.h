#pragma once
// Blocking socket calls with a deadline, for servers that must not wait on a client
// longer than they choose.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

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

// A bound listening socket made ready for accept_connection: it never blocks, and up
// to `backlog` connections wait in the system. False when the system refused.
bool prepare_listener(std::intptr_t socket, int backlog);
// From any thread: accepting fails from now on, and a wait_readable on the listener
// returns at once.
void stop_listener(std::intptr_t socket);

enum class AcceptStatus { accepted, none_waiting, out_of_descriptors, failed };
struct AcceptedConnection {
  AcceptStatus status = AcceptStatus::failed;
  // Never blocks; writes never raise SIGPIPE.
  std::intptr_t socket = -1;
  // The peer's address without its port.
  std::string peer;
};
// The next waiting connection, without waiting for one.
AcceptedConnection accept_connection(std::intptr_t listener);

struct SocketWait {
  std::intptr_t socket = -1;
  // Out: data or the peer's end has arrived, or the socket failed.
  bool ready = false;
};
// Waits until at least one of `sockets` is ready or the deadline passes
// (SocketDeadline::max(): no deadline). False when none is ready.
bool wait_readable(std::span<SocketWait> sockets, SocketDeadline deadline);
// What has arrived, up to `n` bytes, without waiting: the count, 0 at the peer's end,
// -1 on failure, -2 when nothing is there yet.
std::ptrdiff_t read_arrived(std::intptr_t socket, char* buf, size_t n);

}  // namespace vorrel::platform
