#pragma once
// The connections of the task-library server. They are taken from the listening
// socket and read side by side, so a client that sends slowly, or nothing, holds no
// one else up; each request, once it is there, goes to the handler, one at a time,
// on the serving thread. Only a few connections are held at once, so the server never
// takes the descriptors the rest of the program needs.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"

namespace vorrel {

// Connections held at once from one client address, and from all. A browser opens at
// most six to one host.
inline constexpr size_t MAX_CONNECTIONS_PER_CLIENT = 8;
inline constexpr size_t MAX_CONNECTIONS = 32;
// A request head (request line, headers, blank line) longer than this is refused.
inline constexpr size_t MAX_HEAD_BYTES = 65536;
// Bytes of a chunked body read at most: well over a submission's cap in small chunks.
inline constexpr size_t MAX_RAW_BODY_BYTES = 262144;

struct ConnectionLimits {
  // From a connection's acceptance to the last byte of its request.
  std::chrono::milliseconds read_timeout{2000};
  size_t per_client = MAX_CONNECTIONS_PER_CLIENT;
  size_t total = MAX_CONNECTIONS;
};

// How a request's body ends, as its head says.
struct BodyFraming {
  std::optional<uint64_t> length;  // Content-Length
  bool chunked = false;            // chunks end it (before a length)
};

// Why a connection is answered before its request could be read whole.
enum class Refusal { head_too_large, timed_out, too_many_connections };

struct RequestHandler {
  virtual ~RequestHandler() = default;
  // The head has arrived: `head` ends with its blank line. Either answers on `socket`
  // and returns none, or returns how the body it needs ends.
  virtual std::optional<BodyFraming> answer_head(std::intptr_t socket, std::string_view head) = 0;
  // The head and the body, or as much as came before the client ended its sending
  // or its time was up (then `head_size` may cover an unfinished head).
  virtual void answer_request(std::intptr_t socket, std::string_view bytes, size_t head_size) = 0;
  virtual void answer_refusal(std::intptr_t socket, Refusal why) = 0;
};

// Where the chunked body `body` ends (one past its last trailer line), or none while
// more is to come. `scan` is where its next size line begins, kept between calls as
// the body grows. A body whose framing is broken ends where it is, for the HTTP
// parser to refuse.
std::optional<size_t> chunked_body_end(std::string_view body, size_t& scan);

class ConnectionLoop {
 public:
  // `listener`: a socket prepared by platform::prepare_listener, left open here.
  ConnectionLoop(std::intptr_t listener, RequestHandler& handler, ConnectionLimits limits);
  ~ConnectionLoop();
  ConnectionLoop(const ConnectionLoop&) = delete;
  ConnectionLoop& operator=(const ConnectionLoop&) = delete;

  // Serves until accepting fails (platform::stop_listener makes it fail).
  void run();

 private:
  enum class Stage { head, body };
  struct Connection {
    std::intptr_t socket;
    std::string client;
    MonoClock::time_point deadline;
    Stage stage = Stage::head;
    std::string bytes;
    size_t head_size = 0;
    BodyFraming framing;
    size_t chunk_scan = 0;
  };
  using Iter = std::list<Connection>::iterator;

  bool accept_waiting(MonoClock::time_point now);
  void make_room(const std::string& client);
  Iter on_readable(Iter it);
  Iter on_end(Iter it);
  Iter on_deadline(Iter it);
  Iter on_head(Iter it);
  bool body_complete(Connection& c);
  Iter close(Iter it);

  std::intptr_t listener_;
  RequestHandler& handler_;
  ConnectionLimits limits_;
  // In the order they were accepted.
  std::list<Connection> held_;
  MonoClock::time_point accept_paused_until_{};
  std::vector<char> buffer_;
};

}  // namespace vorrel
