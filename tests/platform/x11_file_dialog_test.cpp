// GTK's file chooser as the program opens it, driven the way a user does: xdotool
// finds the dialog, types a path over its field and presses Enter, or Escape.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "platform/contract/file_dialog_contract.h"
#include "platform/contract/tray_contract.h"
#include "platform/support/x11_clients.h"
#include "platform/x11/file_dialog_x11.h"
#include "platform/x11/tray_x11.h"

namespace vorrel::platform::contract {
namespace {

using namespace std::chrono_literals;

// The dialog's window once it is on the screen; 0 when none came within `limit`.
uint64_t dialog_window(std::chrono::milliseconds limit = 30s) {
  auto out = test::run_output({"xdotool", "search", "--sync", "--onlyvisible", "--classname", "vorrel-file-dialog"}, {},
                              limit);
  if (!out || out->empty()) return 0;
  return std::stoull(out->substr(0, out->find('\n')));
}

struct GtkDialogUser {
  static const char* unavailable() {
    return std::getenv("DISPLAY") ? nullptr : "needs an X display (run under scripts/with-xvfb)";
  }
  std::unique_ptr<FileDialog> make() { return x11::make_x11_file_dialog({}); }

  void will_type(const std::filesystem::path& p) {
    // Ctrl+L puts the keyboard in the location field at once (a typed "/" opens it too,
    // but the keys that follow it are lost while it opens).
    act({{"key", "ctrl+l"}, {"key", "ctrl+a"}, {"type", "--delay", "2", p.string()}}, "Return");
  }
  void will_accept(const std::string&) { act({}, "Return"); }
  void will_cancel() { act({}, "Escape"); }
  void finish() {
    if (user.valid()) {
      EXPECT_TRUE(user.get()) << "the dialog did not come up or did not close";
    }
    // Keys sent to the dialog's window can stay down on the server once the dialog is
    // gone: released here, so that no later client (or test) on the display finds them held.
    test::xdotool({"keyup", "Return", "Escape"});
  }

  // Once the dialog is up and has the keyboard, each step is one xdotool run; then
  // `last` is pressed until the dialog goes, as a user presses Enter again when the
  // chooser, still reading the typed folder, let the first one pass.
  void act(std::vector<std::vector<std::string>> steps, std::string last) {
    user = std::async(std::launch::async, [steps = std::move(steps), last = std::move(last)] {
      uint64_t w = dialog_window();
      if (!w || !test::xdotool({"windowfocus", "--sync", std::to_string(w)})) return false;
      for (const auto& s : steps) {
        if (!test::xdotool(s)) return false;
      }
      for (int i = 0; i < 10; ++i) {
        // Sent to the dialog only: once it is gone the key goes nowhere.
        test::xdotool({"key", "--window", std::to_string(w), last});
        if (test::wait_until([&] { return !test::xdotool({"getwindowname", std::to_string(w)}); }, 3000ms)) {
          return true;
        }
      }
      return false;
    });
  }
  std::future<bool> user;
};

}  // namespace

INSTANTIATE_TYPED_TEST_SUITE_P(X11, FileDialogContract, GtkDialogUser);

namespace {

class X11FileDialogWithTray : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* why = GtkDialogUser::unavailable()) GTEST_FAIL() << why;
    tray = std::make_unique<TrayThread>(x11::make_x11_tray());
    auto made = tray->call([](Tray& t) {
      return t.create(solid_icon(16, 1, 2, 3), "Vorrel", {{"q", "退出"}}, [](const std::string&) {});
    });
    ASSERT_TRUE(made) << made.error().full_text();
  }
  void TearDown() override { tray.reset(); }
  std::unique_ptr<TrayThread> tray;
  GtkDialogUser user;
  test::TempDir dir;
};

// Once the tray runs GTK, the dialog is shown by the tray's thread and its answer
// comes back to the caller.
TEST_F(X11FileDialogWithTray, TheTraysThreadShowsTheDialogAndTheAnswerComesBack) {
  auto dialog = user.make();
  const auto file = dir.path() / "pack.json";
  test::write_all(file, "{}");
  user.will_type(file);
  auto picked = dialog->open_file({"", FileFilter{"JSON 文件", {"json"}}, ""});
  user.finish();
  EXPECT_EQ(shown(picked), file.string());

  user.will_cancel();
  auto cancelled = dialog->save_file({"", std::nullopt, "vorrel-tasks.json"});
  user.finish();
  EXPECT_EQ(shown(cancelled), "cancelled");
}

// A tray thread that does not come round fails the dialog within a bound instead of
// leaving the window waiting, and the dialog it was asked for never comes up later.
TEST_F(X11FileDialogWithTray, AStalledTrayThreadFailsTheDialogInsteadOfHanging) {
  auto dialog = user.make();
  std::promise<void> release, stalling;
  auto stalled = std::async(std::launch::async, [&] {
    return tray->call([&](Tray&) {
      stalling.set_value();
      release.get_future().wait();
      return 0;
    });
  });
  stalling.get_future().wait();
  auto got = dialog->open_file({});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().full_text(), "无法打开文件对话框: 托盘线程没有响应");
  release.set_value();
  stalled.get();
  tray->call([](Tray& t) {
    t.pump();
    return 0;
  });
  EXPECT_EQ(dialog_window(500ms), 0u);
}

}  // namespace
}  // namespace vorrel::platform::contract
