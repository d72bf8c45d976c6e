#include "websrv/raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "base/text.h"

namespace vorrel::test {

std::optional<std::string> RawReply::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equals_ignore_ascii_case(k, name)) return v;
  }
  return std::nullopt;
}

std::optional<RawReply> parse_reply(std::string_view raw) {
  auto head_end = raw.find("\r\n\r\n");
  if (head_end == std::string_view::npos || raw.substr(0, 9) != "HTTP/1.1 ") return std::nullopt;
  RawReply r;
  std::from_chars(raw.data() + 9, raw.data() + 12, r.status);
  size_t pos = raw.find("\r\n") + 2;
  while (pos < head_end) {
    auto eol = raw.find("\r\n", pos);
    auto line = raw.substr(pos, eol - pos);
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim_ascii(line.substr(colon + 1))));
    }
    pos = eol + 2;
  }
  r.body = std::string(raw.substr(head_end + 4));
  return r;
}

RawConnection::RawConnection(uint16_t port, const char* address, const char* from) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  if (from) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &addr.sin_addr);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

namespace {

// Waits until `fd` can be read or `end` passes.
bool readable_before(int fd, std::chrono::steady_clock::time_point end) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

// Up to `n` bytes, -1 once the server has closed or reset the connection.
ssize_t receive(int fd, char* buf, size_t n) {
  for (;;) {
    auto got = ::recv(fd, buf, n, 0);
    if (got < 0 && errno == EINTR) continue;
    return got <= 0 ? -1 : got;
  }
}

}  // namespace

std::optional<std::string> RawConnection::read_to_end(std::chrono::milliseconds timeout) {
  std::string out;
  auto end = std::chrono::steady_clock::now() + timeout;
  char buf[16384];
  while (readable_before(fd_, end)) {
    auto n = receive(fd_, buf, sizeof(buf));
    // A reset after the answer still ends the answer.
    if (n < 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
  return std::nullopt;
}

std::optional<std::string> RawConnection::read_until(std::string_view marker, std::chrono::milliseconds timeout) {
  std::string out;
  auto end = std::chrono::steady_clock::now() + timeout;
  char c;
  while (out.find(marker) == std::string::npos) {
    // A byte at a time: nothing after the marker is taken from the socket.
    if (!readable_before(fd_, end) || receive(fd_, &c, 1) < 0) return std::nullopt;
    out += c;
  }
  return out;
}

void RawConnection::end_sending() { ::shutdown(fd_, SHUT_WR); }

bool RawConnection::closed_by_server() {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char c;
  return ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

std::optional<RawReply> exchange(uint16_t port, std::string_view request, std::chrono::milliseconds timeout) {
  RawConnection c(port);
  if (!c.connected() || !c.send(request)) return std::nullopt;
  auto raw = c.read_to_end(timeout);
  if (!raw) return std::nullopt;
  return parse_reply(*raw);
}

}  // namespace vorrel::test
