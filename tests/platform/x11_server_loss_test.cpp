// A lost X server ends the backend's loops with an error and fails its calls; the
// process goes on (Xlib would otherwise exit).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "platform/support/child_process.h"
#include "platform/support/x11_clients.h"
#include "platform/x11/clipboard_x11.h"
#include "platform/x11/formats_x11.h"
#include "platform/x11/hotkeys_x11.h"
#include "platform/x11/input_x11.h"
#include "platform/x11/keyhook_x11.h"

// Connections to a server that has gone cannot be closed (closing them would run
// Xlib's fatal I/O path), so the backend abandons them on purpose; the leak checker
// of the sanitizer build is told so for this test binary.
extern "C" const char* __lsan_default_suppressions() { return "leak:libX11.so\nleak:libxcb.so\n"; }

namespace vorrel::platform::x11 {
namespace {

using test::ChildProcess;
using test::wait_until;
using test::xdotool;
using namespace std::chrono_literals;

// Points DISPLAY at a server of our own for the life of the object.
class PrivateServer {
 public:
  PrivateServer() : server_({"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "640x480x24"}, "", true) {
    if (!wait_until([&] { return server_.poll_output().find('\n') != std::string::npos; }, 20s)) return;
    if (const char* old = std::getenv("DISPLAY")) old_ = old;
    setenv("DISPLAY", (":" + server_.output().substr(0, server_.output().find('\n'))).c_str(), 1);
    ready_ = true;
  }
  ~PrivateServer() {
    server_.stop();
    setenv("DISPLAY", old_.c_str(), 1);
  }
  bool ready() const { return ready_; }
  void kill() { server_.stop(); }

 private:
  ChildProcess server_;
  std::string old_;
  bool ready_ = false;
};

TEST(X11ServerLoss, LoopsEndAndCallsFailWithoutEndingTheProcess) {
  if (!std::getenv("DISPLAY")) GTEST_FAIL() << "needs Xvfb (run under scripts/with-xvfb)";
  PrivateServer server;
  ASSERT_TRUE(server.ready());
  auto clip = make_x11_clipboard();
  ASSERT_TRUE(clip) << clip.error().full_text();
  auto input = make_x11_input();
  ASSERT_TRUE(input) << input.error().full_text();

  std::atomic<int> changes{0}, presses{0};
  Result<void> clip_loop, hook_loop;
  std::thread clip_thread([&] { clip_loop = (*clip)->run_change_loop([&] { changes.fetch_add(1); }); });
  std::thread hook_thread([&] { hook_loop = (*input)->run_mouse_hook([&] { presses.fetch_add(1); }); });
  ASSERT_TRUE(wait_until([&] {
    (void)(*clip)->set_data({{ClipFormat::UnicodeText, utf8_to_utf16le("before")}});
    return changes.load() > 0;
  }));
  // The server goes once both loops run: libXi cannot survive a connection that
  // dies inside its first request, so the hook must be past its set-up.
  ASSERT_TRUE(wait_until([&] {
    xdotool({"click", "1"});
    return presses.load() > 0;
  }));

  server.kill();
  clip_thread.join();
  hook_thread.join();
  ASSERT_FALSE(clip_loop);
  EXPECT_EQ(clip_loop.error().message, "与 X 服务器的连接已断开");
  ASSERT_FALSE(hook_loop);
  EXPECT_EQ(hook_loop.error().message, "与 X 服务器的连接已断开");

  auto got = (*clip)->get_data(ClipFormat::UnicodeText, UINT64_MAX);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "与 X 服务器的连接已断开");
  EXPECT_FALSE((*clip)->is_format_available(ClipFormat::UnicodeText));
  (void)(*clip)->sequence_number();
  auto set = (*clip)->set_data({{ClipFormat::UnicodeText, utf8_to_utf16le("after")}});
  EXPECT_FALSE(set);
  EXPECT_FALSE((*input)->cursor_position());
  (*input)->set_main_window(1);
  EXPECT_FALSE((*input)->main_window_rect());
  (*input)->send_ctrl_v(1);
}

TEST(X11ServerLoss, HotkeyLoopAndNavigationHookEndAndTheirGrabsGo) {
  if (!std::getenv("DISPLAY")) GTEST_FAIL() << "needs Xvfb (run under scripts/with-xvfb)";
  PrivateServer server;
  ASSERT_TRUE(server.ready());
  auto hk = make_x11_hotkeys();
  ASSERT_TRUE(hk) << hk.error().full_text();
  ASSERT_TRUE((*hk)->register_hotkey(1, MOD_CTRL | MOD_SHIFT, 'V'));
  X11KeyHook hook;
  std::atomic<bool> ready{false};
  KeyHookHandlers h;
  h.wanted = [] { return true; };
  h.on_key = [](const GrabbedPress&) { return KeyDecision::Swallow; };
  h.on_ready = [&] { ready = true; };
  Result<void> hotkey_loop, hook_loop;
  std::thread hotkey_thread([&] { hotkey_loop = (*hk)->run_event_loop([](HotkeyEvent) {}); });
  std::thread hook_thread([&] { hook_loop = hook.run({{KEY_DOWN, false}}, h); });
  ASSERT_TRUE(wait_until([&] { return hook.grabbing(); }));

  server.kill();
  hotkey_thread.join();
  hook_thread.join();
  ASSERT_FALSE(hotkey_loop);
  EXPECT_EQ(hotkey_loop.error().message, "与 X 服务器的连接已断开");
  ASSERT_FALSE(hook_loop);
  EXPECT_EQ(hook_loop.error().message, "与 X 服务器的连接已断开");
  EXPECT_FALSE(hook.grabbing());
  EXPECT_FALSE((*hk)->register_hotkey(2, MOD_CTRL | MOD_SHIFT, 'Z'));
}

}  // namespace
}  // namespace vorrel::platform::x11
