#pragma once
// A model API server on 127.0.0.1 for tests: it speaks the Anthropic Messages API
// ("…/messages") and OpenAI-compatible chat completions ("…/chat/completions"),
// plain or streamed (SSE, when the request asks for "stream": true), answers
// "…/models" with a small list, and replays scripted responses: a queue per path,
// then a default per path, then a fallback. Every request is logged.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vorrel::test {

struct RecordedRequest {
  std::string method;
  std::string path;    // without the query
  std::string target;  // as sent, with the query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int remote_port = -1;  // the client's end of the connection it came on

  // The first value of the header (names compared without case), or "".
  std::string header(const std::string& name) const;
  bool has_header(const std::string& name) const;
  nlohmann::json json() const;  // the body parsed (discarded value when not JSON)
};

struct ScriptedResponse {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};  // before anything is written
  // Writes the status line and headers announcing the whole body, then closes the
  // connection without sending any of it.
  bool drop_body = false;
  // When not empty the reply is streamed as text/event-stream: each element is
  // written as one chunk, `chunk_delay` apart.
  std::vector<std::string> sse_chunks;
  std::chrono::milliseconds chunk_delay{0};
  // When set, called with the request to make the reply (the other fields are then
  // ignored, except `delay`).
  std::function<ScriptedResponse(const RecordedRequest&)> responder;

  static ScriptedResponse json(int status, const nlohmann::json& body);
  static ScriptedResponse raw(int status, std::string body, std::string content_type = "text/plain");
  static ScriptedResponse anthropic_text(const std::string& text);
  static ScriptedResponse openai_text(const std::string& text);
  static ScriptedResponse anthropic_stream(const std::string& text);
  static ScriptedResponse openai_stream(const std::string& text);
  static ScriptedResponse dropped();
  // A 200 reply that sends `body` one byte at a time, `gap` apart (a server that
  // never quite stops answering).
  static ScriptedResponse trickle(const std::string& body, std::chrono::milliseconds gap);
};

// The SSE chunk "event: {event}\ndata: {data}\n\n" (no event line when empty).
std::string sse_event(const std::string& event, const nlohmann::json& data);

// Streamed replies beyond plain text, as the command-line programs read them.
// An Anthropic reply with these content blocks ("text", "thinking", "tool_use"),
// each sent as its start, one delta and its stop, ending with `stop_reason`.
ScriptedResponse anthropic_stream_blocks(const std::vector<nlohmann::json>& content, const std::string& stop_reason);
// An OpenAI-compatible reply that calls one tool with these arguments.
ScriptedResponse openai_stream_tool_call(const std::string& id, const std::string& name,
                                         const nlohmann::json& arguments);
// The "tool_result" blocks of the last message of an Anthropic request, and the
// "tool" messages at the end of an OpenAI-compatible one.
std::vector<nlohmann::json> request_tool_results(const nlohmann::json& body);

class MockModelServer {
 public:
  // Starts listening on 127.0.0.1 on a port the system picks.
  MockModelServer();
  ~MockModelServer();
  MockModelServer(const MockModelServer&) = delete;
  MockModelServer& operator=(const MockModelServer&) = delete;

  int port() const { return port_; }
  std::string base_url() const;  // "http://127.0.0.1:PORT"

  // Answered once, in order, for requests to exactly this path.
  void enqueue(const std::string& path, ScriptedResponse r);
  // Answered for this path whenever its queue is empty.
  void set_default(const std::string& path, ScriptedResponse r);
  // Answered for any path without a queue entry or default (instead of the built-in protocol replies).
  void set_fallback(ScriptedResponse r);

  std::vector<RecordedRequest> requests() const;
  size_t request_count() const;
  // Waits until at least `n` requests were logged.
  bool wait_for_requests(size_t n, std::chrono::milliseconds timeout) const;
  void clear_requests();

  // Stops the server; delays in progress are cut short. Called by the destructor.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace vorrel::test

namespace vorrel::test {

// Scripted replies of a tool-using turn over the Anthropic protocol, whole (not
// streamed): content blocks and a reply carrying them with any stop reason.
nlohmann::json anthropic_text_block(const std::string& text);
nlohmann::json anthropic_thinking_block(const std::string& thinking);
nlohmann::json anthropic_tool_use_block(const std::string& id, const std::string& name, const nlohmann::json& input);
// The provider's own web search as it appears in a reply: its server_tool_use block
// and the web_search_tool_result block with one hit.
std::vector<nlohmann::json> anthropic_web_search_blocks(const std::string& id, const std::string& query);
// A reply with these blocks; without a stop reason the "stop_reason" key is left out.
ScriptedResponse anthropic_reply(const std::vector<nlohmann::json>& content,
                                 const std::optional<std::string>& stop_reason);

}  // namespace vorrel::test
