#pragma once
// Shared pieces of the model API tests: short time-outs, recorded back-off waits,
// and configurations that point at the mock server.
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "ai/api/client.h"
#include "ai/api/input.h"
#include "config/config.h"
#include "config/tasks.h"
#include "db/item.h"
#include "support/mock_model_server.h"
#include "support/sanitizer.h"

namespace vorrel::test {

// The time-out of requests that are meant to finish: 5 s, longer in sanitizer builds,
// where a 32 MiB reply alone takes several seconds to arrive.
inline constexpr std::chrono::milliseconds TEST_REQUEST_TIMEOUT{5000 * SANITIZER_SLOWDOWN};

// Shortens the time-outs for the life of the object and records each back-off wait
// instead of sleeping it.
class ScopedApiTimings {
 public:
  explicit ScopedApiTimings(std::chrono::milliseconds request_timeout = TEST_REQUEST_TIMEOUT) : saved_(api_timings()) {
    ApiTimings t;
    t.request_timeout = request_timeout;
    t.model_list_timeout = request_timeout;
    t.sleep = [this](std::chrono::milliseconds d) {
      std::lock_guard lk(mu_);
      waits_.push_back(d);
    };
    set_api_timings(t);
  }
  ~ScopedApiTimings() { set_api_timings(saved_); }
  std::vector<std::chrono::milliseconds> waits() {
    std::lock_guard lk(mu_);
    return waits_;
  }

 private:
  ApiTimings saved_;
  std::mutex mu_;
  std::vector<std::chrono::milliseconds> waits_;
};

// True while the client's end of a loopback connection, by its port, is still open
// on our side: established, or waiting for us to close after the server did. Read
// from the kernel's table, where a close shows at once.
inline bool client_connection_open(int client_port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    auto colon = local.find(':');
    if (colon == std::string::npos || std::stoi(local.substr(colon + 1), nullptr, 16) != client_port) continue;
    if (state == "01" || state == "08") return true;
  }
  return false;
}

inline ModelConfig mock_config(const MockModelServer& server, ApiProtocol protocol, std::string suffix = "") {
  ModelConfig c;
  c.name = "mock";
  c.protocol = protocol;
  c.base_url = server.base_url() + suffix;
  c.api_key = "sk-test-key-123";
  c.model = "text-model";
  c.vision_model = "vision-model";
  return c;
}

// An entry (id 7) of text or of a file list, and a task of the given kind.
inline ClipItem text_item(std::string content) {
  ClipItem item;
  item.id = 7;
  item.kind = ItemKind::Text;
  item.content = std::move(content);
  return item;
}
inline ClipItem files_item(std::string content) {
  ClipItem item = text_item(std::move(content));
  item.kind = ItemKind::Files;
  return item;
}

// The same as a model request reads them.
inline EntryInput text_input(std::string content) { return {EntryInput::Kind::Text, std::move(content), std::nullopt}; }
inline EntryInput files_input(std::string content) {
  return {EntryInput::Kind::Files, std::move(content), std::nullopt};
}

inline AiTask task_of(TaskKind kind, std::string prompt) {
  AiTask t;
  t.name = "任务";
  t.kind = kind;
  t.prompt = std::move(prompt);
  t.no_thinking = false;
  return t;
}

}  // namespace vorrel::test
