#pragma once
// A task-library server on a free loopback port, served on its own thread for the
// life of the fixture, with a clock the test steps and counters for what it showed.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "support/temp_dir.h"
#include "websrv/server.h"

namespace vorrel::test {

// The program as the server sees it: an intake switch and counters.
struct TestHost : TaskLibraryHost {
  std::atomic<bool> accepting{true};
  std::atomic<int> shown{0};
  std::atomic<int> repaints{0};
  bool accepting_submissions() override { return accepting.load(); }
  void show_window() override { ++shown; }
  void request_repaint() override { ++repaints; }
};

class ServerFixture {
 public:
  // Long time-outs unless a test is about them: a busy machine may be slow to send.
  explicit ServerFixture(std::chrono::milliseconds read_timeout = std::chrono::seconds(60),
                         std::chrono::milliseconds write_timeout = std::chrono::seconds(60));
  ~ServerFixture();

  uint16_t port() const { return server_->port(); }
  std::string host() const { return "127.0.0.1:" + std::to_string(port()); }
  void advance(std::chrono::milliseconds d) { offset_ms_ += d.count(); }
  // debug.log as written so far.
  std::string log() const;
  size_t rate_table_size() const { return server_->rate_table_size(); }

  TempDataDir data;
  std::shared_ptr<TestHost> program = std::make_shared<TestHost>();
  SubmissionReceiver submissions;

 private:
  std::atomic<int64_t> offset_ms_{0};
  MonoClock::time_point base_ = MonoClock::now();
  std::unique_ptr<TaskLibraryServer> server_;
  std::thread thread_;
};

// A request with the given head lines; a Content-Length line is added for a body
// unless one of the lines declares a length or chunks.
std::string request(std::string_view method, std::string_view target, const std::vector<std::string>& lines,
                    std::string_view body = {});

}  // namespace vorrel::test
