#pragma once
// The real program with its task-library server listening on the test desktop (with
// notifications), and the install dialog laid out headless beside it, so that a drive
// clicks the dialog's controls where the mirror puts them.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "app/dialogs/install.h"
#include "app/dialogs/task_import.h"  // before X11, whose None is a macro
#include "smoke/mirrored_smoke.h"
#include "smoke/port_free.h"
#include "websrv/checks.h"

namespace vorrel::test {

inline size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

struct InstallDrive : MirroredSmoke<true> {
  std::string log() { return read_all(data.path() / "debug.log"); }
  // The program started with its task-library server listening. The port is fixed,
  // and any other copy of the program on this machine (other test runs) may hold it
  // for a while: the start is tried again once it is free.
  ::testing::AssertionResult start_serving(const std::function<void(Config&)>& settings) {
    for (int attempt = 1; attempt <= 10; ++attempt) {
      if (!wait_until([] { return port_free(TASK_LIBRARY_PORT); }, LONG_WAIT))
        return ::testing::AssertionFailure() << "port " << TASK_LIBRARY_PORT << " stays taken";
      const size_t listened = count_of(log(), "任务库服务已监听"), refused = count_of(log(), "任务库服务启动失败");
      if (auto r = start(settings); !r) return r;
      const auto answered = [&] {
        return count_of(log(), "任务库服务已监听") > listened || count_of(log(), "任务库服务启动失败") > refused;
      };
      if (!wait_until(answered, LONG_WAIT))
        return ::testing::AssertionFailure() << "the server neither listened nor failed";
      if (count_of(log(), "任务库服务已监听") > listened) return ::testing::AssertionSuccess();
      vorrel->stop();
      vorrel.reset();
    }
    return ::testing::AssertionFailure() << "the port was taken at every start";
  }
  // The mirror: the same windows and the dialog for `sub`, drawn headless at the
  // window's size.
  std::unique_ptr<TasksFixture> mirror_of(const Config& config, TaskSubmission sub) {
    auto m =
        std::make_unique<TasksFixture>(config, ImVec2{static_cast<float>(win->width), static_cast<float>(win->height)});
    m->app->history.tasks_open = false;
    m->app->install_skip_rules = install_starts_unlinked(config, sub);
    m->app->pending_install = std::move(sub);
    TasksFixture* raw = m.get();
    m->body = [this, raw] {
      raw->windows();
      FrameRequests out;
      install_dialog_frame(*raw->app, *raw->app, {static_cast<float>(win->width), static_cast<float>(win->height)},
                           out);
    };
    return m;
  }
  // The dialog above its buttons (which change as "添加" arms) in the mirror's
  // settled frame.
  Rect dialog_rect(TasksFixture& mirror) {
    for (int i = 0; i < 4; ++i) mirror.frame();
    const PaintOp* title = mirror.text("添加到 Vorrel");
    const PaintOp* cancel = mirror.hit("install-cancel");
    if (!title || !cancel) return {};
    const float w = install_layout(static_cast<float>(win->width), static_cast<float>(win->height)).width;
    return {{cancel->rect.max.x - w + 8, title->rect.min.y}, {cancel->rect.max.x, cancel->rect.min.y - 4}};
  }
  // Ctrl+Shift+V hides the shown window.
  ::testing::AssertionResult hide() {
    if (!xdotool({"key", "ctrl+shift+v"})) return ::testing::AssertionFailure() << "xdotool";
    if (!wait_until([&] { return !desk.find_window("Vorrel").value_or(WindowInfo{}).mapped; }, LONG_WAIT))
      return ::testing::AssertionFailure() << "the window stayed";
    return ::testing::AssertionSuccess();
  }
  // Waits until the log has `n` lines with `part`.
  bool logged(const std::string& part, size_t n = 1) {
    return wait_until([&] { return count_of(log(), part) >= n; }, LONG_WAIT);
  }
};

}  // namespace vorrel::test
