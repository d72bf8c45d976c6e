#include "ai/cli/cli_run.h"

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>

#include "ai/cli/claude_session.h"
#include "ai/cli/discovery.h"
#include "ai/cli/opencode_lines.h"
#include "ai/cli/pipes.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/text.h"
#include "base/thread.h"
#include "config/paths.h"

namespace vorrel {

namespace {

constexpr auto USER_ONLY = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;

// Ends the child's process group when the run outlives its time limit, or at once
// when the run's thread is stopped (the program quits).
class Watchdog {
 public:
  enum class Fired : uint8_t { No, TimedOut, Stopped };
  // The thread refers to this object and to `child`: finish() (or the destructor)
  // joins it before either goes.
  Result<void> start(platform::ChildProcess& child, std::chrono::milliseconds limit, std::stop_token stop) {
    auto t = spawn_thread("cli_watchdog", [this, &child, limit, stop] {
      std::unique_lock lk(mu_);
      if (!cv_.wait_for(lk, stop, limit, [this] { return done_; })) {
        fired_ = stop.stop_requested() ? Fired::Stopped : Fired::TimedOut;
        child.kill();
      }
    });
    if (!t) return fail(t.error());
    thread_ = std::move(*t);
    return {};
  }
  // Whether, and why, it ended the process.
  Fired finish() {
    {
      std::lock_guard lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
    return fired_;
  }
  ~Watchdog() { finish(); }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool done_ = false;
  Fired fired_ = Fired::No;
  Thread thread_;
};

const std::string MSG_CLI_STOPPED = "已中断";

std::string limit_text(std::chrono::milliseconds limit) {
  if (limit.count() % 60000 == 0) return fmt::format("{} 分钟", limit.count() / 60000);
  return fmt::format("{} 秒", (limit.count() + 999) / 1000);
}

}  // namespace

Result<RunOutcome> spawn_cli_and_read(platform::Processes& processes, const CliRunOptions& options) {
  if (auto ok = check_cli_args(options.argv, "CLI"); !ok) return fail(ok.error());
  const std::stop_token stop = this_thread_stop_token();
  if (stop.stop_requested()) return fail(MSG_CLI_STOPPED);
  platform::ProcessLaunch launch;
  launch.argv = options.argv;
  launch.cwd = options.workspace;
  launch.remove_env = {"CLAUDECODE", "CLAUDE_CODE_ENTRYPOINT"};
  if (options.no_thinking) launch.set_env.insert_or_assign("MAX_THINKING_TOKENS", std::string(1, '0'));
  for (const auto& [k, v] : options.extra_env) launch.set_env[k] = v;
  auto spawned = processes.spawn(launch);
  if (!spawned) {
    return fail(Error::with_cause(fmt::format("启动 CLI 失败（{} 未找到？）", options.command_line),
                                  spawned.error().full_text()));
  }
  platform::ChildProcess& child = **spawned;

  std::string stderr_text;
  platform::ExitStatus status;
  // Each of these threads refers to `child`, `options` and the values above; the
  // handles are declared after them, so that every path joins the threads first.
  Thread writer, err_reader, reaper;
  Watchdog watchdog;
  auto started = [&]() -> Result<void> {
    // The prompt goes in while the output is read: a prompt larger than a pipe
    // buffer would otherwise block both sides.
    auto w = spawn_thread("cli_stdin", [&child, &options] {
      // A program that ends without reading it is its own affair; its exit tells.
      log_if_failed("向 CLI 写入提示失败", child.write_stdin(options.prompt));
      child.close_stdin();
    });
    if (!w) return fail(w.error());
    writer = std::move(*w);
    auto e = spawn_thread("cli_stderr", [&child, &stderr_text] {
      stderr_text =
          read_text_bounded([&](char* b, size_t n) { return child.read_stderr(b, n); }, CLI_STDERR_KEEP_BYTES);
    });
    if (!e) return fail(e.error());
    err_reader = std::move(*e);
    // Once the program has ended, what it left running in its group is ended too: it
    // would hold the output open, so that the run waits for it until the time limit,
    // and it would go on working after the run is over.
    auto r = spawn_thread("cli_reaper", [&child, &status] {
      status = child.wait();
      child.kill();
    });
    if (!r) return fail(r.error());
    reaper = std::move(*r);
    return watchdog.start(child, options.time_limit, stop);
  }();
  if (!started) {
    child.kill();
    writer.join();
    err_reader.join();
    reaper.join();
    child.wait();
    return fail(Error::wrap(fmt::format("启动 CLI 失败（{} 未找到？）", options.command_line), started.error()));
  }

  std::vector<std::string> plain;
  size_t plain_bytes = 0;
  CliRunState state;
  auto keep_plain = [&](std::string_view line) {
    if (plain_bytes + line.size() > CLI_ANSWER_KEEP_BYTES) return;
    plain_bytes += line.size() + 1;
    plain.emplace_back(line);
  };
  read_lines([&](char* b, size_t n) { return child.read_stdout(b, n); },
             [&](std::string_view raw) {
               // A stray byte costs a character, not the line.
               std::string fixed;
               std::string_view line = raw;
               if (!is_valid_utf8(raw)) line = fixed = utf8_lossy(raw);
               if (options.output == CliOutput::Plain || line.empty() || line.front() != '{') {
                 keep_plain(line);
               } else {
                 read_opencode_line(line, state, options.progress);
               }
               return true;
             });
  reaper.join();
  const Watchdog::Fired fired = watchdog.finish();
  writer.join();
  err_reader.join();

  if (fired == Watchdog::Fired::Stopped) return fail(MSG_CLI_STOPPED);
  if (fired == Watchdog::Fired::TimedOut)
    return fail(fmt::format("CLI 运行超时（超过 {}），已结束其进程", limit_text(options.time_limit)));
  if (state.error) return fail(fmt::format("OpenCode 返回错误: {}", *state.error));
  std::string answer =
      options.output == CliOutput::JsonLines && !state.collected.empty() ? state.collected : join(plain, "\n");
  answer = std::string(trim_unicode(answer));
  if (!status.success()) {
    std::string head = cut_chars(stderr_text, CLI_STDERR_HEAD_CHARS);
    if (!status.code) return fail(fmt::format("CLI 被信号 {} 结束: {}", status.signal, head));
    return fail(fmt::format("CLI 退出码 {}: {}", *status.code, head));
  }
  if (answer.empty()) return fail("CLI 无输出");
  RunOutcome out;
  out.text = std::move(answer);
  out.session_id = std::move(state.session_id);
  return out;
}

Result<RunOutcome> run_cli_task(platform::Processes& processes, const AiTask& task, const std::string& prompt,
                                const Sender<SessionEvent>& progress, const std::optional<std::string>& session_id,
                                const std::filesystem::path& workspace, const std::optional<std::string>& command,
                                const std::optional<ModelConfig>& model, std::chrono::milliseconds time_limit) {
  std::string cmd = command.value_or("opencode");
  CliRunOptions options;
  options.argv = {command_program(cmd), "run"};
  std::string model_arg;
  if (model) {
    auto path = data_dir() / "opencode-vorrel.json";
    if (auto w = write_file_atomic(path, opencode_config_json(*model), USER_ONLY); !w) {
      Error e(fmt::format("写入 opencode 配置失败（{}）", path_text(path)));
      e.causes.push_back(w.error().full_text());
      return fail(std::move(e));
    }
    options.extra_env.emplace_back("OPENCODE_CONFIG", path_text(path));
    for (auto& kv : opencode_config_env(*model)) options.extra_env.push_back(std::move(kv));
    model_arg = " --model vorrel/" + model->model;
    options.argv.insert(options.argv.end(), {"--model", "vorrel/" + model->model});
  }
  options.command_line = fmt::format("{} run{}", cmd, model_arg);
  options.output = CliOutput::Plain;
  if (task.session_mode == SessionMode::Reuse) {
    options.argv.insert(options.argv.end(), {"--format", "json"});
    options.command_line += " --format json";
    options.output = CliOutput::JsonLines;
  }
  options.prompt = prompt;
  options.progress = progress;
  options.no_thinking = task.no_thinking;
  options.workspace = workspace;
  options.time_limit = time_limit;

  auto fresh = options;  // the same run without a session, for the retry
  if (task.session_mode == SessionMode::Reuse && session_id) {
    options.argv.insert(options.argv.end(), {"--session", *session_id});
    options.command_line += fmt::format(" --session \"{}\"", *session_id);
  }
  auto outcome = spawn_cli_and_read(processes, options);
  if (!outcome && !this_thread_stop_token().stop_requested() && task.session_mode == SessionMode::Reuse && session_id &&
      to_lower_ascii(outcome.error().full_text()).find("session") != std::string::npos) {
    outcome = spawn_cli_and_read(processes, fresh);
  }
  if (!outcome) return outcome;
  outcome->exchange = std::make_pair(prompt, outcome->text);
  return outcome;
}

Result<std::optional<std::filesystem::path>> write_claude_settings(const std::optional<ModelConfig>& model) {
  if (!model) return std::optional<std::filesystem::path>{};
  auto doc = claude_settings_json(*model);
  if (!doc) return std::optional<std::filesystem::path>{};
  auto path = data_dir() / "claude-vorrel.json";
  if (auto w = write_file_atomic(path, *doc, USER_ONLY); !w) {
    Error e(fmt::format("写入 claude 设置文件失败（{}）", path_text(path)));
    e.causes.push_back(w.error().full_text());
    return fail(std::move(e));
  }
  return std::optional<std::filesystem::path>{path};
}

}  // namespace vorrel
