/*
 * Sends bytes over a socket exactly as given and takes the answer apart. The usual path is
 * exchange: connect, send, read until the server closes, then hand the whole text to parse_reply.
 * Each read has one deadline for all its waits, so a slow trickle of bytes cannot stretch it.
 */
#include "websrv/raw_http.h"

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
  // The prefix and the blank line found above guarantee at least 13 bytes, so these three exist.
  // Without digits there the status stays 0.
  std::from_chars(raw.data() + 9, raw.data() + 12, r.status);
  size_t pos = raw.find("\r\n") + 2;
  // The last header ends at head_end itself, which puts pos past it and stops the loop; with no
  // headers the loop never starts.
  while (pos < head_end) {
    auto eol = raw.find("\r\n", pos);
    auto line = raw.substr(pos, eol - pos);
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim_ascii(line.substr(colon + 1))));
    }
    pos = eol + 2;
  }
  // The body is kept as received; chunk framing is not decoded.
  r.body = std::string(raw.substr(head_end + 4));
  return r;
}

bool RawConnection::send(std::string_view bytes) { return socket_.send_all(bytes); }

namespace {

std::chrono::milliseconds left_until(std::chrono::steady_clock::time_point end) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
}

}  // namespace

std::optional<std::string> RawConnection::read_to_end(std::chrono::milliseconds timeout) {
  std::string out;
  auto end = std::chrono::steady_clock::now() + timeout;
  char buf[16384];
  while (socket_.wait_readable(left_until(end))) {
    auto n = socket_.receive(buf, sizeof(buf));
    // A reset after the answer still ends the answer.
    if (n < 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
  // Time ran out before the connection ended, so the partial answer is dropped.
  return std::nullopt;
}

std::optional<std::string> RawConnection::read_until(std::string_view marker, std::chrono::milliseconds timeout) {
  std::string out;
  auto end = std::chrono::steady_clock::now() + timeout;
  char c;
  while (out.find(marker) == std::string::npos) {
    // A byte at a time: nothing after the marker is taken from the socket.
    if (!socket_.wait_readable(left_until(end)) || socket_.receive(&c, 1) < 0) return std::nullopt;
    out += c;
  }
  return out;
}

void RawConnection::end_sending() { socket_.shutdown_send(); }

bool RawConnection::closed_by_server() { return socket_.closed_by_peer(); }

std::optional<RawReply> exchange(uint16_t port, std::string_view request, std::chrono::milliseconds timeout) {
  RawConnection c(port);
  if (!c.connected() || !c.send(request)) return std::nullopt;
  // A server that keeps the connection open makes this wait out the timeout and return none.
  auto raw = c.read_to_end(timeout);
  if (!raw) return std::nullopt;
  return parse_reply(*raw);
}

}  // namespace vorrel::test
