// Requests per second of the task-library server for GET /api/ping, each on its own
// connection and one after another, as a page polling for the program would send them.
#include <benchmark/benchmark.h>

#include <string>

#include "websrv/raw_http.h"
#include "websrv/server_fixture.h"

namespace {

using namespace vorrel;

void BM_PingOneConnectionAtATime(benchmark::State& state) {
  test::ServerFixture server;
  std::string req = test::request("GET", "/api/ping", {"Host: " + server.host(), "Origin: http://localhost:5173"});
  for (auto _ : state) {
    auto reply = test::exchange(server.port(), req);
    if (!reply || reply->status != 200) {
      state.SkipWithError("ping failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PingOneConnectionAtATime)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
