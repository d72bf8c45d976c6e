// Cost of reading and writing a large config.json (1,000 tasks).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "config/config.h"
#include "platform/fake/secret_fake.h"

namespace {

using namespace vorrel;

// Builds a configuration of three models and 1,000 tasks and times parsing, serializing and saving
// it. The setup stays outside the timed loops: the parse benchmark serializes once, then reads
// that text back with the same secret object.
Config large_config() {
  Config c = default_config();
  for (int i = 0; i < 3; ++i) {
    ModelConfig m = default_model_config();
    m.name = "model " + std::to_string(i);
    m.api_key = "sk-" + std::string(40, static_cast<char>('a' + i));
    c.models.push_back(m);
  }
  // Drops the default tasks, so that the count is exactly 1,000.
  c.tasks.clear();
  for (int i = 0; i < 1000; ++i) {
    AiTask t;
    t.name = "任务 " + std::to_string(i);
    // Cycles through the values 0 to 3, 250 tasks each. The rule below goes to every tenth task,
    // 100 in all.
    t.kind = static_cast<TaskKind>(i % 4);
    t.prompt = "请处理以下内容，保持原有格式，只输出结果：\n\n{content}\n" + std::string(200, 'x');
    t.rule = i % 10 == 0 ? "URL" : "";
    c.tasks.push_back(std::move(t));
  }
  return c;
}

void BM_ParseConfig(benchmark::State& state) {
  platform::fake::FakeSecret secret;
  std::string text = serialize_config(large_config(), secret).value();
  for (auto _ : state) {
    auto c = parse_config(text, secret);
    benchmark::DoNotOptimize(c);
  }
  // Counts the whole text once per iteration, which gives a rate in bytes per second.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseConfig)->Unit(benchmark::kMillisecond);

void BM_SerializeConfig(benchmark::State& state) {
  platform::fake::FakeSecret secret;
  Config c = large_config();
  for (auto _ : state) {
    auto text = serialize_config(c, secret);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_SerializeConfig)->Unit(benchmark::kMillisecond);

void BM_SaveConfig(benchmark::State& state) {
  auto dir = std::filesystem::temp_directory_path() / ("vorrel-bench-config-" + std::to_string(std::rand()));
  std::filesystem::create_directories(dir);
  // save_config takes no path, so the variable is set before the first save, and unset before the
  // directory it names is removed.
  setenv("VORREL_DATA_DIR", dir.c_str(), 1);
  platform::fake::FakeSecret secret;
  Config c = large_config();
  for (auto _ : state) {
    auto r = save_config(c, secret);
    if (!r) state.SkipWithError(r.error().full_text().c_str());
  }
  unsetenv("VORREL_DATA_DIR");
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SaveConfig)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
