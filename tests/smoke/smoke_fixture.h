#pragma once
// What every smoke test of the real program shares: one private desktop for the
// suite, its own data and runtime folders per test, and the program's debug.log
// printed when a test fails.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <string>

#include "platform/support/child_process.h"
#include "smoke/desktop_session.h"
#include "support/temp_dir.h"

namespace vorrel::test {

// The machine is shared with other builds: generous waits, never a sleep.
inline constexpr auto LONG_WAIT = std::chrono::seconds(60);

// Moves the pointer to (x, y) of the screen and waits until it is there. xdotool's
// --sync waits for a motion, which a move to where the pointer is never makes.
inline bool move_pointer_to(int x, int y) {
  const auto at = run_output({"xdotool", "getmouselocation", "--shell"});
  const bool there = at && at->find("X=" + std::to_string(x) + "\n") != std::string::npos &&
                     at->find("Y=" + std::to_string(y) + "\n") != std::string::npos;
  return there || run_output({"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y)}).has_value();
}

template <bool Notifications>
struct SmokeFixture : ::testing::Test {
  static inline DesktopSession* session = nullptr;
  static void SetUpTestSuite() { session = new DesktopSession(Notifications); }
  static void TearDownTestSuite() {
    delete session;
    session = nullptr;
  }
  TempDataDir data;
  TempDir runtime;
  DesktopSession& desk = *session;

  void SetUp() override {
    ASSERT_TRUE(desk.ready()) << desk.error();
    setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("XDG_DATA_HOME");
  }
  void TearDown() override {
    unsetenv("XDG_RUNTIME_DIR");
    if (this->HasFailure() && std::filesystem::exists(data.path() / "debug.log"))
      std::cerr << read_all(data.path() / "debug.log");
  }

  // The program's window as the X server has it once it is mapped and `cond` holds.
  std::optional<WindowInfo> window_when(const std::function<bool(const WindowInfo&)>& cond) {
    std::optional<WindowInfo> w;
    const bool ok = wait_until(
        [&] {
          w = desk.find_window("Vorrel");
          return w && w->mapped && cond(*w);
        },
        LONG_WAIT);
    return ok ? w : std::nullopt;
  }
};

}  // namespace vorrel::test
