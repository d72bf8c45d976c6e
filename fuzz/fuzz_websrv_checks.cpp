// What the task-library server judges of a request before it reads a body: the first
// two bytes are the port it listens on, the rest holds the Host value, the Origin
// value and the request target, one a line; a missing line is a missing header. What
// follows a blank line is a chunked body, read whole and in two parts.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "websrv/checks.h"
#include "websrv/connections.h"

namespace {

[[noreturn]] void fail() { __builtin_trap(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorrel;
  if (size < 2) return 0;
  const auto port = static_cast<uint16_t>(data[0] << 8 | data[1]);
  std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  std::string_view body;
  if (auto blank = rest.find("\n\n"); blank != std::string_view::npos) {
    body = rest.substr(blank + 2);
    rest = rest.substr(0, blank);
  }
  std::vector<std::optional<std::string_view>> fields;
  while (fields.size() < 3) {
    if (rest.empty()) {
      fields.push_back(std::nullopt);
      continue;
    }
    const auto end = rest.find('\n');
    fields.push_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  const auto host = fields[0], origin = fields[1];
  const std::string_view target = fields[2].value_or("/");

  (void)host_allowed(host, port);
  const bool origin_ok = origin_allowed(origin, SITE_ORIGIN);
  if (origin_ok) (void)rate_key(origin);
  const std::string_view path = target_path(target);
  if (path.size() > target.size() || target.substr(0, path.size()) != path) fail();
  std::optional<std::string> cors;
  if (origin && origin_ok) cors = std::string(*origin);
  // Whatever was sent, a log value stays one line and an error body is one JSON object.
  for (const auto& v : {host, origin, std::optional<std::string_view>(target)}) {
    if (debug_form(v).find('\n') != std::string::npos) fail();
  }
  const HttpAnswer answer = json_response(403, error_body(target), cors);
  if (answer.body.empty() || answer.body.front() != '{' || answer.body.back() != '}') fail();
  if (answer.body.find('\n') != std::string::npos) fail();

  // A chunked body read as it grows ends where the whole one does: a scan taken up
  // again on more bytes goes on as one over all of them, and an end found early stays.
  // (A broken framing ends at the bytes present, wherever that is.)
  const std::string_view half = body.substr(0, body.size() / 2);
  size_t scan_whole = 0, scan_parts = 0;
  const auto whole = chunked_body_end(body, scan_whole);
  if (whole && *whole > body.size()) fail();
  if (const auto early = chunked_body_end(half, scan_parts); !early) {
    if (chunked_body_end(body, scan_parts) != whole) fail();
  } else if (*early < half.size() && whole != early) {
    fail();
  }
  return 0;
}
