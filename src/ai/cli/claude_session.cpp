/*
 * Builds the arguments of a claude process, starts it and serves each of its pipes from a thread
 * of its own. spawn_claude_session checks the arguments before a process exists, then gives the
 * caller a command sender and an event receiver. A command travels through its channel to
 * cli_stdin_writer, which writes it as one JSON line; output lines come back through
 * cli_stdout_reader as events, with Exited as the last. The threads and the returned ClaudeProcess
 * share one SessionChild, and a stop request kills the process.
 */
#include "ai/cli/claude_session.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "ai/cli/discovery.h"
#include "ai/cli/pipes.h"
#include "ai/cli/stream_json.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "base/thread.h"
#include "base/time.h"
#include "config/debug_log.h"

namespace vorrel {

namespace {

// Variables of an outer Claude Code that would make the child think it runs inside one.
const std::vector<std::string> INHERITED_CLAUDE_ENV = {"CLAUDECODE", "CLAUDE_CODE_ENTRYPOINT"};

constexpr size_t STDERR_LOG_CHARS = 300;

}  // namespace

std::vector<std::string> claude_session_args(const ClaudeSessionStart& start) {
  // The enclosing quotes come off here because the program is started directly: a quote left in
  // place would count as part of the file name.
  std::vector<std::string> args = {command_program(start.claude_command.value_or("claude")),
                                   "-p",
                                   "--input-format",
                                   "stream-json",
                                   "--output-format",
                                   "stream-json",
                                   "--verbose",
                                   "--permission-prompt-tool",
                                   "stdio",
                                   "--allowedTools",
                                   "Read"};
  if (start.auto_approve) args.insert(args.end(), {"--permission-mode", "auto"});
  if (start.resume_id) args.insert(args.end(), {"--resume", *start.resume_id});
  // Each folder gets its own flag: dirs a and b become --add-dir a --add-dir b.
  for (const auto& d : start.dirs) args.insert(args.end(), {std::string("--add-dir"), path_text(d)});
  if (start.settings_path) args.insert(args.end(), {std::string("--settings"), path_text(*start.settings_path)});
  return args;
}

Result<void> check_cli_args(const std::vector<std::string>& args, std::string_view program) {
  for (const auto& a : args) {
    // The length 3 is spelled out because the set begins with a 0 byte: taken from the bare
    // literal, the view would be empty and match nothing.
    if (a.find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos) {
      // Written as JSON, the refused argument shows its line break or 0 byte as an escape.
      return fail(Error::with_cause(fmt::format("启动 {} 失败：参数含有换行符或空字符，已拒绝", program),
                                    fmt::format("参数: {}", to_compact_json(a))));
    }
  }
  return {};
}

Result<ClaudeProcess> spawn_claude_session(platform::Processes& processes, const ClaudeSessionStart& start) {
  std::string command = start.claude_command.value_or("claude");
  platform::ProcessLaunch launch;
  launch.argv = claude_session_args(start);
  if (auto ok = check_cli_args(launch.argv, "claude"); !ok) return fail(ok.error());
  launch.cwd = start.workspace;
  launch.remove_env = INHERITED_CLAUDE_ENV;
  if (start.no_thinking) launch.set_env.insert_or_assign("MAX_THINKING_TOKENS", std::string(1, '0'));
  // Applied after no_thinking, so an entry for MAX_THINKING_TOKENS replaces the 0; of two entries
  // with the same key the later one wins.
  for (const auto& [k, v] : start.extra_env) launch.set_env[k] = v;
  auto child = processes.spawn(launch);
  if (!child) {
    Error e(fmt::format("启动 claude 失败（{} 未找到？）", command));
    e.causes.push_back(child.error().full_text());
    return fail(std::move(e));
  }
  // Each thread holds its own copy of this pointer, so the child stays alive when the caller drops
  // its ClaudeProcess first.
  auto shared = std::make_shared<SessionChild>(std::move(*child));
  auto [cmd_tx, cmd_rx] = make_channel<SessionCommand>();
  auto [ev_tx, ev_rx] = make_channel<SessionEvent>();
  Result<void> started =
      spawn_worker("cli_stderr_logger", [shared](std::stop_token stop) { cli_stderr_logger(shared, stop); });
  if (started) {
    started = spawn_worker("cli_stdin_writer", [shared, commands = std::move(cmd_rx)](std::stop_token stop) mutable {
      cli_stdin_writer(shared, std::move(commands), unix_now_ms, stop);
    });
  }
  if (started) {
    started = spawn_worker("cli_stdout_reader", [shared, tx = std::move(ev_tx)](std::stop_token stop) {
      cli_stdout_reader(shared, tx, std::chrono::steady_clock::now, stop);
    });
  }
  // After one failed start the later threads are skipped. The process is killed here because the
  // caller gets no handle to end it with.
  if (!started) {
    kill_session_process(shared);
    return fail(Error::with_cause("启动 claude 会话失败", started.error().full_text()));
  }
  return ClaudeProcess{std::move(cmd_tx), std::move(shared), std::move(ev_rx)};
}

std::string session_command_line(const SessionCommand& command, int64_t now_ms) {
  nlohmann::json line;
  if (const auto* turn = std::get_if<session_command::UserTurn>(&command)) {
    line = {
        {"message", {{"content", nlohmann::json::array({{{"text", turn->text}, {"type", "text"}}})}, {"role", "user"}}},
        {"type", "user"}};
  } else if (const auto* reply = std::get_if<session_command::Reply>(&command)) {
    line = {{"response", {{"request_id", reply->request_id}, {"response", reply->response}, {"subtype", "success"}}},
            {"type", "control_response"}};
  } else {
    // Whatever is neither a turn nor a reply becomes an interrupt. With now_ms 1700000000000 its
    // id is vorrel-int-1700000000000.
    line = {{"request", {{"subtype", "interrupt"}}},
            {"request_id", fmt::format("vorrel-int-{}", now_ms)},
            {"type", "control_request"}};
  }
  return to_compact_json(line);
}

void cli_stdin_writer(std::shared_ptr<SessionChild> child, Receiver<SessionCommand> commands,
                      std::function<int64_t()> now_ms, std::stop_token stop) {
  auto& process = *child->process;
  // If the stop came before this line, the callback runs at once, in the constructor. It is
  // destroyed before the child pointer it refers to.
  std::stop_callback on_stop(stop, [&child] { kill_session_process(child); });
  while (auto command = commands.recv(stop)) {
    // JSON escapes line breaks inside the text, so the added one is what ends the message.
    std::string line = session_command_line(*command, now_ms()) + "\n";
    // A failed write means the program has gone; later commands are dropped with the channel.
    if (!process.write_stdin(line)) break;
  }
  process.close_stdin();
}

void cli_stdout_reader(std::shared_ptr<SessionChild> child, Sender<SessionEvent> events,
                       std::function<std::chrono::steady_clock::time_point()> now, std::stop_token stop) {
  auto& process = *child->process;
  std::stop_callback on_stop(stop, [&child] { kill_session_process(child); });
  // Starting one second back lets the first thinking event through, as 1000 ms exceeds the 200 ms
  // gap. After one sent at 0 ms, an event at 150 ms is dropped and one at 210 ms is sent.
  auto last_tokens = now() - std::chrono::seconds(1);
  bool relay_gone = false;
  read_lines([&](char* buf, size_t n) { return process.read_stdout(buf, n); },
             [&](std::string_view line) {
               // A stray byte in a line becomes U+FFFD (parse_stream_line): the session
               // and its text go on.
               for (auto& event : parse_stream_line(line)) {
                 if (std::holds_alternative<session_event::ThinkingTokens>(event)) {
                   auto t = now();
                   if (t - last_tokens < THINKING_TOKENS_GAP) continue;
                   // Moved on only for events that pass; counting dropped ones too would let a
                   // steady fast stream silence itself for good.
                   last_tokens = t;
                 }
                 if (!events.send(std::move(event))) {
                   relay_gone = true;
                   return false;
                 }
               }
               return true;
             });
  // Nobody receives events any more, so there is no point in waiting for the exit to report it.
  if (relay_gone) return;
  auto status = process.wait();
  // A process without an exit code, such as one ended by a signal, is reported as "None".
  std::string code = status.code ? std::to_string(*status.code) : "None";
  events.send(session_event::Exited{fmt::format("进程退出（代码 {}）", code)});
}

std::optional<std::string> claude_stderr_log_line(std::string_view text) {
  // Trimming serves only the blank test; the logged text keeps its outer white space.
  if (trim_unicode(text).empty()) return std::nullopt;
  return fmt::format("claude stderr: {}", truncate_chars(text, STDERR_LOG_CHARS));
}

void cli_stderr_logger(std::shared_ptr<SessionChild> child, std::stop_token stop) {
  auto& process = *child->process;
  std::stop_callback on_stop(stop, [&child] { kill_session_process(child); });
  // The read goes on until the error output ends, so a session yields at most one log line,
  // written at its close.
  std::string text =
      read_text_bounded([&](char* buf, size_t n) { return process.read_stderr(buf, n); }, CLI_STDERR_KEEP_BYTES);
  if (auto line = claude_stderr_log_line(text)) debug_log(*line);
}

}  // namespace vorrel
