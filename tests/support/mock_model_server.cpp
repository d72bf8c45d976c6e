/*
 * Answers HTTP requests on a loopback port with scripted or built-in model replies and keeps a log
 * of what arrived. The builders at the top turn text, content blocks or tool calls into a
 * ScriptedResponse; the server hands these out by path. A request runs through Impl::handle, which
 * records it, picks a response, waits out its delay and sends it whole, in chunks or broken off.
 * Handlers run on the HTTP library's threads, so the scripts, the log and the stop flag share one
 * mutex, and one condition variable wakes both waiting tests and delayed replies.
 */
#include "support/mock_model_server.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <stdexcept>

namespace vorrel::test {

namespace {

bool iequals(const std::string& a, const std::string& b) {
  // The size check comes first because std::equal reads `b` for the whole length of `a`. The casts
  // matter as well: std::tolower is undefined for negative char values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Also the base of other replies: the streaming builder empties its content and stop reason, and
// anthropic_reply() replaces them.
nlohmann::json anthropic_message(const std::string& text) {
  return {{"id", "msg_mock"},
          {"type", "message"},
          {"role", "assistant"},
          {"model", "mock-model"},
          {"content", nlohmann::json::array({{{"type", "text"}, {"text", text}}})},
          {"stop_reason", "end_turn"},
          {"stop_sequence", nullptr},
          {"usage", {{"input_tokens", 10}, {"output_tokens", 5}}}};
}

nlohmann::json openai_completion(const std::string& text) {
  return {{"id", "chatcmpl-mock"},
          {"object", "chat.completion"},
          {"created", 0},
          {"model", "mock-model"},
          {"choices",
           nlohmann::json::array(
               {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", text}}}, {"finish_reason", "stop"}}})},
          {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 5}, {"total_tokens", 15}}}};
}

// One piece of a streamed OpenAI-compatible reply.
nlohmann::json openai_chunk(const nlohmann::json& delta, const nlohmann::json& finish) {
  // `finish` is JSON rather than a string so that null can mark a piece that is not the last.
  return nlohmann::json{
      {"id", "chatcmpl-mock"},
      {"object", "chat.completion.chunk"},
      {"created", 0},
      {"model", "mock-model"},
      {"choices", nlohmann::json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}};
}

bool ends_with(const std::string& s, const std::string& suffix) {
  // The size check keeps the subtraction from wrapping around when `s` is shorter than the suffix.
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

// Returns the first match, ignoring case. A missing header and an empty one both give "";
// has_header() tells them apart.
std::string RecordedRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return "";
}

bool RecordedRequest::has_header(const std::string& name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); });
}

// Parsing does not throw: an invalid body gives a discarded value, for which is_object() is false.
nlohmann::json RecordedRequest::json() const { return nlohmann::json::parse(body, nullptr, false); }

ScriptedResponse ScriptedResponse::json(int status, const nlohmann::json& body) {
  ScriptedResponse r;
  r.status = status;
  r.body = body.dump();
  return r;
}

ScriptedResponse ScriptedResponse::raw(int status, std::string body, std::string content_type) {
  ScriptedResponse r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}

ScriptedResponse ScriptedResponse::anthropic_text(const std::string& text) {
  return json(200, anthropic_message(text));
}

ScriptedResponse ScriptedResponse::openai_text(const std::string& text) { return json(200, openai_completion(text)); }

// The blank line ends the event. dump() without indentation escapes line breaks inside strings, so
// the data always fits on its one line. With an empty event name and {"a":1} the result is `data:
// {"a":1}` and the blank line.
std::string sse_event(const std::string& event, const nlohmann::json& data) {
  std::string out;
  if (!event.empty()) out += "event: " + event + "\n";
  out += "data: " + data.dump() + "\n\n";
  return out;
}

ScriptedResponse ScriptedResponse::anthropic_stream(const std::string& text) {
  // One text block gives six events: message start, block start, delta, block stop, message delta
  // and message stop.
  return anthropic_stream_blocks({{{"type", "text"}, {"text", text}}}, "end_turn");
}

ScriptedResponse ScriptedResponse::openai_stream(const std::string& text) {
  ScriptedResponse r;
  r.content_type = "text/event-stream";
  // The whole text travels in the first piece; the second has an empty delta and just the finish
  // reason, and the [DONE] line closes the stream.
  r.sse_chunks.push_back(sse_event("", openai_chunk({{"role", "assistant"}, {"content", text}}, nullptr)));
  r.sse_chunks.push_back(sse_event("", openai_chunk(nlohmann::json::object(), "stop")));
  r.sse_chunks.push_back("data: [DONE]\n\n");
  return r;
}

// Each block is opened empty, filled by a delta and closed, with its position in `content` as the
// index that ties these events together.
ScriptedResponse anthropic_stream_blocks(const std::vector<nlohmann::json>& content, const std::string& stop_reason) {
  ScriptedResponse r;
  r.content_type = "text/event-stream";
  // The message opens with no content and a null stop reason, since both arrive in later events.
  auto start = anthropic_message("");
  start["content"] = nlohmann::json::array();
  start["stop_reason"] = nullptr;
  r.sse_chunks.push_back(sse_event("message_start", {{"type", "message_start"}, {"message", start}}));
  for (size_t i = 0; i < content.size(); ++i) {
    const auto& block = content[i];
    // A block without a type is treated as text.
    std::string type = block.value("type", "text");
    nlohmann::json opening = block, delta;
    if (type == "tool_use") {
      // The input is sent as JSON text inside a string, so a client has to collect partial_json
      // and parse it: {"q":1} arrives as the string "{\"q\":1}".
      opening["input"] = nlohmann::json::object();
      delta = {{"type", "input_json_delta"}, {"partial_json", block.value("input", nlohmann::json::object()).dump()}};
    } else if (type == "thinking") {
      opening["thinking"] = "";
      opening["signature"] = "";
      delta = {{"type", "thinking_delta"}, {"thinking", block.value("thinking", "")}};
    } else {
      opening["text"] = "";
      delta = {{"type", "text_delta"}, {"text", block.value("text", "")}};
    }
    r.sse_chunks.push_back(
        sse_event("content_block_start", {{"type", "content_block_start"}, {"index", i}, {"content_block", opening}}));
    r.sse_chunks.push_back(
        sse_event("content_block_delta", {{"type", "content_block_delta"}, {"index", i}, {"delta", delta}}));
    // The signature comes in a delta of its own after the thinking text. It is the fixed "sig",
    // whatever signature the given block carries.
    if (type == "thinking") {
      r.sse_chunks.push_back(
          sse_event("content_block_delta", {{"type", "content_block_delta"},
                                            {"index", i},
                                            {"delta", {{"type", "signature_delta"}, {"signature", "sig"}}}}));
    }
    r.sse_chunks.push_back(sse_event("content_block_stop", {{"type", "content_block_stop"}, {"index", i}}));
  }
  // The stop reason follows after the last block is closed, so a client knows it just before the
  // end.
  r.sse_chunks.push_back(
      sse_event("message_delta", {{"type", "message_delta"},
                                  {"delta", {{"stop_reason", stop_reason}, {"stop_sequence", nullptr}}},
                                  {"usage", {{"output_tokens", 5}}}}));
  r.sse_chunks.push_back(sse_event("message_stop", {{"type", "message_stop"}}));
  return r;
}

ScriptedResponse openai_stream_tool_call(const std::string& id, const std::string& name,
                                         const nlohmann::json& arguments) {
  ScriptedResponse r;
  r.content_type = "text/event-stream";
  // `arguments` is dumped to a string because this protocol carries the arguments as JSON text,
  // not as an object.
  nlohmann::json call = {
      {"index", 0}, {"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", arguments.dump()}}}};
  r.sse_chunks.push_back(
      sse_event("", openai_chunk({{"role", "assistant"}, {"tool_calls", nlohmann::json::array({call})}}, nullptr)));
  r.sse_chunks.push_back(sse_event("", openai_chunk(nlohmann::json::object(), "tool_calls")));
  r.sse_chunks.push_back("data: [DONE]\n\n");
  return r;
}

