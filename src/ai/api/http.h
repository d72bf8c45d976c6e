#pragma once
// A small blocking HTTP client on libcurl for the model APIs: one easy handle per
// client, a time-out per request, bodies capped while they arrive. Only http and
// https URLs are accepted, redirects are not followed.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vorrel {

// Most bytes of a response body that are kept; a longer body fails the request.
inline constexpr size_t HTTP_MAX_BODY_BYTES = size_t{32} << 20;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds timeout{30000};
  size_t max_body_bytes = HTTP_MAX_BODY_BYTES;
  // A 2xx reply whose body breaks off (or times out) after the headers gives the
  // status with an empty body instead of an error.
  bool tolerate_broken_body = false;
  // A stop requested on it (or on the sending thread's this_thread_stop_token) ends
  // the request at once, also in the middle of a reply; it fails with HTTP_STOPPED.
  std::stop_token stop;
};

// The message of a request ended by its stop.
inline constexpr std::string_view HTTP_STOPPED = "请求已停止";

struct HttpResponse {
  long status = 0;
  std::string body;
};

// Checks a request before anything is sent: the URL parses as http(s) with a host
// and holds no white space or control character, and no header name or value holds
// a control character (a CR or LF would split the header). The error says what is
// wrong without quoting the value.
Result<void> validate_request(const HttpRequest& req);

// Whether a connection stays open after a reply for the next request to the same host.
enum class IdleConnections { Keep, Close };

// Blocking; may be called from any thread, one request at a time per client. A stop
// may come from any thread while it waits.
class HttpClient {
 public:
  explicit HttpClient(IdleConnections idle = IdleConnections::Keep);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // A transport failure (connection, TLS, time-out, body over the cap, a request
  // that does not validate) is an error: its message is the client's description,
  // its causes the details.
  Result<HttpResponse> send(const HttpRequest& req);

 private:
  void* handle_ = nullptr;
  // Drives the easy handle, so that a wait for the network can be woken by a stop;
  // it also holds the connections kept for the next request.
  void* multi_ = nullptr;
  IdleConnections idle_;
};

// "429 Too Many Requests"; the number alone for a status without a standard phrase.
std::string status_text(long status);

}  // namespace vorrel
