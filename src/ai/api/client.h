#pragma once
// Single chat requests to a model's HTTP API (Anthropic Messages or OpenAI-compatible
// chat completions), with retry and back-off, and the shared-session history.
// Every call blocks its caller; run it on a background thread.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ai/session/events.h"
#include "base/error.h"
#include "config/config.h"
#include "config/sessions.h"

namespace vorrel {

inline constexpr uint64_t API_REQUEST_TIMEOUT_SECS = 180;
inline constexpr uint64_t API_RETRY_BASE_DELAY_SECS = 5;
// The whole of one request with its retries: a full attempt (180 s) and the first
// back-offs after quick failures fit, while a server that trickles its reply byte by
// byte holds a run for minutes at most, not an attempt's time-out per retry.
inline constexpr uint64_t API_TOTAL_TIMEOUT_SECS = 240;
inline constexpr uint64_t ONE_SHOT_MAX_TOKENS = 8192;
inline constexpr size_t API_HISTORY_MAX_BYTES = 60000;
inline constexpr size_t BODY_SNIPPET_CHARS = 120;
inline constexpr const char* ANTHROPIC_VERSION = "2023-06-01";
// Most bytes of an image file sent as one part.
inline constexpr uint64_t API_IMAGE_MAX_BYTES = uint64_t{32} << 20;

inline constexpr const char* MSG_NO_API_KEY = "未配置 API Key，请先在「设置」中填写";
inline constexpr const char* MSG_CANNOT_CLONE = "请求体无法克隆，无法重试";

namespace chat_part {
struct Text {
  std::string text;
};
struct Image {
  std::string bytes;  // one encoded image file
};
}  // namespace chat_part
using ChatPart = std::variant<chat_part::Text, chat_part::Image>;

// The waits and time-outs of the model requests. The program uses the defaults;
// tests shorten them and may replace the back-off sleep to observe it.
struct ApiTimings {
  std::chrono::milliseconds request_timeout{API_REQUEST_TIMEOUT_SECS * 1000};
  std::chrono::milliseconds retry_base_delay{API_RETRY_BASE_DELAY_SECS * 1000};
  std::chrono::milliseconds total_timeout{API_TOTAL_TIMEOUT_SECS * 1000};  // all attempts and waits
  std::chrono::milliseconds model_list_timeout{30000};                     // one model-list request
  std::function<void(std::chrono::milliseconds)> sleep;                    // empty: sleep the thread
};
ApiTimings api_timings();
void set_api_timings(ApiTimings t);

// Statuses worth another attempt: the server timed out, was busy or failed (408,
// 429, 5xx). Any other reply that arrived whole is final, whatever its body.
bool transient_status(long status);

// The time left of a request's total bound; each attempt's time-out is cut to it.
class RequestDeadline {
 public:
  explicit RequestDeadline(const ApiTimings& t);
  std::chrono::milliseconds left() const;
  // Whether a wait of `d` and another attempt still fit.
  bool allows_wait(std::chrono::milliseconds d) const { return left() > d; }
  // The time-out of the next attempt.
  std::chrono::milliseconds attempt_timeout() const { return std::min(per_attempt_, left()); }

 private:
  std::chrono::steady_clock::time_point end_;
  std::chrono::milliseconds per_attempt_;
};

// The key a request sends, or the error that stops the request before anything is
// built: none set, or one stored for another user that could not be unprotected.
Result<std::string> request_api_key(const ModelConfig& cfg);

// The reply text.
Result<std::string> api_chat(const ModelConfig& cfg, const std::string& model, const std::vector<ApiMessage>& history,
                             const std::vector<ChatPart>& parts, bool no_thinking, uint64_t retries);

Result<RunOutcome> api_chat_with_history(const ModelConfig& cfg, const std::string& model,
                                         const std::vector<ChatPart>& parts,
                                         std::optional<std::vector<ApiMessage>> history, bool no_thinking,
                                         uint64_t retries);

Result<RunOutcome> api_chat_text(const ModelConfig& cfg, const std::string& text,
                                 std::optional<std::vector<ApiMessage>> history, bool no_thinking, uint64_t retries);

Result<RunOutcome> api_chat_with_image(const ModelConfig& cfg, const std::string& text,
                                       const std::vector<std::string>& images,
                                       std::optional<std::vector<ApiMessage>> history, bool no_thinking,
                                       uint64_t retries);

Result<RunOutcome> api_chat_with_image_file(const ModelConfig& cfg, const std::string& text, const std::string& path,
                                            std::optional<std::vector<ApiMessage>> history, bool no_thinking,
                                            uint64_t retries);

// The configuration's base URL with every trailing "/" removed.
std::string trimmed_base_url(const ModelConfig& cfg);

// The chat request URL of a configuration (may not parse when the base is empty).
std::string api_endpoint_url(const ModelConfig& cfg);

// The reply text of a successful chat reply body, as a one-shot run takes it.
Result<std::string> reply_text_from_body(ApiProtocol protocol, const std::string& body);

// The stored part of a message list.
nlohmann::json build_messages_array(const std::vector<ApiMessage>& history);

// The whole request body, as sent.
std::string build_chat_body(ApiProtocol protocol, const std::string& model, const std::vector<ApiMessage>& history,
                            const std::vector<ChatPart>& parts, bool no_thinking);

// The key headers of the protocol (the key, and for Anthropic the version).
std::vector<std::pair<std::string, std::string>> api_key_headers(ApiProtocol protocol, const std::string& key);
// The key headers of every protocol, for a request any provider must read whatever
// protocol its configuration speaks (the balance query): each protocol's, as its
// model requests send them.
std::vector<std::pair<std::string, std::string>> any_protocol_key_headers(const std::string& key);

// "image/png", "image/jpeg", "image/gif" or "image/webp", by content.
std::string sniff_image_media_type(std::string_view bytes);

// The user text of a turn as stored in a history.
std::string turn_user_text(const std::vector<ChatPart>& parts);

// A reply body as JSON; the error's message is the parser's own description. Nesting
// too deep for the recursive writer is refused.
Result<nlohmann::json> parse_model_reply(const std::string& body);

// The failure's text, then each cause after ": ".
std::string error_chain_text(const Error& e);

// The first BODY_SNIPPET_CHARS characters, each CR and LF replaced by a space.
std::string body_snippet(std::string_view body);

RunOutcome attach_exchange(RunOutcome outcome, std::string prompt);

// The text with every occurrence of the secret replaced, for texts that quote what
// a server sent back.
std::string mask_secret(std::string text, std::string_view secret);

}  // namespace vorrel
