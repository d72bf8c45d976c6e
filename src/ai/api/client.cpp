/*
 * Sends one chat request to a model over either of two protocols and returns the reply text, with
 * retries inside one overall time limit. The api_chat_with_image_file, api_chat_with_image and
 * api_chat_text entry points build a list of parts and meet in api_chat_with_history, which calls
 * api_chat and then extends the history. api_chat fixes key, headers and body once and repeats
 * only the sending. The timings are the one state shared between calls; a mutex guards them and
 * each request works on its own copy. Key headers, reply parsing and text helpers serve other
 * callers as well.
 */
#include "ai/api/client.h"

#include <fmt/format.h>

#include <mutex>

#include "ai/api/http.h"
#include "base/fs.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/text.h"
#include "base/thread.h"

namespace vorrel {

namespace {

std::mutex timings_mu;
// Hands out a bare reference, so the caller must hold timings_mu for as long as it uses it.
ApiTimings& timings_slot() {
  static ApiTimings t;
  return t;
}

// `data` stands where the Base64 text of the picture goes.
nlohmann::json part_object(ApiProtocol protocol, const ChatPart& part, const std::string& data) {
  if (const auto* t = std::get_if<chat_part::Text>(&part)) {
    return {{"text", t->text}, {"type", "text"}};
  }
  const auto& img = std::get<chat_part::Image>(part);
  // The type comes from the picture's own bytes, never from `data`, which may be just a
  // placeholder token at this point.
  std::string media = sniff_image_media_type(img.bytes);
  if (protocol == ApiProtocol::Anthropic) {
    return {{"source", {{"data", data}, {"media_type", media}, {"type", "base64"}}}, {"type", "image"}};
  }
  return {{"image_url", {{"url", fmt::format("data:{};base64,{}", media, data)}}}, {"type", "image_url"}};
}

// The token must not be empty, or the search would stay at one position forever.
size_t count_of(std::string_view text, std::string_view token) {
  size_t n = 0;
  for (size_t pos = text.find(token); pos != std::string_view::npos; pos = text.find(token, pos + token.size())) ++n;
  return n;
}

std::string random_tag() {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  // Each byte becomes two hex digits, high half first: 0xa3 gives "a3", so eight bytes give 16
  // characters.
  for (uint8_t b : random_bytes(8)) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

// Builds the body with image_data[i] standing in for picture i. The vector therefore needs an
// entry for every part, although those of text parts are not used. build_chat_body calls this with
// tokens, or with the real Base64 text.
nlohmann::json chat_body_value(ApiProtocol protocol, const std::string& model, const std::vector<ApiMessage>& history,
                               const std::vector<ChatPart>& parts, bool no_thinking,
                               const std::vector<std::string>& image_data) {
  nlohmann::json content;
  // A lone text goes out as a plain string under the OpenAI protocol; several parts, a picture or
  // the Anthropic protocol need the array form.
  if (protocol == ApiProtocol::Openai && parts.size() == 1 && std::holds_alternative<chat_part::Text>(parts[0])) {
    content = std::get<chat_part::Text>(parts[0]).text;
  } else {
    content = nlohmann::json::array();
    for (size_t i = 0; i < parts.size(); ++i) content.push_back(part_object(protocol, parts[i], image_data[i]));
  }
  auto messages = build_messages_array(history);
  messages.push_back({{"content", std::move(content)}, {"role", "user"}});

  nlohmann::json body;
  body["messages"] = std::move(messages);
  body["model"] = model;
  // Anthropic's API requires max_tokens. The switches that turn thinking off belong to the other
  // branch, so no_thinking changes nothing in an Anthropic body.
  if (protocol == ApiProtocol::Anthropic) {
    body["max_tokens"] = ONE_SHOT_MAX_TOKENS;
  } else if (no_thinking) {
    body["enable_thinking"] = false;
    body["reasoning"] = {{"enabled", false}};
  }
  return body;
}

// Every level is checked for its type before use, because the body comes from a server and may
// have any shape. The failure text quotes the whole body, which api_chat masks before passing it
// on.
Result<std::string> extract_reply(ApiProtocol protocol, const nlohmann::json& body) {
  if (protocol == ApiProtocol::Anthropic) {
    std::string joined;
    if (body.is_object()) {
      auto it = body.find("content");
      if (it != body.end() && it->is_array()) {
        for (const auto& block : *it) {
          // Blocks of other types are skipped and the text blocks joined in order, so "Hel" and
          // "lo" with another block between them give "Hello".
          if (!block.is_object()) continue;
          auto type = block.find("type");
          if (type == block.end() || !type->is_string() || type->get_ref<const std::string&>() != "text") continue;
          auto text = block.find("text");
          if (text != block.end() && text->is_string()) joined += text->get_ref<const std::string&>();
        }
      }
    }
    // No text at all is a failure here, whereas the other protocol below accepts an empty string
    // as the reply.
    if (joined.empty()) return fail(fmt::format("响应缺少 text 内容块: {}", to_compact_json(body)));
    return joined;
  }
  if (body.is_object()) {
    auto choices = body.find("choices");
    if (choices != body.end() && choices->is_array() && !choices->empty()) {
      const auto& first = (*choices)[0];
      if (first.is_object()) {
        auto msg = first.find("message");
        if (msg != first.end() && msg->is_object()) {
          auto content = msg->find("content");
          if (content != msg->end() && content->is_string()) return content->get<std::string>();
        }
      }
    }
  }
  return fail(fmt::format("响应缺少 content 字段: {}", to_compact_json(body)));
}

// The wait before a retry; a stop of the thread's set cuts it short.
void back_off(const ApiTimings& t, std::chrono::milliseconds d) {
  // A sleep function set in the timings takes over the whole wait; the stop token is watched only
  // in the other branch.
  if (t.sleep) {
    t.sleep(d);
  } else {
    sleep_unless_stopped(d, this_thread_stop_token());
  }
}

// The key removed, and the texts a server or the transport sent made valid UTF-8.
Error masked(Error e, std::string_view key) {
  // A server may echo the key in its error text, and the causes are shown along with the message,
  // so both are masked.
  e.message = mask_secret(utf8_lossy(e.message), key);
  for (auto& c : e.causes) c = mask_secret(utf8_lossy(c), key);
  return e;
}

// Replies nested deeper than this are refused before they reach the recursive writer.
constexpr int REPLY_MAX_DEPTH = 256;

// Thrown out of the parser callback to end parsing at once; returning false there would only
// discard the value and read on. Being no nlohmann exception, it gets its own error text.
struct TooDeep {};
}  // namespace

// Turns every failure into an error, so no parser exception reaches the callers. Text that is not
// UTF-8 is repaired and parsed in a second call.
Result<nlohmann::json> parse_model_reply(const std::string& body) {
  // A stray byte in a reply becomes U+FFFD here, so the reply (or the error that
  // quotes it) is text that every later writer can store.
  if (!is_valid_utf8(body)) return parse_model_reply(utf8_lossy(body));
  try {
    auto cb = [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
      if (depth > REPLY_MAX_DEPTH) throw TooDeep{};
      return true;
    };
    return nlohmann::json::parse(body, cb);
  } catch (const TooDeep&) {
    return fail(fmt::format("nesting deeper than {} levels", REPLY_MAX_DEPTH));
  } catch (const nlohmann::json::exception& e) {
    std::string what = e.what();
    // Drop nlohmann's "[json.exception.parse_error.101] " tag.
    if (!what.empty() && what[0] == '[') {
      auto close = what.find("] ");
      if (close != std::string::npos) what.erase(0, close + 2);
    }
    // The parser quotes what it last read byte by byte, which may be part of a character.
    return fail(utf8_lossy(what));
  }
}

// The same two steps as in api_chat, for a body that is already at hand; nothing is masked here,
// since no key is known.
Result<std::string> reply_text_from_body(ApiProtocol protocol, const std::string& body) {
  auto json = parse_model_reply(body);
  if (!json) return fail(Error::wrap("响应不是合法 JSON", json.error()));
  return extract_reply(protocol, *json);
}

// Time-out, rate limit and server errors may pass, so 429 and 503 are tried again; 401 or 404
// would come back the same.
bool transient_status(long status) { return status == 408 || status == 429 || (status >= 500 && status <= 599); }

// The end is fixed once at construction, so all attempts and the waits between them draw on one
// budget. The steady clock keeps it unaffected by changes of the system time.
RequestDeadline::RequestDeadline(const ApiTimings& t)
    : end_(std::chrono::steady_clock::now() + t.total_timeout), per_attempt_(t.request_timeout) {}

// Rounds down to whole milliseconds and never goes below zero, so a passed deadline reads as 0.
std::chrono::milliseconds RequestDeadline::left() const {
  auto d = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - std::chrono::steady_clock::now());
  return std::max(d, std::chrono::milliseconds(0));
}

ApiTimings api_timings() {
  std::lock_guard lk(timings_mu);
  return timings_slot();
}

void set_api_timings(ApiTimings t) {
  std::lock_guard lk(timings_mu);
  timings_slot() = std::move(t);
}

// Separates a key that cannot be read, whose error is passed on, from one that is merely empty,
// which gets its own message.
Result<std::string> request_api_key(const ModelConfig& cfg) {
  auto key = usable_api_key(cfg);
  if (!key) return key;
  if (key->empty()) return fail(MSG_NO_API_KEY);
  return key;
}

// Removes all trailing slashes, so a base ending in "/v1//" ends in "/v1" and the endpoint path
// can be appended directly.
std::string trimmed_base_url(const ModelConfig& cfg) {
  std::string base = cfg.base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::string api_endpoint_url(const ModelConfig& cfg) {
  std::string base = trimmed_base_url(cfg);
  if (cfg.protocol == ApiProtocol::Anthropic) {
    // Users may give the base with or without the version: both "/v1" and no version lead to
    // "/v1/messages". The test relies on the slashes being trimmed already. Under the other
    // protocol the base must bring its own version part.
    if (base.ends_with("/v1")) return base + "/messages";
    return base + "/v1/messages";
  }
  return base + "/chat/completions";
}

nlohmann::json build_messages_array(const std::vector<ApiMessage>& history) {
  auto arr = nlohmann::json::array();
  for (const auto& m : history) arr.push_back({{"content", m.text}, {"role", m.role}});
  return arr;
}

std::string build_chat_body(ApiProtocol protocol, const std::string& model, const std::vector<ApiMessage>& history,
                            const std::vector<ChatPart>& parts, bool no_thinking) {
  // Pictures are megabytes of Base64, which the JSON writer would copy and scan byte
  // by byte: the body is written with a short token in each picture's place and the
  // Base64 text (which never needs escaping) is put in afterwards. The tokens carry a
  // random tag and must each occur exactly once, in order, so a text that happens to
  // hold one cannot be taken for it; otherwise the body is written the plain way.
  const std::string tag = random_tag();
  // One entry per part, so that an index means the same in `parts` and `tokens`. Text parts keep
  // an empty token, which the loops below use to skip them.
  std::vector<std::string> tokens(parts.size());
  for (size_t i = 0; i < parts.size(); ++i) {
    if (std::holds_alternative<chat_part::Image>(parts[i])) tokens[i] = fmt::format("vorrel-image-{}-{}", tag, i);
  }
  std::string text = to_compact_json(chat_body_value(protocol, model, history, parts, no_thinking, tokens));

  std::vector<std::pair<size_t, size_t>> spots;  // (token position, part index)
  bool spliceable = !tag.empty();
  size_t from = 0;
  for (size_t i = 0; i < parts.size() && spliceable; ++i) {
    if (tokens[i].empty()) continue;
    // Searching from behind the previous token enforces the order, while count_of scans the whole
    // text, so a second copy anywhere rules splicing out.
    size_t at = text.find(tokens[i], from);
    spliceable = at != std::string::npos && count_of(text, tokens[i]) == 1;
    spots.emplace_back(at, i);
    from = at + tokens[i].size();
  }
  if (spots.empty()) return text;
  // Writes the body a second time with the real Base64 text in the tokens' place; slower, but it
  // does not depend on finding anything in the text.
  if (!spliceable) {
    std::vector<std::string> data(parts.size());
    for (size_t i = 0; i < parts.size(); ++i) {
      if (const auto* img = std::get_if<chat_part::Image>(&parts[i]))
        data[i] = base64_encode(std::string_view(img->bytes));
    }
    return to_compact_json(chat_body_value(protocol, model, history, parts, no_thinking, data));
  }
  std::string out;
  size_t extra = 0;
  for (const auto& p : parts) {
    // Base64 turns each started group of three bytes into four characters: a picture of 4 bytes
    // needs (4 + 2) / 3 * 4 = 8. Reserving the sum up front avoids copying megabytes as the body
    // grows.
    if (const auto* img = std::get_if<chat_part::Image>(&p)) extra += (img->bytes.size() + 2) / 3 * 4;
  }
  out.reserve(text.size() + extra);
  size_t copied = 0;
  // Copies the text up to each token, puts the picture there and resumes behind the token. With a
  // token of 30 characters at 100, characters 0 to 99 are copied and `copied` becomes 130. The
  // append after the loop adds the tail.
  for (auto [at, i] : spots) {
    out.append(text, copied, at - copied);
    out += base64_encode(std::string_view(std::get<chat_part::Image>(parts[i]).bytes));
    copied = at + tokens[i].size();
  }
  out.append(text, copied);
  return out;
}

std::vector<std::pair<std::string, std::string>> api_key_headers(ApiProtocol protocol, const std::string& key) {
  std::vector<std::pair<std::string, std::string>> h;
  if (protocol == ApiProtocol::Anthropic) {
    h.emplace_back("x-api-key", key);
    h.emplace_back("anthropic-version", ANTHROPIC_VERSION);
  } else {
    h.emplace_back("Authorization", "Bearer " + key);
  }
  return h;
}

// Works because the two protocols use different header names, so neither replaces the other.
std::vector<std::pair<std::string, std::string>> any_protocol_key_headers(const std::string& key) {
  auto h = api_key_headers(ApiProtocol::Openai, key);
  auto anthropic = api_key_headers(ApiProtocol::Anthropic, key);
  h.insert(h.end(), anthropic.begin(), anthropic.end());
  return h;
}

// Looks only at the leading bytes, and whatever it does not recognize counts as PNG. "GIF8" is the
// common start of GIF87a and GIF89a.
std::string sniff_image_media_type(std::string_view b) {
  if (b.size() < 3) return "image/png";
  if (static_cast<unsigned char>(b[0]) == 0xFF && static_cast<unsigned char>(b[1]) == 0xD8 &&
      static_cast<unsigned char>(b[2]) == 0xFF) {
    return "image/jpeg";
  }
  if (b.size() == 3) return "image/png";
  if (b.starts_with("GIF8")) return "image/gif";
  // The WebP mark follows the RIFF tag and a four-byte size, hence offset 8. The length is tested
  // first because substr throws when the offset lies past the end.
  if (b.size() >= 13 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return "image/webp";
  return "image/png";
}

// Gives the text under which a turn is remembered. Pictures are reduced to a note with their
// number, so later requests do not carry them again.
std::string turn_user_text(const std::vector<ChatPart>& parts) {
  std::vector<std::string> texts;
  size_t images = 0;
  for (const auto& p : parts) {
    if (const auto* t = std::get_if<chat_part::Text>(&p)) {
      texts.push_back(t->text);
    } else {
      ++images;
    }
  }
  std::string out = join(texts, "\n");
  if (images > 0) out += fmt::format("\n（本轮附带 {} 张图片，历史记录中不含图片本体）", images);
  return out;
}

// Message and causes in stored order, joined as "a: b: c".
std::string error_chain_text(const Error& e) {
  std::string out = e.message;
  for (const auto& c : e.causes) {
    out += ": ";
    out += c;
  }
  return out;
}

// Each line break becomes one space after the cut, so the snippet fits on one line and keeps its
// length.
std::string body_snippet(std::string_view body) {
  std::string out = cut_chars(body, BODY_SNIPPET_CHARS);
  for (auto& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

RunOutcome attach_exchange(RunOutcome outcome, std::string prompt) {
  // The text is copied, not moved, because the outcome still carries it as its own reply.
  outcome.exchange = std::pair{std::move(prompt), outcome.text};
  return outcome;
}

std::string mask_secret(std::string text, std::string_view secret) {
  if (secret.size() < 4) return text;  // too short to tell from ordinary text
  size_t pos = 0;
  while ((pos = text.find(secret, pos)) != std::string::npos) {
    text.replace(pos, secret.size(), "****");
    // Steps over the stars just written. Without this a secret made of four stars would be found
    // again at the same place without end.
    pos += 4;
  }
  return text;
}

Result<std::string> api_chat(const ModelConfig& cfg, const std::string& model, const std::vector<ApiMessage>& history,
                             const std::vector<ChatPart>& parts, bool no_thinking, uint64_t retries) {
  auto key = request_api_key(cfg);
  if (!key) return fail(key.error());
  // A copy taken once, so set_api_timings during the call does not change a running request.
  const ApiTimings timings = api_timings();
  HttpClient client;

  HttpRequest req;
  req.method = "POST";
  req.url = api_endpoint_url(cfg);
  req.headers = api_key_headers(cfg.protocol, *key);
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = build_chat_body(cfg.protocol, model, history, parts, no_thinking);
  req.timeout = timings.request_timeout;
  // An invalid request would fail the same way each time, so it is refused before the first
  // attempt.
  if (!validate_request(req)) return fail(MSG_CANNOT_CLONE);

  // Only what may pass is tried again: a failed transport (a refused connection, a
  // time-out, a reply cut off) or a transient status. A reply that arrived whole is
  // final, also when it does not parse: sending it again costs the user a request
  // for the same answer.
  Error last(MSG_CANNOT_CLONE);
  const RequestDeadline deadline(timings);
  auto delay = timings.retry_base_delay;
  // `retries` counts the attempts after the first: 2 allows three in all, with waits of one and
  // two times the base delay between them.
  for (uint64_t i = 0; i <= retries; ++i) {
    if (i > 0) {
      // Gives up at once when the wait does not fit in the time left; `last` then still holds the
      // error of the previous attempt.
      if (!deadline.allows_wait(delay)) break;
      back_off(timings, delay);
      delay *= 2;
    }
    // Set anew for every attempt, since the time left shrinks. If nothing is left, no request goes
    // out.
    req.timeout = deadline.attempt_timeout();
    if (req.timeout.count() <= 0) break;
    auto resp = client.send(req);
    if (!resp) {
      last = Error("请求失败: " + error_chain_text(resp.error()));
      // A stopped run is not tried again.
      if (this_thread_stop_token().stop_requested()) break;
      continue;
    }
    const bool transient = transient_status(resp->status);
    // Parsed before the status is judged, because the error text quotes the JSON too. A 502 with
    // an HTML page is therefore reported as bad JSON but still retried, while a 404 with one ends
    // the loop.
    auto body = parse_model_reply(resp->body);
    if (!body) {
      last = Error::wrap("响应不是合法 JSON", body.error());
      if (!transient) break;
      continue;
    }
    if (resp->status >= 200 && resp->status <= 299) {
      auto reply = extract_reply(cfg.protocol, *body);
      // A complete 2xx answer without usable text is final and does not use up a retry.
      if (!reply) return fail(masked(reply.error(), *key));
      return reply;
    }
    last = Error(fmt::format("API 错误 {}: {}", status_text(resp->status), to_compact_json(*body)));
    if (!transient) break;
  }
  return fail(masked(std::move(last), *key));
}

// No history and an empty history differ: without one, out.history is left unset, while an empty
// list comes back holding this first exchange. On failure only the error is returned.
Result<RunOutcome> api_chat_with_history(const ModelConfig& cfg, const std::string& model,
                                         const std::vector<ChatPart>& parts,
                                         std::optional<std::vector<ApiMessage>> history, bool no_thinking,
                                         uint64_t retries) {
  std::string user_text = turn_user_text(parts);
  RunOutcome out;
  if (!history) {
    auto reply = api_chat(cfg, model, {}, parts, no_thinking, retries);
    if (!reply) return fail(reply.error());
    out.text = std::move(*reply);
  } else {
    auto reply = api_chat(cfg, model, *history, parts, no_thinking, retries);
    if (!reply) return fail(reply.error());
    auto list = std::move(*history);
    list.push_back(api_message_user(user_text));
    list.push_back(api_message_assistant(*reply));
    auto total = [&] {
      size_t n = 0;
      for (const auto& m : list) n += m.text.size();
      return n;
    };
    while (list.size() > 2 && total() > API_HISTORY_MAX_BYTES) list.erase(list.begin(), list.begin() + 2);
    out.text = std::move(*reply);
    out.history = std::move(list);
  }
  // Moved only here, as its last use; the history above took a copy.
  return attach_exchange(std::move(out), std::move(user_text));
}

Result<RunOutcome> api_chat_text(const ModelConfig& cfg, const std::string& text,
                                 std::optional<std::vector<ApiMessage>> history, bool no_thinking, uint64_t retries) {
  return api_chat_with_history(cfg, cfg.model, {chat_part::Text{text}}, std::move(history), no_thinking, retries);
}

Result<RunOutcome> api_chat_with_image(const ModelConfig& cfg, const std::string& text,
                                       const std::vector<std::string>& images,
                                       std::optional<std::vector<ApiMessage>> history, bool no_thinking,
                                       uint64_t retries) {
  std::vector<ChatPart> parts;
  parts.reserve(images.size() + 1);
  // The text always comes first, followed by the pictures in the order given. This path uses
  // vision_model, whereas api_chat_text uses model.
  parts.emplace_back(chat_part::Text{text});
  for (const auto& img : images) parts.emplace_back(chat_part::Image{img});
  return api_chat_with_history(cfg, cfg.vision_model, parts, std::move(history), no_thinking, retries);
}

Result<RunOutcome> api_chat_with_image_file(const ModelConfig& cfg, const std::string& text, const std::string& path,
                                            std::optional<std::vector<ApiMessage>> history, bool no_thinking,
                                            uint64_t retries) {
  // The size limit applies while reading, so a file that cannot be read fails before any request
  // is sent.
  auto bytes = read_file(path, API_IMAGE_MAX_BYTES);
  if (!bytes) return fail(bytes.error());
  return api_chat_with_image(cfg, text, {std::move(*bytes)}, std::move(history), no_thinking, retries);
}

}  // namespace vorrel
