/*
 * Judges web requests by their Origin and Host headers, limits how often submissions come in, and
 * builds JSON answers. The header checks and body builders keep no state, while SubmissionTimes
 * remembers when submissions were recorded. Its check and its recording are separate calls:
 * allows() answers for a key such as rate_key() builds, and only record() makes a submission count
 * against later ones.
 */
#include "websrv/checks.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"

namespace vorrel {

namespace {

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// What follows "http://" or "https://" (case-sensitive), none for other schemes.
std::optional<std::string_view> after_web_scheme(std::string_view origin) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (starts_with(origin, scheme)) return origin.substr(scheme.size());
  }
  return std::nullopt;
}

// When `c` is absent, find gives npos and the whole of `s` comes back.
std::string_view cut_at(std::string_view s, char c) { return s.substr(0, s.find(c)); }

}  // namespace

bool origin_allowed(std::optional<std::string_view> origin, std::string_view site_origin) {
  if (!origin) return true;
  if (equals_ignore_ascii_case(*origin, site_origin)) return true;
  auto rest = after_web_scheme(*origin);
  if (!rest) return false;
  auto host = cut_at(cut_at(*rest, '/'), ':');
  return host == "localhost" || host == "127.0.0.1";
}

// Unlike a missing origin, a missing host is refused, and a port, if given, must equal `port`.
bool host_allowed(std::optional<std::string_view> host, uint16_t port) {
  if (!host) return false;
  for (std::string_view name : {"127.0.0.1", "localhost"}) {
    if (*host == name || *host == fmt::format("{}:{}", name, port)) return true;
  }
  return false;
}

std::string_view target_path(std::string_view target) { return target.substr(0, target.find_first_of("?#")); }

std::string rate_key(std::optional<std::string_view> origin) {
  if (!origin) return std::string(LOCAL_RATE_KEY);
  auto sep = origin->find("://");
  if (sep == std::string_view::npos) return to_lower_ascii(*origin);
  auto host = cut_at(cut_at(origin->substr(sep + 3), '/'), ':');
  return to_lower_ascii(origin->substr(0, sep)) + "://" + to_lower_ascii(host);
}

std::string debug_form(std::optional<std::string_view> value) {
  if (!value) return "None";
  std::string out = "Some(";
  json_append_escaped(out, utf8_lossy(*value));
  return out + ")";
}

HttpAnswer json_response(int status, std::string body, const std::optional<std::string>& cors_origin) {
  HttpAnswer a{status, std::move(body), {}};
  a.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
  if (cors_origin) {
    a.headers.emplace_back("Access-Control-Allow-Origin", *cors_origin);
    // Tells caches that the answer depends on the Origin header, so one origin's copy isn't served
    // to another.
    a.headers.emplace_back("Vary", "Origin");
  }
  a.headers.emplace_back("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
  a.headers.emplace_back("Access-Control-Allow-Headers", "content-type, x-vorrel");
  a.headers.emplace_back("Access-Control-Max-Age", "600");
  a.headers.emplace_back("Access-Control-Allow-Private-Network", "true");
  return a;
}

std::string error_body(std::string_view message) {
  std::string flat(message);
  for (char& c : flat) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  std::string out = "{\"error\":";
  json_append_escaped(out, utf8_lossy(flat));
  out += '}';
  return out;
}

// An entry exactly SUBMISSION_INTERVAL old is already dropped. Popping from the front relies on
// record() being called with times that never go back.
void SubmissionTimes::forget_before(MonoClock::time_point now) {
  std::erase_if(last_, [&](const auto& entry) { return now - entry.second >= SUBMISSION_INTERVAL; });
  while (!recent_.empty() && now - recent_.front() >= SUBMISSION_INTERVAL) recent_.pop_front();
}

// After the purge, a key still in last_ was recorded within the interval; recent_ caps all keys
// together.
bool SubmissionTimes::allows(const std::string& key, MonoClock::time_point now) {
  forget_before(now);
  return !last_.contains(key) && recent_.size() < MAX_SUBMISSIONS_PER_INTERVAL;
}

void SubmissionTimes::record(const std::string& key, MonoClock::time_point now) {
  last_[key] = now;
  recent_.push_back(now);
}

bool submission_starts_unlinked(const Config& saved, const TaskSubmission& sub, const MergeChoices& choices) {
  return !sub.origin.empty() && pack_links_send_unasked(saved, sub.pack, choices);
}

}  // namespace vorrel
