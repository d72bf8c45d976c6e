// Socket calls with deadlines on Winsock.
#include <winsock2.h>
// winsock2.h first: ws2tcpip.h builds on it.
#include <ws2tcpip.h>

#include <algorithm>
#include <vector>

#include "platform/net.h"

namespace vorrel::platform {

namespace {

SOCKET sock(std::intptr_t s) { return static_cast<SOCKET>(s); }

// Winsock is started once for the process, before the first call here needs it
// (the HTTP server library starts it too; the count makes both safe).
struct WinsockStart {
  WinsockStart() {
    WSADATA data{};
    WSAStartup(MAKEWORD(2, 2), &data);
  }
};
const WinsockStart winsock_start;

int millis_left(SocketDeadline deadline) {
  if (deadline == SocketDeadline::max()) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, 1 << 30));
}

}  // namespace

bool set_exclusive_listen_options(std::intptr_t socket) {
  // SO_REUSEADDR would let a second listener take the port on Windows; the exclusive
  // option refuses any other socket on it while still allowing a quick restart.
  BOOL yes = TRUE;
  return setsockopt(sock(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes) ==
         0;
}

bool wait_socket(std::intptr_t socket, bool for_write, SocketDeadline deadline) {
  int left = millis_left(deadline);
  if (left == 0) return false;
  WSAPOLLFD p{sock(socket), static_cast<SHORT>(for_write ? POLLWRNORM : POLLRDNORM), 0};
  return WSAPoll(&p, 1, left) > 0;
}

std::ptrdiff_t read_socket(std::intptr_t socket, char* buf, size_t n, SocketDeadline deadline) {
  for (;;) {
    if (!wait_socket(socket, false, deadline)) return -1;
    int r = recv(sock(socket), buf, static_cast<int>(std::min<size_t>(n, 1 << 30)), 0);
    if (r == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK) continue;
    return r;
  }
}

std::ptrdiff_t write_socket(std::intptr_t socket, const char* buf, size_t n, SocketDeadline deadline) {
  size_t done = 0;
  while (done < n) {
    if (!wait_socket(socket, true, deadline)) return -1;
    int r = send(sock(socket), buf + done, static_cast<int>(std::min<size_t>(n - done, 1 << 30)), 0);
    if (r == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK) continue;
    if (r <= 0) return -1;
    done += static_cast<size_t>(r);
  }
  return static_cast<std::ptrdiff_t>(done);
}

void close_connection(std::intptr_t socket) {
  shutdown(sock(socket), SD_BOTH);
  closesocket(sock(socket));
}

bool prepare_listener(std::intptr_t socket, int backlog) {
  u_long on = 1;
  return ioctlsocket(sock(socket), FIONBIO, &on) == 0 && listen(sock(socket), backlog) == 0;
}

void stop_listener(std::intptr_t socket) {
  // A listening socket cannot be shut down on Windows; closing it wakes the waits
  // and fails later accepts, which is what a stop asks for.
  closesocket(sock(socket));
}

AcceptedConnection accept_connection(std::intptr_t listener) {
  for (;;) {
    sockaddr_storage addr{};
    int len = sizeof(addr);
    SOCKET s = accept(sock(listener), reinterpret_cast<sockaddr*>(&addr), &len);
    if (s == INVALID_SOCKET) {
      switch (WSAGetLastError()) {
        case WSAEINTR:
        case WSAECONNRESET:
          continue;
        case WSAEWOULDBLOCK:
          return {AcceptStatus::none_waiting};
        case WSAEMFILE:
        case WSAENOBUFS:
          return {AcceptStatus::out_of_descriptors};
        default:
          return {AcceptStatus::failed};
      }
    }
    u_long on = 1;
    ioctlsocket(s, FIONBIO, &on);
    // Not inherited by child processes.
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    char text[INET6_ADDRSTRLEN] = "";
    if (addr.ss_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&addr)->sin_addr, text, sizeof(text));
    } else if (addr.ss_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&addr)->sin6_addr, text, sizeof(text));
    }
    return {AcceptStatus::accepted, static_cast<std::intptr_t>(s), text};
  }
}

bool wait_readable(std::span<SocketWait> sockets, SocketDeadline deadline) {
  std::vector<WSAPOLLFD> polls(sockets.size());
  for (size_t i = 0; i < sockets.size(); ++i) polls[i] = {sock(sockets[i].socket), POLLRDNORM, 0};
  int r = WSAPoll(polls.data(), static_cast<ULONG>(polls.size()), millis_left(deadline));
  for (size_t i = 0; i < sockets.size(); ++i) sockets[i].ready = r > 0 && polls[i].revents != 0;
  return r > 0;
}

std::ptrdiff_t read_arrived(std::intptr_t socket, char* buf, size_t n) {
  int r = recv(sock(socket), buf, static_cast<int>(std::min<size_t>(n, 1 << 30)), 0);
  if (r >= 0) return r;
  return WSAGetLastError() == WSAEWOULDBLOCK ? -2 : -1;
}

}  // namespace vorrel::platform
