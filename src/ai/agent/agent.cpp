/*
 * Runs a chat session with a model that may call local tools. start_agent wires three channels and
 * one shared cancel flag, then hands the receiving ends for commands and permission replies to a
 * worker thread, while its caller keeps the event receiver. That thread owns the HTTP client and
 * the JSON history and runs one turn at a time. A turn adds the user's message, posts the whole
 * history, reports the reply's blocks as events, runs the requested tools and posts again until a
 * stop reason, an error, the step limit or the cancel flag ends it.
 */
#include "ai/agent/agent.h"

#include <fmt/format.h>

#include "ai/api/client.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/text.h"
#include "base/thread.h"
#include "base/time.h"

namespace vorrel {

const char* const AGENT_SYSTEM_PROMPT =
    "你是 Vorrel 的智能助手，帮助用户处理剪贴板内容。生成或修改文件请用文本编辑工具，写进当前工作目录（用相对路径）"
    "或用户所给文件所在的目录，其他目录不要写。需要读取文件时，仅限用户在本轮明确给出的路径、其所在目录，或工作目录内的"
    "文件；PDF 文件用 Read 读取会自动提取文本。改动前先读后改；无法确定就提问，不要臆测。";

namespace {

using json = nlohmann::json;

const std::string MSG_INTERRUPTED = "已中断";
const std::string MSG_SESSION_CLOSED = "会话已关闭";

// The string at `key`, or `fallback` when it is missing or not a string.
std::string string_field(const json& obj, const char* key, const std::string& fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

json user_message(const std::string& text, const std::vector<std::string>& images) {
  // The outer list is forced to an array, while the inner list of string-keyed pairs becomes an
  // object, so the content is a list of blocks even without images.
  json content = json::array({{{"text", text}, {"type", "text"}}});
  for (const auto& img : images) {
    content.push_back({{"source",
                        {{"data", base64_encode(std::string_view(img))},
                         {"media_type", sniff_image_media_type(img)},
                         {"type", "base64"}}},
                       {"type", "image"}});
  }
  return {{"content", std::move(content)}, {"role", "user"}};
}

std::string request_body(const AgentSettings& s, const json& tools, const json& history) {
  json body;
  body["max_tokens"] = AGENT_MAX_TOKENS;
  body["messages"] = history;
  body["model"] = s.config.model;
  body["system"] = AGENT_SYSTEM_PROMPT;
  body["tools"] = tools;
  // A quick task asks for low effort and sends no `thinking` field. Otherwise summarized thinking
  // is requested, whose blocks run_agent_turn reports as Thinking events.
  if (s.quick) {
    body["output_config"] = {{"effort", "low"}};
  } else {
    body["thinking"] = {{"display", "summarized"}, {"type", "adaptive"}};
  }
  return to_compact_json(body);
}

// The reply object of one step, or the error that ends the turn; `stop` ends the
// request and its back-off at once.
Result<json> send_with_retries(const AgentSettings& s, HttpClient& client, const std::string& key,
                               const std::string& body, const std::stop_token& stop) {
  const ApiTimings timings = api_timings();
  HttpRequest req;
  req.method = "POST";
  req.url = api_endpoint_url(s.config);
  req.headers = api_key_headers(ApiProtocol::Anthropic, key);
  req.headers.emplace_back("content-type", "application/json");
  req.body = body;
  req.timeout = timings.request_timeout;
  req.stop = stop;

  // Taken once, before the first attempt, so the elapsed time in an error includes earlier
  // attempts and the waits between them.
  const auto started = MonoClock::now();
  const RequestDeadline deadline(timings);
  std::string last;
  auto delay = timings.retry_base_delay;
  // agent_retries counts the attempts after the first: 3 allows four requests, with waits of one,
  // two and four times the base delay between them. A break after a failed attempt reports the
  // failure kept in `last`.
  for (uint64_t attempt = 0; attempt <= s.agent_retries; ++attempt) {
    if (attempt > 0) {
      if (!deadline.allows_wait(delay)) break;
      if (timings.sleep) {
        timings.sleep(delay);
      } else {
        sleep_unless_stopped(delay, stop);
      }
      delay *= 2;
    }
    // A stop can cut the wait short, so it is checked before another request goes out.
    if (stop.stop_requested()) return fail(MSG_INTERRUPTED);
    req.timeout = deadline.attempt_timeout();
    if (req.timeout.count() <= 0) break;
    auto resp = client.send(req);
    // Checked before the result is looked at: a stopped request may come back as a failure, which
    // would otherwise be recorded and tried again.
    if (stop.stop_requested()) return fail(MSG_INTERRUPTED);
    if (!resp) {
      last = fmt::format("请求失败: {}（请求体 {} 字节，耗时 {}）", utf8_lossy(error_chain_text(resp.error())),
                         body.size(), format_elapsed(MonoClock::now() - started));
      continue;
    }
    if (resp->status >= 200 && resp->status <= 299) {
      auto reply = parse_model_reply(resp->body);
      // A 2xx reply that does not parse ends the turn without another attempt. The key is masked
      // in case the error text quotes it.
      if (!reply) return fail(Error::with_cause("响应非 JSON", mask_secret(reply.error().full_text(), key)));
      return std::move(*reply);
    }
    last = mask_secret(fmt::format("API 错误 {}: {}", status_text(resp->status),
                                   utf8_lossy(truncate_chars(resp->body, AGENT_ERROR_BODY_CHARS))),
                       key);
    // A transport failure goes on to the next attempt, but an HTTP status does so only when
    // transient_status accepts it.
    if (!transient_status(resp->status)) break;
  }
  return fail(std::move(last));
}

std::string step_limit_text(uint64_t max_steps) {
  return fmt::format(
      "达到最大步数（{} 步），任务未完成；可在「设置 → 内嵌 Agent」调大或设为 0 不限制，也可在对话中发送「继续」接着做",
      max_steps);
}

}  // namespace

// Rounds first and picks the unit afterwards, so a value that rounds up moves to the next unit:
// 999,999,600 ns becomes 1,000,000,000 and prints as "1s", not "1000ms". A negative duration
// counts as zero.
std::string format_elapsed(std::chrono::nanoseconds d) {
  uint64_t ns = d.count() < 0 ? 0 : static_cast<uint64_t>(d.count());
  // Three decimals of the unit at most: a nanosecond count is noise in a note.
  const uint64_t step = ns >= 1'000'000'000 ? 1'000'000 : ns >= 1'000'000 ? 1'000 : 1;
  ns = (ns + step / 2) / step * step;
  uint64_t whole, frac;
  int digits;
  const char* unit;
  if (ns >= 1'000'000'000) {
    whole = ns / 1'000'000'000, frac = ns % 1'000'000'000, digits = 9, unit = "s";
  } else if (ns >= 1'000'000) {
    whole = ns / 1'000'000, frac = ns % 1'000'000, digits = 6, unit = "ms";
  } else if (ns >= 1'000) {
    whole = ns / 1'000, frac = ns % 1'000, digits = 3, unit = "µs";
  } else {
    return fmt::format("{}ns", ns);
  }
  if (frac == 0) return fmt::format("{}{}", whole, unit);
  // Zero padding keeps the place value of the fraction: 1,050,000 ns leaves 50,000, which is
  // padded to "050000" and trimmed to give "1.05ms". The trimming ends because frac is not zero
  // here.
  std::string f = fmt::format("{:0{}}", frac, digits);
  while (f.back() == '0') f.pop_back();
  return fmt::format("{}.{}{}", whole, f, unit);
}

Result<AgentStart> start_agent(AgentSettings settings) {
  if (settings.config.protocol != ApiProtocol::Anthropic) {
    return fail(fmt::format("API Agent 目前仅支持 Anthropic 协议（当前配置为 {}）",
                            api_protocol_debug_name(settings.config.protocol)));
  }
  // The key is only tested here, so that a missing one fails the start; each turn requests it
  // again.
  if (auto key = request_api_key(settings.config); !key) return fail(key.error());

  auto [event_tx, event_rx] = make_channel<SessionEvent>();
  auto [command_tx, command_rx] = make_channel<SessionCommand>();
  auto [reply_tx, reply_rx] = make_channel<PermissionReply>();
  auto cancel = std::make_shared<CancelFlag>();

  // The receivers and the settings move into the thread. The cancel flag is shared with the
  // returned handle, so a turn in progress can be reached without the command channel.
  auto started =
      spawn_worker("agent_session", [commands = std::move(command_rx), replies = std::move(reply_rx), events = event_tx,
                                     settings = std::move(settings), cancel](std::stop_token stop) mutable {
        agent_session_thread(std::move(commands), std::move(events), std::move(replies), std::move(settings),
                             std::move(cancel), std::move(stop));
      });
  if (!started) return fail(started.error());
  event_tx = Sender<SessionEvent>();  // the thread holds the only sender now
  return AgentStart{session_handle::Agent{std::move(command_tx), std::move(reply_tx), std::move(cancel)},
                    std::move(event_rx)};
}

void agent_session_thread(Receiver<SessionCommand> commands, Sender<SessionEvent> events,
                          Receiver<PermissionReply> replies, AgentSettings settings,
                          std::shared_ptr<CancelFlag> cancel_flag, std::stop_token stop) {
  // A session sits idle between turns for as long as the user likes; it holds no
  // connection open meanwhile.
  HttpClient client(IdleConnections::Close);
  const json tools = agent_tools();
  json history = json::array();
  // Passes a stop of the thread on to the turn, which watches only the cancel flag once it has
  // begun. If the stop was already requested, the callback runs right here.
  std::stop_callback on_stop(stop, [&cancel_flag] { cancel_flag->set(); });
  while (auto command = commands.recv(stop)) {
    if (auto* turn = std::get_if<session_command::UserTurn>(&*command)) {
      events.send(session_event::Final{
          run_agent_turn(settings, tools, client, history, turn->text, events, replies, cancel_flag, stop)});
    } else if (std::holds_alternative<session_command::Interrupt>(*command)) {
      // No command is read while a turn runs, so this branch is reached only between turns, and
      // the next turn clears the flag again. A running turn is ended through the shared flag
      // itself.
      cancel_flag->set();
    }
    // A Reply is meant for Claude Code; the agent's answers come on `replies`.
  }
  events.send(session_event::Exited{MSG_SESSION_CLOSED});
}

Result<RunOutcome> run_agent_turn(const AgentSettings& settings, const json& tools, HttpClient& client,
                                  json& agent_history, const std::string& text, const Sender<SessionEvent>& events,
                                  Receiver<PermissionReply>& replies, const std::shared_ptr<CancelFlag>& cancel_flag,
                                  const std::stop_token& quit) {
  cancel_flag->clear();
  // A quit that came before the clear still holds: the session is ending.
  if (quit.stop_requested()) cancel_flag->set();
  // A std::stop_token that was stopped stays stopped, so each turn takes its token anew, after the
  // clear.
  const std::stop_token stop = cancel_flag->token();
  // Requested before the history is touched: a turn that fails for want of a key leaves no message
  // behind, and the images still go with the next one.
  auto key = request_api_key(settings.config);
  if (!key) return fail(key.error());

  // The message stays in the history even if the turn fails later, so the images are added once,
  // and they are sent again with each request as part of the history.
  const bool first_turn = agent_history.empty();
  agent_history.push_back(user_message(text, first_turn ? settings.images : std::vector<std::string>{}));

  ToolContext ctx;
  ctx.dirs = settings.dirs;
  ctx.workspace = settings.workspace;
  ctx.auto_approve = settings.auto_approve;
  ctx.rule_started = settings.rule_started;
  ctx.processes = settings.processes;
  ctx.bash_timeout = settings.bash_timeout;
  ctx.events = events;
  ctx.replies = &replies;
  ctx.cancel = cancel_flag;

  for (uint64_t steps = 0;;) {
    // Catches a cancel that came while the last tool of the previous step was finishing, before
    // another request is built.
    if (cancel_flag->is_set()) return fail(MSG_INTERRUPTED);
    const std::string body = request_body(settings, tools, agent_history);
    auto sent = send_with_retries(settings, client, *key, body, stop);
    if (!sent) return fail(sent.error());
    const json& reply = *sent;
    ++steps;

    json content = json::array();
    if (reply.is_object()) {
      auto it = reply.find("content");
      if (it != reply.end() && it->is_array()) content = *it;
    }
    // A reply without a stop reason counts as finished. An empty object therefore has no blocks
    // and ends below with the error for a missing text result.
    std::string stop_reason = string_field(reply, "stop_reason", "end_turn");

    // Starts empty at each step: text that came before a tool call is sent as an event but is not
    // part of the final answer.
    std::string answer;
    // These point into `content`, which must not change until the tools have run.
    std::vector<const json*> tool_uses;
    for (const auto& block : content) {
      if (!block.is_object()) continue;
      auto type = block.find("type");
      if (type == block.end() || !type->is_string()) continue;
      const auto& t = type->get_ref<const std::string&>();
      if (t == "thinking") {
        std::string thinking = string_field(block, "thinking", "");
        if (!thinking.empty()) events.send(session_event::Thinking{std::move(thinking)});
      } else if (t == "text") {
        std::string piece = string_field(block, "text", "");
        answer += piece;
        events.send(session_event::Text{std::move(piece)});
      } else if (t == "tool_use") {
        auto input = block.find("input");
        events.send(session_event::ToolUse{string_field(block, "id", ""), string_field(block, "name", "工具"),
                                           summarize_tool_input(input != block.end() ? *input : json())});
        tool_uses.push_back(&block);
      }
    }

    // The blocks go back as received, including thinking and types not handled above, because the
    // protocol expects thinking blocks unchanged when a tool call is continued.
    auto assistant = [&] { return json{{"content", content}, {"role", "assistant"}}; };
    if (stop_reason == "tool_use") {
      json results = json::array();
      for (const json* block : tool_uses) {
        if (cancel_flag->is_set()) return fail(MSG_INTERRUPTED);
        auto out = call_tool(*block, ctx);
        // Returning here, as at a cancel, drops the whole step: the assistant message is not in
        // the history yet, so no tool call is left there without its result.
        if (!out) return fail(out.error());
        auto& o = *out;
        std::string id = string_field(*block, "id", "");
        // Sent before the next statement moves the text and the id away. The event carries a
        // shortened text, the model gets all of `o.text`.
        events.send(session_event::ToolResult{id, truncate_chars(o.text, TOOL_BRIEF_CHARS), o.is_error});
        results.push_back({{"content", std::move(o.text)},
                           {"is_error", o.is_error},
                           {"tool_use_id", std::move(id)},
                           {"type", "tool_result"}});
      }
      // Added as a pair once each call has its result, since the protocol wants the results in the
      // user message right after the calls.
      agent_history.push_back(assistant());
      agent_history.push_back({{"content", std::move(results)}, {"role", "user"}});
    } else if (stop_reason == "pause_turn") {
      // No user message follows: the next request ends with the assistant's own message, and the
      // model goes on from there.
      agent_history.push_back(assistant());
    } else if (stop_reason == "end_turn") {
      agent_history.push_back(assistant());
      std::string_view trimmed = trim_unicode(answer);
      if (trimmed.empty()) return fail("任务未产出文本结果（可能只做了工具操作）");
      return RunOutcome{std::string(trimmed), std::nullopt, std::nullopt, std::nullopt};
    } else if (stop_reason == "max_tokens") {
      return fail("响应超出单轮长度上限（max_tokens），请简化任务或缩短输入");
    } else if (stop_reason == "refusal") {
      return fail("模型拒绝了该请求（安全策略）");
    } else {
      return fail(fmt::format("未知停止原因: {}", stop_reason));
    }

    // Reached only after tool calls or a pause, as the other stop reasons have returned. With a
    // limit of 25, a 25th reply that ends the turn still succeeds; one that calls tools has them
    // run and recorded before the error, so a later turn can carry on.
    if (settings.agent_max_steps != 0 && steps >= settings.agent_max_steps)
      return fail(step_limit_text(settings.agent_max_steps));
  }
}

}  // namespace vorrel
