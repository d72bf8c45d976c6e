#pragma once
// The loopback task-library server: a web page (the task-library site, or a page or
// program on this machine) hands the program a task pack, which waits as a
// TaskSubmission for the user's confirmation; a ping tells the page that the
// program runs and whether it accepts packs now.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/clip_consumer.h"
#include "app/shared_state.h"
#include "app/submission.h"
#include "app/ui_message.h"
#include "base/channel.h"
#include "base/error.h"
#include "base/time.h"
#include "config/library.h"
#include "websrv/checks.h"

namespace vorrel {

// Long enough for any client that sends its request at once (browsers, curl); short
// enough that a client which connects and stays silent delays the next one briefly.
inline constexpr std::chrono::seconds TASK_LIBRARY_CONNECTION_TIMEOUT{2};

// What the server thread owns for its life besides the socket.
struct TaskLibraryServerContext {
  SubmissionSender submissions;
  std::shared_ptr<SharedState> shared;
  std::shared_ptr<GuiContext> gui;
  SetWindowVisible set_window_visible;
  std::string site_origin{SITE_ORIGIN};
  // The rate limit's clock; tests step it.
  std::function<MonoClock::time_point()> now = [] { return MonoClock::now(); };
  // How long one connection may take, from its acceptance to the end of its answer.
  std::chrono::seconds connection_timeout = TASK_LIBRARY_CONNECTION_TIMEOUT;
};

// One bound server. Connections are served one at a time; each gets one short
// deadline for reading the request and writing the answer and is closed after that
// one answer ("Connection: close"), so an idle or slow client holds the server for
// a few seconds at most.
class TaskLibraryServer {
 public:
  explicit TaskLibraryServer(TaskLibraryServerContext context);
  ~TaskLibraryServer();
  TaskLibraryServer(const TaskLibraryServer&) = delete;
  TaskLibraryServer& operator=(const TaskLibraryServer&) = delete;

  // Binds and listens; port 0 takes a free one. The error's message is the system's.
  Result<void> bind(const std::string& address, uint16_t port);
  uint16_t port() const;
  // Serves until stop() or until accepting fails.
  void serve();
  // Any thread.
  void stop();
  // Sources in the rate table now. Only while serve() is not running.
  size_t rate_table_size() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Thread body: binds to `address`:`port`, logs, serves until receiving fails, logs the
// end. A failed bind is logged and ends the thread; the program goes on without it.
void task_library_server_thread(TaskLibraryServerContext context, std::string address, uint16_t port);

// Starts task_library_server_thread detached. The program passes TASK_LIBRARY_ADDRESS,
// TASK_LIBRARY_PORT and SITE_ORIGIN.
void start_task_library_server(SubmissionSender submissions, std::shared_ptr<SharedState> shared,
                               std::shared_ptr<GuiContext> gui, SetWindowVisible set_window_visible,
                               std::string address, uint16_t port, std::string site_origin);

}  // namespace vorrel
