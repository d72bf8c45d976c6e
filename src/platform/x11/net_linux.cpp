/*
 * Bounds socket reads and writes by an absolute deadline: both wait in poll until the socket is
 * ready, then make one recv or send, and go back to waiting on EINTR or EAGAIN. Because the
 * deadline is a point in time, retries do not extend it.
 */
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/net.h"

namespace vorrel::platform {

bool set_exclusive_listen_options(std::intptr_t socket) {
  int yes = 1;
  // Linux never lets two listeners share a port through SO_REUSEADDR alone; only
  // SO_REUSEPORT (left off here) would.
  return setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes)) == 0;
}

bool wait_socket(std::intptr_t socket, bool for_write, SocketDeadline deadline) {
  for (;;) {
    // Rounded up: with 0.3 ms left, truncation would give 0 and count as expired, while this still
    // polls for 1 ms.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{static_cast<int>(socket), static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

// Gives what one recv returned: possibly fewer than `n` bytes, or 0 once the peer has ended its
// stream. -1 means an error or a passed deadline.
std::ptrdiff_t read_socket(std::intptr_t socket, char* buf, size_t n, SocketDeadline deadline) {
  for (;;) {
    if (!wait_socket(socket, false, deadline)) return -1;
    auto r = ::recv(static_cast<int>(socket), buf, n, 0);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return r;
  }
}

std::ptrdiff_t write_socket(std::intptr_t socket, const char* buf, size_t n, SocketDeadline deadline) {
  size_t done = 0;
  while (done < n) {
    if (!wait_socket(socket, true, deadline)) return -1;
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE.
    auto r = ::send(static_cast<int>(socket), buf + done, n - done, MSG_NOSIGNAL);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (r <= 0) return -1;
    done += static_cast<size_t>(r);
  }
  return static_cast<std::ptrdiff_t>(done);
}

void close_connection(std::intptr_t socket) {
  ::shutdown(static_cast<int>(socket), SHUT_RDWR);
  ::close(static_cast<int>(socket));
}

}  // namespace vorrel::platform
