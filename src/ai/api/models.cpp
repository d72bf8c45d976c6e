/*
 * Asks a provider which models it offers, and times a minimal chat request as a connection test. A
 * listing derives an ordered row of candidate URLs from the configured base address, tries them
 * one after another with the same headers and timeout, and returns at the first reply that holds a
 * model list. Every candidate that fails leaves a message; when none succeeds, one of these
 * becomes the error shown, with the API key masked.
 */
#include "ai/api/models.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_set>

#include "ai/api/client.h"
#include "ai/api/http.h"

namespace vorrel {

namespace {

// not_found marks a 404 or a reply without a model list, which suggest a wrong URL guess; other
// failures say more and are preferred for the error text.
struct CandidateFailure {
  std::string message;
  bool not_found = false;
};

}  // namespace

// The ids of a {"data": [{"id": …}, …]} reply; anything else holds none.
std::vector<std::string> model_list_ids(const std::string& body) {
  std::vector<std::string> ids;
  std::unordered_set<std::string> seen;  // a long list must not cost its square
  // With exceptions off, malformed JSON gives a discarded value, which is not an object and so
  // ends in the empty list.
  nlohmann::json v = nlohmann::json::parse(body, nullptr, false);
  if (!v.is_object()) return ids;
  auto data = v.find("data");
  if (data == v.end() || !data->is_array()) return ids;
  for (const auto& m : *data) {
    if (!m.is_object()) continue;
    auto id = m.find("id");
    if (id == m.end() || !id->is_string()) continue;
    const auto& s = id->get_ref<const std::string&>();
    // insert().second is false for an id already seen, so a duplicate keeps the place of its first
    // appearance.
    if (s.empty() || !seen.insert(s).second) continue;
    ids.push_back(s);
  }
  return ids;
}

std::vector<std::string> model_list_candidates(const ModelConfig& cfg) {
  std::string base = trimmed_base_url(cfg);
  std::vector<std::string> urls;
  if (cfg.protocol == ApiProtocol::Anthropic) {
    urls.push_back(base + "/v1/models");
    urls.push_back(base + "/models");
    // A base of x/anthropic yields x/anthropic/v1/models, x/anthropic/models and last x/models.
    constexpr std::string_view suffix = "/anthropic";
    if (base.ends_with(suffix)) urls.push_back(base.substr(0, base.size() - suffix.size()) + "/models");
  } else {
    urls.push_back(base + "/models");
    // A base that already ends in /v1 would only give /v1/v1/models here.
    if (!base.ends_with("/v1")) urls.push_back(base + "/v1/models");
  }
  return urls;
}

Result<std::vector<std::string>> fetch_model_list(const ModelConfig& cfg) {
  auto key = request_api_key(cfg);
  if (!key) return fail(key.error());
  auto headers = api_key_headers(cfg.protocol, *key);
  const auto timeout = api_timings().model_list_timeout;

  HttpClient client;
  std::vector<CandidateFailure> failures;
  for (const auto& url : model_list_candidates(cfg)) {
    HttpRequest req;
    req.url = url;
    req.headers = headers;
    req.timeout = timeout;
    req.tolerate_broken_body = true;  // a body that cannot be read counts as empty
    auto resp = client.send(req);
    if (!resp) {
      failures.push_back({fmt::format("{} 请求失败: {}", url, error_chain_text(resp.error())), false});
      continue;
    }
    if (resp->status < 200 || resp->status > 299) {
      failures.push_back({fmt::format("{} 返回 {}: {}", url, status_text(resp->status), body_snippet(resp->body)),
                          resp->status == 404});
      continue;
    }
    auto ids = model_list_ids(resp->body);
    // {"data": []} is a list, of no models: the provider answered, it offers none.
    const auto v = nlohmann::json::parse(resp->body, nullptr, false);
    if (!ids.empty() || (v.is_object() && v.contains("data") && v["data"].is_array() && v["data"].empty())) return ids;
    failures.push_back({fmt::format("{} 的响应里没有模型列表: {}", url, body_snippet(resp->body)), true});
  }
  // front() is valid: there is at least one candidate, and each one either returned above or added
  // a failure. A 404 followed by a timeout reports the timeout; if all are not_found, the first is
  // reported.
  const CandidateFailure* chosen = &failures.front();
  for (const auto& f : failures) {
    if (!f.not_found) {
      chosen = &f;
      break;
    }
  }
  // The message carries a URL and reply text, either of which could repeat the key.
  return fail(mask_secret(fmt::format("获取模型列表失败：{}", chosen->message), *key));
}

Result<std::chrono::milliseconds> ping_model(const ModelConfig& cfg) {
  auto start = std::chrono::steady_clock::now();
  // No history, no thinking and zero retries, so that the measured time is not stretched by
  // repeated attempts.
  auto r = api_chat_text(cfg, PING_PROMPT, std::nullopt, true, 0);
  if (!r) return fail(r.error());
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

}  // namespace vorrel
