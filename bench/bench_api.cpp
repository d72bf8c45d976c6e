// Model request costs that do not depend on the network: building the JSON body of a
// turn with large pictures (Base64 into the body), and the history's user text.
#include <benchmark/benchmark.h>

#include <random>

#include "ai/api/client.h"

namespace {

using namespace vorrel;

std::string random_bytes_of(size_t n) {
  std::mt19937 rng(7);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  out[0] = '\x89';
  return out;
}

// One text part and four pictures of the given size, as a vision task on a file entry sends them.
void BM_ChatBodyWithPictures(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  std::vector<ChatPart> parts{chat_part::Text{"描述这些图片"}};
  for (int i = 0; i < 4; ++i) parts.emplace_back(chat_part::Image{random_bytes_of(size)});
  const ApiProtocol protocol = state.range(1) ? ApiProtocol::Anthropic : ApiProtocol::Openai;
  for (auto _ : state) {
    auto body = build_chat_body(protocol, "vision-model", {}, parts, true);
    benchmark::DoNotOptimize(body.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(4 * size));
}
BENCHMARK(BM_ChatBodyWithPictures)
    ->Args({1 << 20, 1})
    ->Args({8 << 20, 1})
    ->Args({8 << 20, 0})
    ->Unit(benchmark::kMillisecond);

// A shared history near its size limit carried into a text turn.
void BM_ChatBodyWithHistory(benchmark::State& state) {
  std::vector<ApiMessage> history;
  for (int i = 0; i < 30; ++i) {
    history.push_back({"user", std::string(1000, 'q')});
    history.push_back({"assistant", std::string(1000, 'a')});
  }
  std::vector<ChatPart> parts{chat_part::Text{"继续"}};
  for (auto _ : state) {
    auto body = build_chat_body(ApiProtocol::Openai, "text-model", history, parts, false);
    benchmark::DoNotOptimize(body.data());
  }
}
BENCHMARK(BM_ChatBodyWithHistory)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
