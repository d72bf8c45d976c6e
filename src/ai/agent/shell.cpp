#include "ai/agent/shell.h"

#include <fmt/format.h>

#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/text.h"
#include "base/thread.h"
#include "base/time.h"

namespace vorrel {

namespace fs = std::filesystem;

namespace {

// Reads one output stream to its end, keeping at most BASH_STREAM_MAX_BYTES.
void drain_stream(platform::ChildProcess& child, bool is_err, std::string& kept, bool& cut) {
  char buf[16384];
  for (;;) {
    auto n = is_err ? child.read_stderr(buf, sizeof buf) : child.read_stdout(buf, sizeof buf);
    if (!n || *n == 0) return;
    size_t room = BASH_STREAM_MAX_BYTES - kept.size();
    if (*n > room) cut = true;
    kept.append(buf, std::min(*n, room));
  }
}

// The whole command: the child and the threads that read it are gone when this
// returns, so that the report is sent only once nothing refers to `processes`.
ShellReport run_shell(const std::string& command, fs::path workspace, platform::Processes& processes,
                      std::chrono::milliseconds timeout, const std::stop_token& stop) {
  const auto deadline = MonoClock::now() + timeout;
  ShellReport report;
  platform::ProcessLaunch launch;
  launch.argv = processes.shell_command(command);
  launch.cwd = std::move(workspace);
  launch.in = platform::Stdio::Null;
  auto spawned = processes.spawn(launch);
  if (!spawned) {
    report.kind = ShellReport::Kind::StartFailed;
    report.start_error = spawned.error().full_text();
    return report;
  }
  platform::ChildProcess& child = **spawned;

  std::mutex mu;
  std::condition_variable cv;
  bool ended = false, stopped = false;
  // The threads refer to the values above; declared after them, they are joined first
  // on every path.
  Thread out_reader, err_reader, waiter;
  auto started = [&]() -> Result<void> {
    auto o = spawn_thread("shell_stdout", [&] { drain_stream(child, false, report.out, report.out_cut); });
    if (!o) return fail(o.error());
    out_reader = std::move(*o);
    auto e = spawn_thread("shell_stderr", [&] { drain_stream(child, true, report.err, report.err_cut); });
    if (!e) return fail(e.error());
    err_reader = std::move(*e);
    auto w = spawn_thread("shell_waiter", [&] {
      auto status = child.wait();
      std::lock_guard lk(mu);
      report.status = status;
      ended = true;
      cv.notify_all();
    });
    if (!w) return fail(w.error());
    waiter = std::move(*w);
    return {};
  }();
  if (started) {
    std::stop_callback on_stop(stop, [&] {
      std::lock_guard lk(mu);
      stopped = true;
      cv.notify_all();
    });
    std::unique_lock lk(mu);
    if (!cv.wait_until(lk, deadline, [&] { return ended || stopped; })) report.kind = ShellReport::Kind::TimedOut;
    if (stopped && !ended) report.kind = ShellReport::Kind::Stopped;
  }
  // Past the time limit or at a stop this ends the command; after the shell ended it
  // ends what the command left running in the background, which nobody could stop
  // later. All of them also end the reads, even when a process outside the group
  // holds the pipes.
  child.kill();
  waiter.join();
  out_reader.join();
  err_reader.join();
  if (!started) {
    child.wait();
    report = ShellReport{};
    report.kind = ShellReport::Kind::StartFailed;
    report.start_error = started.error().full_text();
  }
  return report;
}

}  // namespace

void shell_tool_thread(Sender<ShellReport> shell_output, std::string command, fs::path workspace,
                       platform::Processes& processes, std::chrono::milliseconds timeout, std::stop_token stop) {
  shell_output.send(run_shell(command, std::move(workspace), processes, timeout, stop));
}

ToolOutput shell_tool_output(const ShellReport& report) {
  switch (report.kind) {
    case ShellReport::Kind::TimedOut:
      return {fmt::format("命令超时（{} 秒）", BASH_TIMEOUT_SECS), true};
    case ShellReport::Kind::StartFailed:
      return {fmt::format("执行失败: {}", report.start_error), true};
    case ShellReport::Kind::Stopped:
      return {"已中断", true};
    case ShellReport::Kind::Exited:
      break;
  }
  std::string text = utf8_lossy(report.out);
  if (!report.err.empty()) {
    if (!text.empty()) text += "\n";
    text += utf8_lossy(report.err);
  }
  // A signal leaves no exit code; it is shown as the shell would report it.
  int code = report.status.code ? *report.status.code : 128 + report.status.signal;
  bool failed = code != 0;
  bool cut = report.out_cut || report.err_cut;
  if (trim_unicode(text).empty() && !cut) return {fmt::format("（退出码 {}）", code), failed};
  if (cut || char_count(text) > BASH_OUTPUT_MAX_CHARS) return {cut_chars(text, BASH_OUTPUT_MAX_CHARS) + "…", failed};
  return {std::move(text), failed};
}

Result<ToolOutput> run_bash_command(const std::string& command, const fs::path& workspace,
                                    platform::Processes* processes, std::chrono::milliseconds timeout,
                                    std::stop_token stop) {
  if (!processes) return ToolOutput{"执行失败: 没有可用的进程服务", true};
  auto [tx, rx] = make_channel<ShellReport>();
  // Joined before returning: the thread uses `processes`, which the caller owns.
  auto thread =
      spawn_thread("shell_tool", [tx = std::move(tx), command, workspace, processes, timeout, stop]() mutable {
        shell_tool_thread(std::move(tx), command, workspace, *processes, timeout, stop);
      });
  if (!thread) return ToolOutput{fmt::format("执行失败: {}", thread.error().full_text()), true};
  // The thread always reports: it ends the command at its time limit or its stop.
  auto report = rx.recv();
  if (!report) return ToolOutput{"执行失败: 命令没有结果", true};
  if (report->kind == ShellReport::Kind::Stopped) return fail("已中断");
  return shell_tool_output(*report);
}

}  // namespace vorrel