// Finds the tool results at the end of a request in either protocol's form. A body that is not an
// object, or has no messages, gives an empty list.
std::vector<nlohmann::json> request_tool_results(const nlohmann::json& body) {
  std::vector<nlohmann::json> out;
  if (!body.is_object() || !body.contains("messages") || !body["messages"].is_array() || body["messages"].empty())
    return out;
  const auto& messages = body["messages"];
  const auto& last = messages.back();
  // Anthropic form: the results are blocks inside the last user message. If that message has a
  // block list without results, the answer is empty and earlier messages are not searched.
  if (last.is_object() && last.value("role", "") == "user" && last.contains("content") && last["content"].is_array()) {
    for (const auto& block : last["content"]) {
      if (block.is_object() && block.value("type", "") == "tool_result") out.push_back(block);
    }
    return out;
  }
  // OpenAI form: each result is a message of its own, so the unbroken run of "tool" messages at
  // the end is collected. Walking backwards and inserting at the front keeps their order:
  // assistant, tool A, tool B gives A, B.
  for (auto it = messages.rbegin(); it != messages.rend() && it->is_object() && it->value("role", "") == "tool"; ++it)
    out.insert(out.begin(), *it);
  return out;
}

ScriptedResponse ScriptedResponse::dropped() {
  ScriptedResponse r;
  r.drop_body = true;
  // Just the size matters: handle() announces 64 bytes and then sends none of them.
  r.body = std::string(64, 'x');
  return r;
}

