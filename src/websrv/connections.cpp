#include "websrv/connections.h"

#include <algorithm>
#include <map>

#include "platform/net.h"

namespace vorrel {

namespace {

using namespace std::chrono_literals;

constexpr size_t READ_PIECE = 16384;
// New connections taken per turn, before the held ones are read again: a client that
// sends its request right after connecting is read before a crowd behind it arrives.
constexpr size_t ACCEPTS_PER_TURN = 8;
// When the process has no descriptor left, accepting waits this long.
constexpr auto ACCEPT_PAUSE = 100ms;
// A chunk-size line longer than this is broken framing.
constexpr size_t MAX_CHUNK_LINE = 4096;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<size_t> chunked_body_end(std::string_view body, size_t& scan) {
  for (;;) {
    size_t eol = body.find("\r\n", scan);
    if (eol == std::string_view::npos) {
      if (body.size() - scan > MAX_CHUNK_LINE) return body.size();
      return std::nullopt;
    }
    uint64_t size = 0;
    size_t i = scan;
    for (; i < eol && hex_digit(body[i]) >= 0; ++i) {
      if (size >> 56) return body.size();
      size = size * 16 + static_cast<uint64_t>(hex_digit(body[i]));
    }
    if (i == scan) return body.size();
    if (size == 0) {
      // Trailer lines, if any, then an empty line.
      size_t end = body.find("\r\n\r\n", eol);
      if (end == std::string_view::npos) return std::nullopt;
      return end + 4;
    }
    if (size > body.size()) return std::nullopt;
    size_t next = eol + 2 + size + 2;
    if (next > body.size()) return std::nullopt;
    scan = next;
  }
}

ConnectionLoop::ConnectionLoop(std::intptr_t listener, RequestHandler& handler, ConnectionLimits limits)
    : listener_(listener), handler_(handler), limits_(limits), buffer_(READ_PIECE) {}

ConnectionLoop::~ConnectionLoop() {
  for (auto& c : held_) platform::close_connection(c.socket);
}

void ConnectionLoop::run() {
  std::vector<platform::SocketWait> waits;
  for (;;) {
    auto now = MonoClock::now();
    for (auto it = held_.begin(); it != held_.end();) it = it->deadline <= now ? on_deadline(it) : std::next(it);

    bool accepting = now >= accept_paused_until_;
    auto deadline = accepting ? MonoClock::time_point::max() : accept_paused_until_;
    waits.clear();
    waits.push_back({accepting ? listener_ : -1});
    for (const auto& c : held_) {
      waits.push_back({c.socket});
      deadline = std::min(deadline, c.deadline);
    }
    platform::wait_readable(waits, deadline);

    // The held ones first: what they sent is read before newcomers may push them out.
    size_t i = 1;
    for (auto it = held_.begin(); it != held_.end(); ++i) it = waits[i].ready ? on_readable(it) : std::next(it);
    if (waits[0].ready && !accept_waiting(MonoClock::now())) return;
  }
}

bool ConnectionLoop::accept_waiting(MonoClock::time_point now) {
  for (size_t n = 0; n < ACCEPTS_PER_TURN; ++n) {
    auto a = platform::accept_connection(listener_);
    switch (a.status) {
      case platform::AcceptStatus::none_waiting:
        return true;
      case platform::AcceptStatus::out_of_descriptors:
        accept_paused_until_ = now + ACCEPT_PAUSE;
        return true;
      case platform::AcceptStatus::failed:
        return false;
      case platform::AcceptStatus::accepted:
        break;
    }
    make_room(a.peer);
    held_.push_back(Connection{a.socket, std::move(a.peer), now + limits_.read_timeout});
    // A request that came while the connection waited for accept() is read now,
    // before the ones behind it can push it out.
    on_readable(std::prev(held_.end()));
  }
  return true;
}

// Makes room for one more connection from `client` by letting one go: the oldest of
// its own when it holds its share, else the oldest of the client that holds the most.
// A request comes whole within moments of its connection, so the oldest is the
// likeliest to be idle, slow or gone; and a crowd from some addresses can never push
// out another client's fresh connection before its request has been read. One that
// sent part of a request is told why it goes.
void ConnectionLoop::make_room(const std::string& client) {
  std::map<std::string_view, size_t> counts;
  for (const auto& c : held_) ++counts[c.client];
  bool own = counts[client] >= limits_.per_client;
  if (!own && held_.size() < limits_.total) return;
  std::string_view whose = client;
  if (!own) {
    size_t most = 0;
    for (const auto& [who, n] : counts) most = std::max(most, n);
    auto first = std::find_if(held_.begin(), held_.end(), [&](const auto& c) { return counts[c.client] == most; });
    if (first != held_.end()) whose = first->client;
  }
  auto victim = std::find_if(held_.begin(), held_.end(), [&](const auto& c) { return c.client == whose; });
  if (victim == held_.end()) return;
  if (!victim->bytes.empty()) handler_.answer_refusal(victim->socket, Refusal::too_many_connections);
  close(victim);
}

ConnectionLoop::Iter ConnectionLoop::on_readable(Iter it) {
  Connection& c = *it;
  size_t room = MAX_HEAD_BYTES + 1 - c.bytes.size();
  if (c.stage == Stage::body) {
    size_t limit = c.head_size + (c.framing.chunked || !c.framing.length ? MAX_RAW_BODY_BYTES : *c.framing.length);
    room = limit - c.bytes.size();
  }
  auto n = platform::read_arrived(c.socket, buffer_.data(), std::min(room, buffer_.size()));
  if (n == -2) return std::next(it);
  if (n < 0) return close(it);
  if (n == 0) return on_end(it);
  size_t got = static_cast<size_t>(n);
  switch (c.stage) {
    case Stage::head: {
      size_t from = c.bytes.size() > 3 ? c.bytes.size() - 3 : 0;
      c.bytes.append(buffer_.data(), got);
      size_t end = c.bytes.find("\r\n\r\n", from);
      if (end != std::string::npos && end + 4 <= MAX_HEAD_BYTES) {
        c.head_size = end + 4;
        return on_head(it);
      }
      if (c.bytes.size() <= MAX_HEAD_BYTES) return std::next(it);
      handler_.answer_refusal(c.socket, Refusal::head_too_large);
      return close(it);
    }
    case Stage::body:
      c.bytes.append(buffer_.data(), got);
      if (!body_complete(c)) return std::next(it);
      handler_.answer_request(c.socket, c.bytes, c.head_size);
      return close(it);
  }
  return std::next(it);
}

ConnectionLoop::Iter ConnectionLoop::on_head(Iter it) {
  Connection& c = *it;
  auto framing = handler_.answer_head(c.socket, std::string_view(c.bytes).substr(0, c.head_size));
  if (!framing) return close(it);
  c.framing = *framing;
  c.stage = Stage::body;
  if (!body_complete(c)) return std::next(it);
  handler_.answer_request(c.socket, c.bytes, c.head_size);
  return close(it);
}

bool ConnectionLoop::body_complete(Connection& c) {
  std::string_view body = std::string_view(c.bytes).substr(c.head_size);
  if (c.framing.chunked) return body.size() >= MAX_RAW_BODY_BYTES || chunked_body_end(body, c.chunk_scan).has_value();
  if (c.framing.length) return body.size() >= *c.framing.length;
  return true;
}

// The client ended its sending: what came is all there is.
ConnectionLoop::Iter ConnectionLoop::on_end(Iter it) {
  Connection& c = *it;
  if (!c.bytes.empty()) {
    handler_.answer_request(c.socket, c.bytes, c.stage == Stage::body ? c.head_size : c.bytes.size());
  }
  return close(it);
}

ConnectionLoop::Iter ConnectionLoop::on_deadline(Iter it) {
  Connection& c = *it;
  if (c.bytes.empty()) return close(it);
  if (c.stage == Stage::head) {
    handler_.answer_refusal(c.socket, Refusal::timed_out);
  } else {
    handler_.answer_request(c.socket, c.bytes, c.head_size);
  }
  return close(it);
}

ConnectionLoop::Iter ConnectionLoop::close(Iter it) {
  platform::close_connection(it->socket);
  return held_.erase(it);
}

}  // namespace vorrel
