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

#include "base/error.h"
#include "base/thread.h"
#include "base/time.h"
#include "websrv/checks.h"
#include "websrv/connections.h"
#include "websrv/host.h"
#include "websrv/submission.h"

namespace vorrel {

// Long enough for any client that sends its request at once (browsers, curl); short
// enough that a client which connects and stays silent is soon let go.
inline constexpr std::chrono::seconds TASK_LIBRARY_READ_TIMEOUT{2};
// For writing one answer, counted from its start.
inline constexpr std::chrono::seconds TASK_LIBRARY_WRITE_TIMEOUT{2};

// What the server thread owns for its life besides the socket.
struct TaskLibraryServerContext {
  SubmissionSender submissions;
  std::shared_ptr<TaskLibraryHost> host;
  std::string site_origin{SITE_ORIGIN};
  // The rate limit's clock; tests step it.
  std::function<MonoClock::time_point()> now = [] { return MonoClock::now(); };
  // From a connection's acceptance to the end of its request.
  std::chrono::milliseconds read_timeout = TASK_LIBRARY_READ_TIMEOUT;
  std::chrono::milliseconds write_timeout = TASK_LIBRARY_WRITE_TIMEOUT;
};

// One bound server. Requests are read side by side (see ConnectionLoop) and
// answered one at a time; each connection carries one request and is closed after
// its answer ("Connection: close").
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

// Binds `server` to `address`:`port`, logs, serves until stopped, logs the end. A
// failed bind is logged and returns; the program goes on without the server.
void serve_task_library(TaskLibraryServer& server, const std::string& address, uint16_t port,
                        const std::string& site_origin);

// The server on a thread of its own. Going away it stops the accept loop (a server
// not yet bound never serves) and joins the thread.
class TaskLibraryThread {
 public:
  ~TaskLibraryThread();
  TaskLibraryThread(const TaskLibraryThread&) = delete;
  TaskLibraryThread& operator=(const TaskLibraryThread&) = delete;

 private:
  TaskLibraryThread() = default;
  friend Result<std::unique_ptr<TaskLibraryThread>> start_task_library_server(SubmissionSender,
                                                                              std::shared_ptr<TaskLibraryHost>,
                                                                              std::string, uint16_t, std::string);
  std::shared_ptr<TaskLibraryServer> server_;
  Thread thread_;
};

// Starts serve_task_library on its thread. The program passes TASK_LIBRARY_ADDRESS,
// TASK_LIBRARY_PORT and SITE_ORIGIN.
Result<std::unique_ptr<TaskLibraryThread>> start_task_library_server(SubmissionSender submissions,
                                                                     std::shared_ptr<TaskLibraryHost> host,
                                                                     std::string address, uint16_t port,
                                                                     std::string site_origin);

}  // namespace vorrel
