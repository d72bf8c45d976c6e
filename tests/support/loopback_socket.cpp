/*
 * Wraps blocking IPv4 stream sockets, with the differences between Winsock and POSIX kept in the
 * small helpers at the top. The constructors do all the connecting or listening and report failure
 * through ok() or a zero port instead of throwing. Calls cut short by a signal are repeated, so
 * callers see data, an end or a failure.
 */
#include "support/loopback_socket.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <mutex>

namespace vorrel::test {

namespace {

#ifdef _WIN32
using Native = SOCKET;
const Native NONE = INVALID_SOCKET;

// Winsock refuses socket calls before WSAStartup; call_once keeps this to one start even with
// several threads.
void start_sockets() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}
void close_native(Native s) { ::closesocket(s); }
bool interrupted() { return false; }
#else
using Native = int;
const Native NONE = -1;

void start_sockets() {}
void close_native(Native s) { ::close(s); }
// errno is valid just after the failed call, so ask before calling anything else.
bool interrupted() { return errno == EINTR; }
#endif

Native native(std::uintptr_t h) { return static_cast<Native>(h); }
// NONE survives the round trip: -1 becomes the largest uintptr_t and native() turns it back into
// -1.
std::uintptr_t stored(Native s) { return static_cast<std::uintptr_t>(s); }

sockaddr_in ipv4(const char* address, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &a.sin_addr);
  return a;
}

Native open_stream() {
  start_sockets();
#ifdef _WIN32
  return ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
#else
  // SOCK_CLOEXEC keeps child processes from inheriting the socket and holding the connection open.
  return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
#endif
}

// Readable within `ms` (0: asks once).
int poll_readable(Native s, int ms) {
#ifdef _WIN32
  fd_set set;
  FD_ZERO(&set);
  FD_SET(s, &set);
  // 1500 ms becomes 1 s and 500000 µs.
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  return ::select(0, &set, nullptr, nullptr, &tv);
#else
  pollfd p{s, POLLIN, 0};
  // poll also reports a hang-up or an error, so a reset counts as readable.
  return ::poll(&p, 1, ms);
#endif
}

}  // namespace

// handle_ stays NONE until connect succeeds; the failure paths close `s` themselves.
LoopbackSocket::LoopbackSocket(uint16_t port, const char* address, const char* from) : handle_(stored(NONE)) {
  Native s = open_stream();
  if (s == NONE) return;
  if (from) {
    sockaddr_in local = ipv4(from, 0);
    if (::bind(s, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
      close_native(s);
      return;
    }
  }
  sockaddr_in addr = ipv4(address, port);
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close_native(s);
    return;
  }
  handle_ = stored(s);
}

LoopbackSocket::~LoopbackSocket() {
  if (ok()) close_native(native(handle_));
}

bool LoopbackSocket::ok() const { return native(handle_) != NONE; }

bool LoopbackSocket::send_all(std::string_view bytes) {
  while (!bytes.empty()) {
#ifdef _WIN32
    int n = ::send(native(handle_), bytes.data(), static_cast<int>(bytes.size()), 0);
#else
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test process.
    auto n = ::send(native(handle_), bytes.data(), bytes.size(), MSG_NOSIGNAL);
#endif
    if (n < 0 && interrupted()) continue;
    if (n <= 0) return false;
    // send may take just part of the bytes; the loop goes on with the rest.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool LoopbackSocket::wait_readable(std::chrono::milliseconds timeout) {
  // The deadline is fixed once, so interruptions do not lengthen the wait. A zero timeout returns
  // false without polling.
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    int r = poll_readable(native(handle_), static_cast<int>(left.count()));
    if (r < 0 && interrupted()) continue;
    return r > 0;
  }
}

long LoopbackSocket::receive(char* buf, size_t n) {
  for (;;) {
#ifdef _WIN32
    long got = ::recv(native(handle_), buf, static_cast<int>(n), 0);
#else
    long got = ::recv(native(handle_), buf, n, 0);
#endif
    if (got < 0 && interrupted()) continue;
    // An orderly end (0) and an error both become -1.
    return got <= 0 ? -1 : got;
  }
}

void LoopbackSocket::shutdown_send() {
#ifdef _WIN32
  ::shutdown(native(handle_), SD_SEND);
#else
  ::shutdown(native(handle_), SHUT_WR);
#endif
}

bool LoopbackSocket::closed_by_peer() {
  // Without this check the peek below would block on a quiet connection.
  if (poll_readable(native(handle_), 0) <= 0) return false;
  char c;
  // Readable: the peek returns at once.
  return ::recv(native(handle_), &c, 1, MSG_PEEK) == 0;
}

LoopbackListener::LoopbackListener(bool share_port) : handle_(stored(NONE)) {
  Native s = open_stream();
  if (s == NONE) return;
  // Stored before bind, so the destructor closes the socket even if a later step fails and port_
  // stays 0.
  handle_ = stored(s);
  int yes = 1;
#ifdef _WIN32
  if (share_port) ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes), sizeof(yes));
#else
  if (share_port) ::setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof(yes));
#endif
  // Port 0 lets the system choose; getsockname then writes the chosen port back into `addr`.
  sockaddr_in addr = ipv4("127.0.0.1", 0);
  socklen_t len = sizeof(addr);
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(s, 4) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return;
  port_ = ntohs(addr.sin_port);
}

LoopbackListener::~LoopbackListener() {
  if (native(handle_) != NONE) close_native(native(handle_));
}

}  // namespace vorrel::test