ScriptedResponse ScriptedResponse::trickle(const std::string& body, std::chrono::milliseconds gap) {
  ScriptedResponse r;
  // One chunk for each byte, with the gap between chunks: 10 bytes at 50 ms take at least 450 ms.
  // An empty body makes no chunks and is sent as ordinary content.
  for (char c : body) r.sse_chunks.emplace_back(1, c);
  r.chunk_delay = gap;
  r.content_type = "application/json";
  return r;
}

// `mu` guards the queues, defaults, fallback, log and `stopping`. Both pause() and
// wait_for_requests() sleep on `cv`, each with its own condition.
struct MockModelServer::Impl {
  httplib::Server server;
  std::thread thread;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::map<std::string, std::deque<ScriptedResponse>> queues;
  std::map<std::string, ScriptedResponse> defaults;
  std::optional<ScriptedResponse> fallback;
  std::vector<RecordedRequest> log;
  bool stopping = false;

  // Waits `d` unless the server stops first; false when it stopped.
  bool pause(std::chrono::milliseconds d) {
    if (d.count() <= 0) return true;
    std::unique_lock lk(mu);
    // wait_for returns the condition's value, so true means stopped. The mutex is released while
    // sleeping, and other requests go on meanwhile.
    return !cv.wait_for(lk, d, [&] { return stopping; });
  }

  // Matches the end of the path, so a prefix such as /v1 makes no difference. A body that is not a
  // JSON object counts as not streaming.
  ScriptedResponse builtin(const RecordedRequest& rec) {
    auto body = rec.json();
    bool stream = body.is_object() && body.value("stream", false);
    if (ends_with(rec.path, "/messages")) {
      return stream ? ScriptedResponse::anthropic_stream("mock reply") : ScriptedResponse::anthropic_text("mock reply");
    }
    if (ends_with(rec.path, "/chat/completions")) {
      return stream ? ScriptedResponse::openai_stream("mock reply") : ScriptedResponse::openai_text("mock reply");
    }
    if (ends_with(rec.path, "/models")) {
      return ScriptedResponse::json(200, {{"data", nlohmann::json::array({{{"id", "mock-model"}}})}});
    }
    return ScriptedResponse::json(404, {{"error", {{"message", "not found"}}}});
  }

  // Looks in the path's queue first, then its default, then the fallback. Queued responses are
  // used up one by one, while defaults and the fallback are copied and serve again.
  ScriptedResponse pick(const RecordedRequest& rec) {
    std::lock_guard lk(mu);
    // Logged before a response is chosen, so a test can wait for a request whose reply is still
    // delayed.
    log.push_back(rec);
    cv.notify_all();
    auto q = queues.find(rec.path);
    if (q != queues.end() && !q->second.empty()) {
      auto r = std::move(q->second.front());
      q->second.pop_front();
      return r;
    }
    if (auto d = defaults.find(rec.path); d != defaults.end()) return d->second;
    if (fallback) return *fallback;
    ScriptedResponse none;
    // Status -1 tells handle() that nothing was scripted; it then uses builtin().
    none.status = -1;
    return none;
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest rec;
    rec.method = req.method;
    rec.path = req.path;
    rec.target = req.target;
    for (const auto& [k, v] : req.headers) {
      // httplib adds these for its own bookkeeping.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
      rec.headers.emplace_back(k, v);
    }
    rec.body = req.body;
    rec.remote_port = req.remote_port;
    ScriptedResponse r = pick(rec);
    if (r.status == -1) r = builtin(rec);
    // Stopping cuts the delay short, and the client gets a 503 instead of the scripted reply.
    if (!pause(r.delay)) {
      res.status = 503;
      return;
    }
    // The responder runs without `mu` held, so it can call requests() or enqueue() without a
    // deadlock. Its result replaces the whole response except the delay, which has already passed.
    if (r.responder) {
      auto delay = r.delay;
      r = r.responder(rec);
      r.delay = delay;
    }
    res.status = r.status;
    for (const auto& [k, v] : r.headers) res.set_header(k, v);
    if (r.drop_body) {
      // At least one byte is announced, so even an empty body leaves the client waiting for
      // something that does not come. Returning false breaks off the transfer.
      res.set_content_provider(std::max<size_t>(r.body.size(), 1), r.content_type,
                               [](size_t, size_t, httplib::DataSink&) { return false; });
      return;
    }
    if (!r.sse_chunks.empty()) {
      // The provider runs after handle() has returned and `r` is gone. The chunks are shared
      // because std::function needs a copyable callable.
      auto chunks = std::make_shared<std::vector<std::string>>(std::move(r.sse_chunks));
      auto gap = r.chunk_delay;
      res.set_chunked_content_provider(r.content_type,
                                       [this, chunks, gap, i = size_t{0}](size_t, httplib::DataSink& sink) mutable {
                                         // Called again and again, one chunk each time; `i` keeps
                                         // the position between calls, and done() ends the chunked
                                         // body.
                                         if (i >= chunks->size()) {
                                           sink.done();
                                           return true;
                                         }
                                         // No gap before the first chunk. A stop during a gap
                                         // breaks the stream off without its proper end.
                                         if (i > 0 && !pause(gap)) return false;
                                         const auto& c = (*chunks)[i++];
                                         return sink.write(c.data(), c.size());
                                       });
      return;
    }
    res.set_content(r.body, r.content_type);
  }
};

