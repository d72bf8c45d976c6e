/*
 * Joins the task-library server to the running program. An adapter answers the server from the
 * shared state, the window callback and the GUI, and the start function hands it over together
 * with the fixed address, port and origin.
 */
#include "app/shell/web_host.h"

#include <string>

#include "config/debug_log.h"
#include "websrv/server.h"

namespace vorrel {

namespace {

class ProgramHost : public TaskLibraryHost {
 public:
  ProgramHost(std::shared_ptr<SharedState> shared, std::shared_ptr<GuiContext> gui, SetWindowVisible show)
      : shared_(std::move(shared)), gui_(std::move(gui)), show_(std::move(show)) {}
  // Read anew at each call, so a change of the flag counts without restarting the server.
  bool accepting_submissions() override { return shared_->accept_web_tasks.load(); }
  void show_window() override {
    // Calling an empty std::function would throw, so without a callback the request does nothing.
    if (show_) show_(true);
  }
  void request_repaint() override {
    if (gui_) gui_->request_repaint();
  }

 private:
  std::shared_ptr<SharedState> shared_;
  std::shared_ptr<GuiContext> gui_;
  SetWindowVisible show_;
};

}  // namespace

std::shared_ptr<TaskLibraryHost> make_task_library_host(std::shared_ptr<SharedState> shared,
                                                        std::shared_ptr<GuiContext> gui, SetWindowVisible show) {
  return std::make_shared<ProgramHost>(std::move(shared), std::move(gui), std::move(show));
}

std::shared_ptr<void> start_program_task_library(SubmissionSender submissions, std::shared_ptr<SharedState> shared,
                                                 std::shared_ptr<GuiContext> gui, SetWindowVisible show) {
  auto running = start_task_library_server(
      std::move(submissions), make_task_library_host(std::move(shared), std::move(gui), std::move(show)),
      std::string(TASK_LIBRARY_ADDRESS), TASK_LIBRARY_PORT, std::string(SITE_ORIGIN));
  if (!running) {
    debug_log(running.error().full_text());
    return nullptr;
  }
  // The untyped pointer keeps the deleter of TaskLibraryThread, so dropping the last reference
  // still runs its destructor.
  return std::shared_ptr<TaskLibraryThread>(std::move(*running));
}

}  // namespace vorrel
