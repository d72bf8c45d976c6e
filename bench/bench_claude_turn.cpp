// One Claude Code turn as the program drives it: spawn, the three pipe threads, the
// stream-json parsing and the relay into UI messages. Against a peer that replays a
// recorded turn at once, the time is the program's own; against the real Claude
// Code and the loopback mock it is the whole turn, the peer's own time included.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "ai/cli/claude_session.h"
#include "ai/cli/cli_run.h"
#include "ai/cli/stream_json.h"
#include "app/runs/run_event_relay.h"
#include "base/fs.h"
#include "base/text.h"
#include "db/db.h"
#include "platform/linux/process_linux.h"
#include "support/mock_model_server.h"
#include "support/temp_dir.h"

using namespace vorrel;

namespace {

const std::filesystem::path RECORDED = std::filesystem::path(VORREL_BENCH_DATA) / "claude_turn.jsonl";

struct NoGui : GuiContext {
  void request_repaint() override {}
};

// One turn from spawn to its SessionFinal on the ui channel, then the process ended.
// Gives the milliseconds until the SessionFinal arrived.
double one_turn(platform::Processes& procs, const ClaudeSessionStart& start, SharedState& shared_ref,
                const std::shared_ptr<SharedState>& shared) {
  auto t0 = std::chrono::steady_clock::now();
  auto s = spawn_claude_session(procs, start);
  if (!s) throw std::runtime_error(s.error().full_text());
  auto [ui_tx, ui_rx] = make_channel<UiMessage>();
  auto events = std::make_shared<Receiver<SessionEvent>>(std::move(s->events));
  std::thread relay(
      [events, ui = ui_tx, shared] { run_event_relay(std::move(*events), ui, shared, std::make_shared<NoGui>(), 1); });
  auto handle =
      std::make_unique<SessionHandle>(session_handle::ClaudeCode(std::move(s->commands), std::move(s->child)));
  shared_ref.running_runs = 1;
  send_user_turn(*handle, "say hi");
  while (auto m = ui_rx.recv_for(std::chrono::seconds(120))) {
    if (std::holds_alternative<ui_message::SessionFinal>(*m)) break;
  }
  auto t1 = std::chrono::steady_clock::now();
  handle.reset();  // ends the process, as the App does with an idle session
  relay.join();
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

std::shared_ptr<SharedState> make_shared_state(const std::filesystem::path& dir) {
  auto db = open_db(dir / "history.db");
  if (!db) throw std::runtime_error(db.error().full_text());
  return std::make_shared<SharedState>(Config{}, std::move(*db));
}

void BM_ClaudeTurnReplayedPeer(benchmark::State& state) {
  test::TempDataDir env;
  setenv("FAKE_REPLAY", RECORDED.c_str(), 1);
  platform::LinuxProcesses procs;
  auto shared = make_shared_state(env.path());
  ClaudeSessionStart start{.workspace = env.path(),
                           .claude_command = std::string(VORREL_FAKE_PEERS_DIR) + "/replay.sh"};
  double to_final = 0;
  for (auto _ : state) to_final += one_turn(procs, start, *shared, shared);
  state.counters["ms_to_final"] = to_final / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ClaudeTurnReplayedPeer)->Unit(benchmark::kMillisecond)->Iterations(40)->UseRealTime();

// The peer's own time on the same turn: the replaying peer started bare, its answer
// read up to the result line with nothing parsed or relayed. The program's own time
// is ms_to_final of BM_ClaudeTurnReplayedPeer less this.
void BM_ReplayedPeerAlone(benchmark::State& state) {
  setenv("FAKE_REPLAY", RECORDED.c_str(), 1);
  platform::LinuxProcesses procs;
  platform::ProcessLaunch launch;
  launch.argv = {std::string(VORREL_FAKE_PEERS_DIR) + "/replay.sh"};
  double to_result = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto child = procs.spawn(launch);
    if (!child) throw std::runtime_error(child.error().full_text());
    (void)(*child)->write_stdin("{}\n");
    std::string out;
    char buf[8192];
    while (out.find("\"type\":\"result\"") == std::string::npos) {
      auto n = (*child)->read_stdout(buf, sizeof buf);
      if (!n || *n == 0) break;
      out.append(buf, *n);
    }
    to_result += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    (*child)->kill();
    (*child)->wait();
  }
  state.counters["ms_to_result"] = to_result / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ReplayedPeerAlone)->Unit(benchmark::kMillisecond)->Iterations(40)->UseRealTime();

void BM_ClaudeTurnRealPeer(benchmark::State& state) {
  std::string claude = std::string(VORREL_PEERS_BIN) + "/claude";
  if (!std::filesystem::exists(claude)) {
    state.SkipWithError("Claude Code is not installed (scripts/setup)");
    return;
  }
  test::TempDataDir env;
  for (auto [k, v] : {std::pair{"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
                      {"DISABLE_AUTOUPDATER", "1"},
                      {"DISABLE_TELEMETRY", "1"},
                      {"DISABLE_ERROR_REPORTING", "1"},
                      {"CLAUDE_CODE_MAX_RETRIES", "1"}})
    setenv(k, v, 1);
  test::MockModelServer mock;
  platform::LinuxProcesses procs;
  auto shared = make_shared_state(env.path());
  ModelConfig m{.name = "bench",
                .protocol = ApiProtocol::Anthropic,
                .base_url = mock.base_url(),
                .api_key = "sk-bench",
                .model = "claude-sonnet-4-5"};
  auto settings = write_claude_settings(m);
  ClaudeSessionStart start{.workspace = env.path(),
                           .claude_command = claude,
                           .settings_path = *settings,
                           .extra_env = claude_settings_env(m)};
  double to_final = 0;
  for (auto _ : state) to_final += one_turn(procs, start, *shared, shared);
  state.counters["ms_to_final"] = to_final / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ClaudeTurnRealPeer)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_ParseRecordedTurn(benchmark::State& state) {
  auto lines = split_lines(*read_file(RECORDED));
  for (auto _ : state) {
    for (const auto& l : lines) benchmark::DoNotOptimize(parse_stream_line(l));
  }
}
BENCHMARK(BM_ParseRecordedTurn)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