MockModelServer::MockModelServer() : impl_(std::make_unique<Impl>()) {
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { impl_->handle(req, res); };
  impl_->server.Get(".*", handler);
  impl_->server.Post(".*", handler);
  impl_->server.Put(".*", handler);
  impl_->server.Patch(".*", handler);
  impl_->server.Delete(".*", handler);
  impl_->server.Options(".*", handler);
  // Bound here, not in the thread, so that the port is known on return and a failure can throw
  // before a thread exists.
  port_ = impl_->server.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("mock model server: cannot bind 127.0.0.1");
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  // Waits until the server accepts work, giving up after 5000 steps of at least 1 ms; the
  // constructor then returns all the same.
  for (int i = 0; i < 5000 && !impl_->server.is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

MockModelServer::~MockModelServer() { stop(); }

std::string MockModelServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Responses for one path are served in the order they were added, before any default.
void MockModelServer::enqueue(const std::string& path, ScriptedResponse r) {
  std::lock_guard lk(impl_->mu);
  impl_->queues[path].push_back(std::move(r));
}

void MockModelServer::set_default(const std::string& path, ScriptedResponse r) {
  std::lock_guard lk(impl_->mu);
  impl_->defaults[path] = std::move(r);
}

void MockModelServer::set_fallback(ScriptedResponse r) {
  std::lock_guard lk(impl_->mu);
  impl_->fallback = std::move(r);
}

// Returns a copy, which the test can read while handlers go on appending to the log.
std::vector<RecordedRequest> MockModelServer::requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->log;
}

size_t MockModelServer::request_count() const {
  std::lock_guard lk(impl_->mu);
  return impl_->log.size();
}

// Counts everything logged since the start or the last clear_requests(), not just what arrives
// during the wait.
bool MockModelServer::wait_for_requests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, timeout, [&] { return impl_->log.size() >= n; });
}

void MockModelServer::clear_requests() {
  std::lock_guard lk(impl_->mu);
  impl_->log.clear();
}

// Can be called again: once joined, the thread is no longer joinable, so the destructor's call
// after an explicit stop does nothing.
void MockModelServer::stop() {
  if (!impl_ || !impl_->thread.joinable()) return;
  {
    std::lock_guard lk(impl_->mu);
    // Set under the mutex so that a pause() between its check and its sleep cannot miss the
    // wake-up. It comes before the server's stop because handlers still sleeping in a delay would
    // hold up the join.
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  impl_->server.stop();
  impl_->thread.join();
}

}  // namespace vorrel::test

namespace vorrel::test {

nlohmann::json anthropic_text_block(const std::string& text) { return {{"type", "text"}, {"text", text}}; }

nlohmann::json anthropic_thinking_block(const std::string& thinking) {
  return {{"type", "thinking"}, {"thinking", thinking}, {"signature", "sig-mock"}};
}

nlohmann::json anthropic_tool_use_block(const std::string& id, const std::string& name, const nlohmann::json& input) {
  return {{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", input}};
}

// The pair belongs together: tool_use_id in the result repeats the id of the search block.
std::vector<nlohmann::json> anthropic_web_search_blocks(const std::string& id, const std::string& query) {
  return {{{"type", "server_tool_use"}, {"id", id}, {"name", "web_search"}, {"input", {{"query", query}}}},
          {{"type", "web_search_tool_result"},
           {"tool_use_id", id},
           {"content", nlohmann::json::array({{{"type", "web_search_result"},
                                               {"url", "https://example.com/result"},
                                               {"title", "Example result"},
                                               {"encrypted_content", "enc-mock"},
                                               {"page_age", nullptr}}})}}};
}

ScriptedResponse anthropic_reply(const std::vector<nlohmann::json>& content,
                                 const std::optional<std::string>& stop_reason) {
  auto message = anthropic_message("");
  message["content"] = content;
  if (stop_reason) {
    message["stop_reason"] = *stop_reason;
  } else {
    // Without a stop reason the key is removed altogether, which a client may treat differently
    // from a null.
    message.erase("stop_reason");
  }
  return ScriptedResponse::json(200, message);
}

}  // namespace vorrel::test
