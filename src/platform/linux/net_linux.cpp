/*
 * Socket calls that keep to deadlines, for single connections and for a listener. read_socket and
 * write_socket wait in poll for the time left, and go back to waiting when the call itself finds
 * nothing to do. prepare_listener has to run before accept_connection: it makes the listener
 * non-blocking, so accepting can be repeated until none is waiting instead of hanging.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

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
    // Rounded up: 0.3 ms left gives a timeout of 1 ms, where rounding down to 0 would end the wait
    // early.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{static_cast<int>(socket), static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    // Errors and hang-ups also count as ready; the read or write that follows reports them.
    return r > 0;
  }
}

std::ptrdiff_t read_socket(std::intptr_t socket, char* buf, size_t n, SocketDeadline deadline) {
  for (;;) {
    if (!wait_socket(socket, false, deadline)) return -1;
    auto r = ::recv(static_cast<int>(socket), buf, n, 0);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // 0 means the peer closed its side; -1 stands for an error as well as for the deadline.
    return r;
  }
}

std::ptrdiff_t write_socket(std::intptr_t socket, const char* buf, size_t n, SocketDeadline deadline) {
  size_t done = 0;
  while (done < n) {
    if (!wait_socket(socket, true, deadline)) return -1;
    // MSG_NOSIGNAL turns a broken connection into EPIPE instead of a SIGPIPE, and MSG_DONTWAIT
    // keeps a blocking socket from holding the call past the deadline. When -1 is returned, part
    // of the data may already have been sent.
    auto r = ::send(static_cast<int>(socket), buf + done, n - done, MSG_NOSIGNAL | MSG_DONTWAIT);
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

bool prepare_listener(std::intptr_t socket, int backlog) {
  int fd = static_cast<int>(socket);
  int flags = ::fcntl(fd, F_GETFL);
  // listen() again on a listening socket only changes its backlog.
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0 && ::listen(fd, backlog) == 0;
}

// Wakes a thread that waits on the listener; the descriptor itself stays open for its owner to
// close.
void stop_listener(std::intptr_t socket) { ::shutdown(static_cast<int>(socket), SHUT_RDWR); }

AcceptedConnection accept_connection(std::intptr_t listener) {
  for (;;) {
    sockaddr_storage addr{};
    socklen_t len = sizeof(addr);
    int fd =
        ::accept4(static_cast<int>(listener), reinterpret_cast<sockaddr*>(&addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      switch (errno) {
        case EINTR:
        // A connection that ended while it waited: take the next one.
        case ECONNABORTED:
        case EPROTO:
          continue;
        case EAGAIN:
          return {AcceptStatus::none_waiting};
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
          return {AcceptStatus::out_of_descriptors};
        default:
          return {AcceptStatus::failed};
      }
    }
    // The address text stays empty for families other than IPv4 and IPv6.
    char text[INET6_ADDRSTRLEN] = "";
    if (addr.ss_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&addr)->sin_addr, text, sizeof(text));
    } else if (addr.ss_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&addr)->sin6_addr, text, sizeof(text));
    }
    return {AcceptStatus::accepted, fd, text};
  }
}

bool wait_readable(std::span<SocketWait> sockets, SocketDeadline deadline) {
  std::vector<pollfd> polls(sockets.size());
  for (size_t i = 0; i < sockets.size(); ++i) polls[i] = {static_cast<int>(sockets[i].socket), POLLIN, 0};
  for (;;) {
    int timeout = -1;
    if (deadline != SocketDeadline::max()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // A deadline already past gives 0, so poll still looks once. The cap of 1 << 30 ms, about 12
      // days, keeps the value inside an int.
      timeout = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 1 << 30));
    }
    int r = ::poll(polls.data(), polls.size(), timeout);
    if (r < 0 && errno == EINTR) continue;
    for (size_t i = 0; i < sockets.size(); ++i) sockets[i].ready = r > 0 && polls[i].revents != 0;
    return r > 0;
  }
}

// Returns without waiting: 0 when the peer has closed, -2 when nothing has arrived yet, -1 on an
// error.
std::ptrdiff_t read_arrived(std::intptr_t socket, char* buf, size_t n) {
  for (;;) {
    auto r = ::recv(static_cast<int>(socket), buf, n, MSG_DONTWAIT);
    if (r >= 0) return r;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? -2 : -1;
  }
}

}  // namespace vorrel::platform
