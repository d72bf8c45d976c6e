#pragma once
// A bare HTTP client over a loopback TCP socket, for requests that no browser or
// library would send as they are written here.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/loopback_socket.h"

namespace vorrel::test {

struct RawReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in received order
  std::string body;
  // First header of that name, compared case-insensitively.
  std::optional<std::string> header(std::string_view name) const;
};

// Splits a whole HTTP/1.1 answer (status line, headers, body up to the end).
std::optional<RawReply> parse_reply(std::string_view raw);

class RawConnection {
 public:
  // Connects to `address`:`port`, from the loopback address `from` when given;
  // connected() tells whether that worked.
  explicit RawConnection(uint16_t port, const char* address = "127.0.0.1", const char* from = nullptr)
      : socket_(port, address, from) {}

  bool connected() const { return socket_.ok(); }
  bool send(std::string_view bytes);
  // Everything the server sends until it closes the connection; none when it sends
  // nothing more within `timeout` without closing.
  std::optional<std::string> read_to_end(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // What the server sends until `marker` has come; none when it does not within
  // `timeout` or the server closes first.
  std::optional<std::string> read_until(std::string_view marker,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Ends what this side sends; the server sees the end.
  void end_sending();
  // True when the server has closed its side and sent nothing more (asks once, no
  // waiting).
  bool closed_by_server();

 private:
  LoopbackSocket socket_;
};

// One request on a fresh connection, read to the server's close and parsed.
std::optional<RawReply> exchange(uint16_t port, std::string_view request,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace vorrel::test
