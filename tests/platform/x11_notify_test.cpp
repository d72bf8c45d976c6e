// Notifications through libnotify on a private session bus, received by the tests'
// notification service, which prints each one.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <mutex>
#include <sstream>

#include "platform/contract/notify_contract.h"
#include "platform/support/child_process.h"
#include "platform/x11/notify_x11.h"

namespace vorrel::platform::contract {
namespace {

using test::ChildProcess;
using test::wait_until;
using namespace std::chrono_literals;

// A private bus with the service on it, so no desktop notification daemon answers.
class LibnotifyBackend {
 public:
  static const char* unavailable() {
    return std::getenv("DISPLAY") ? nullptr : "needs the desktop test harness (run under scripts/with-xvfb)";
  }
  LibnotifyBackend() {
    bus_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--print-address=1"}, std::string{}, true);
    EXPECT_TRUE(wait_until([&] { return bus_->poll_output().find('\n') != std::string::npos; }, 10s));
    std::string address = bus_->output().substr(0, bus_->output().find('\n'));
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    server_ = std::make_unique<ChildProcess>(std::vector<std::string>{VORREL_NOTIFY_SERVICE}, std::string{}, true);
    EXPECT_TRUE(wait_until([&] { return server_->poll_output().find("ready\n") != std::string::npos; }, 10s));
  }
  std::unique_ptr<Notify> make() {
    return std::make_unique<x11::LibnotifyNotify>("Vorrel", [this](const std::string& e) {
      std::lock_guard lk(mu_);
      errors_.push_back(e);
    });
  }
  // (title, body) of each notification the service got.
  std::vector<std::pair<std::string, std::string>> shown() {
    std::vector<std::pair<std::string, std::string>> out;
    const std::string& text = server_->poll_output();
    // Whole lines only: the last one may still be on its way.
    std::istringstream in(text.substr(0, text.rfind('\n') + 1));
    std::string line;
    while (std::getline(in, line)) {
      if (!line.starts_with("notify ")) continue;
      auto tab = line.find('\t', 7);
      if (tab == std::string::npos) continue;
      out.emplace_back(line.substr(7, tab - 7), line.substr(tab + 1));
    }
    return out;
  }
  std::vector<std::string> errors() {
    std::lock_guard lk(mu_);
    return errors_;
  }

 private:
  std::unique_ptr<ChildProcess> bus_, server_;
  std::mutex mu_;
  std::vector<std::string> errors_;
};

INSTANTIATE_TYPED_TEST_SUITE_P(X11, NotifyContract, LibnotifyBackend);

}  // namespace
}  // namespace vorrel::platform::contract
