#pragma once
// The decisions of the task-library server that need no connection: which Host and
// Origin values pass, the answer's headers, the error bodies, the debug form of log
// values and the submission rate limit.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/time.h"
#include "websrv/submission.h"

namespace vorrel {

inline constexpr uint16_t TASK_LIBRARY_PORT = 8996;
inline constexpr std::string_view TASK_LIBRARY_ADDRESS = "127.0.0.1";
// The task-library site: the one origin outside the machine that may call the server.
inline constexpr std::string_view SITE_ORIGIN = "https://tasks.vorrel.app";
inline constexpr size_t MAX_SUBMISSION_BYTES = 65536;
inline constexpr size_t MAX_SUBMISSION_ENTRIES = 20;
inline constexpr std::chrono::seconds SUBMISSION_INTERVAL{1};
// Accepted submissions over all sources within one SUBMISSION_INTERVAL. The user
// confirms one pack at a time (a newer one replaces a waiting one), so a few are
// plenty; the limit stops a local program from cycling through Origin values.
inline constexpr size_t MAX_SUBMISSIONS_PER_INTERVAL = 3;
inline constexpr std::string_view LOCAL_RATE_KEY = "本机";

// An answer as the server builds it: status, body and headers in sending order.
struct HttpAnswer {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// No Origin, `site_origin` in any letter case, or http(s) on localhost/127.0.0.1
// with any port.
bool origin_allowed(std::optional<std::string_view> origin, std::string_view site_origin);

// Exactly "127.0.0.1" or "localhost", bare or with ":port".
bool host_allowed(std::optional<std::string_view> host, uint16_t port);

// The request target up to the first "?" or "#".
std::string_view target_path(std::string_view target);

// The rate-limit key of an allowed origin: its scheme and host, lower-cased, without
// port or path; LOCAL_RATE_KEY without an Origin.
std::string rate_key(std::optional<std::string_view> origin);

// `Some("…")` with quotes, backslashes and control characters escaped as in JSON
// (invalid UTF-8 replaced), or `None`: a log line stays one line whatever was sent.
std::string debug_form(std::optional<std::string_view> value);

// The six fixed headers, with "Access-Control-Allow-Origin" and "Vary" after the
// content type when a CORS origin is given.
HttpAnswer json_response(int status, std::string body, const std::optional<std::string>& cors_origin);

// {"error":"…"} written by the JSON writer: line breaks become spaces, everything
// else is escaped, invalid UTF-8 is replaced, so the body always parses.
std::string error_body(std::string_view message);

// Whether the install dialog starts with the pack's rule links off: a pack from a
// web page (one with an Origin) some of whose links would, after the merge the
// choices describe, send copies to a model with nobody asked.
bool submission_starts_unlinked(const Config& saved, const TaskSubmission& sub, const MergeChoices& choices);

// When each source last had a submission accepted, and the recent acceptances over
// all sources. Entries older than SUBMISSION_INTERVAL are dropped on every check,
// so the table holds only the sources of the last interval.
class SubmissionTimes {
 public:
  // True when a submission from `key` may be accepted at `now`.
  bool allows(const std::string& key, MonoClock::time_point now);
  void record(const std::string& key, MonoClock::time_point now);
  size_t size() const { return last_.size(); }

 private:
  void forget_before(MonoClock::time_point now);
  std::map<std::string, MonoClock::time_point> last_;
  std::deque<MonoClock::time_point> recent_;
};

}  // namespace vorrel
