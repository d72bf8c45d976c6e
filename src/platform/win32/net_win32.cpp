// Socket calls with deadlines on Winsock.
#include <winsock2.h>
// winsock2.h first: ws2tcpip.h builds on it.
#include <ws2tcpip.h>

#include <algorithm>
#include <map>
#include <mutex>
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

// A listening socket's wake: a datagram socket bound to the loopback address that
// stop_listener sends one datagram to itself on. Closing a socket does not wake a
// WSAPoll that waits on it (under Wine it often does not), so every wait on a listener
// also waits on its wake, and a stop is seen by the wait that is running and by every
// later one (the datagram is never read). The listener's own socket stays open until its
// owner closes it with close_connection, which also closes its wake.
struct ListenerWake {
  SOCKET wake = INVALID_SOCKET;
  bool stopped = false;
};

std::mutex listeners_mu;
std::map<SOCKET, ListenerWake>& listeners() {
  static std::map<SOCKET, ListenerWake> table;
  return table;
}

SOCKET make_wake() {
  SOCKET w = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (w == INVALID_SOCKET) return w;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  u_long on = 1;
  if (bind(w, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ioctlsocket(w, FIONBIO, &on) != 0) {
    closesocket(w);
    return INVALID_SOCKET;
  }
  SetHandleInformation(reinterpret_cast<HANDLE>(w), HANDLE_FLAG_INHERIT, 0);
  return w;
}

// Sends the wake its datagram; false when it could not be sent.
bool ring(SOCKET w) {
  sockaddr_storage addr{};
  int len = sizeof addr;
  if (getsockname(w, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return false;
  const char byte = 1;
  return sendto(w, &byte, 1, 0, reinterpret_cast<const sockaddr*>(&addr), len) == 1;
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
  SOCKET wake = INVALID_SOCKET;
  {
    // Forgotten before the handle is closed: the system may give its value to a new socket.
    std::lock_guard lk(listeners_mu);
    if (auto it = listeners().find(sock(socket)); it != listeners().end()) {
      wake = it->second.wake;
      listeners().erase(it);
    }
  }
  if (wake != INVALID_SOCKET) closesocket(wake);
  shutdown(sock(socket), SD_BOTH);
  closesocket(sock(socket));
}

bool prepare_listener(std::intptr_t socket, int backlog) {
  u_long on = 1;
  if (ioctlsocket(sock(socket), FIONBIO, &on) != 0 || listen(sock(socket), backlog) != 0) return false;
  SOCKET wake = make_wake();
  if (wake == INVALID_SOCKET) return false;
  std::lock_guard lk(listeners_mu);
  auto [it, added] = listeners().try_emplace(sock(socket), ListenerWake{wake});
  if (!added) closesocket(wake);  // prepared before: its wake stays
  return true;
}

void stop_listener(std::intptr_t socket) {
  // A listening socket cannot be shut down on Windows, and closing it under a wait
  // neither reliably wakes the wait nor is safe while another thread uses the handle:
  // the stop is marked and the listener's wake rung.
  std::lock_guard lk(listeners_mu);
  auto it = listeners().find(sock(socket));
  if (it == listeners().end()) return;
  it->second.stopped = true;
  ring(it->second.wake);
}

AcceptedConnection accept_connection(std::intptr_t listener) {
  {
    std::lock_guard lk(listeners_mu);
    if (auto it = listeners().find(sock(listener)); it != listeners().end() && it->second.stopped) {
      return {AcceptStatus::failed};
    }
  }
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
  // Each socket's entry, then the wakes of the listeners among them, each with the
  // index of its listener. A socket of -1 is left out (WSAPoll refuses a set without
  // a valid socket).
  std::vector<WSAPOLLFD> polls;
  std::vector<size_t> owner;
  {
    std::lock_guard lk(listeners_mu);
    for (size_t i = 0; i < sockets.size(); ++i) {
      sockets[i].ready = false;
      if (sockets[i].socket == -1) continue;
      polls.push_back({sock(sockets[i].socket), POLLRDNORM, 0});
      owner.push_back(i);
      if (auto it = listeners().find(sock(sockets[i].socket)); it != listeners().end()) {
        polls.push_back({it->second.wake, POLLRDNORM, 0});
        owner.push_back(i);
      }
    }
  }
  if (polls.empty()) {
    if (int left = millis_left(deadline); left != 0) Sleep(left < 0 ? INFINITE : static_cast<DWORD>(left));
    return false;
  }
  int r = WSAPoll(polls.data(), static_cast<ULONG>(polls.size()), millis_left(deadline));
  bool any = false;
  for (size_t k = 0; k < polls.size() && r > 0; ++k) {
    if (polls[k].revents == 0) continue;
    sockets[owner[k]].ready = true;
    any = true;
  }
  return any;
}

std::ptrdiff_t read_arrived(std::intptr_t socket, char* buf, size_t n) {
  int r = recv(sock(socket), buf, static_cast<int>(std::min<size_t>(n, 1 << 30)), 0);
  if (r >= 0) return r;
  return WSAGetLastError() == WSAEWOULDBLOCK ? -2 : -1;
}

}  // namespace vorrel::platform
