#pragma once
// Shared plumbing of the X11 backend: one Display connection per long-lived thread,
// X errors recorded instead of ending the process, and waiting on a connection with a
// deadline. Internal to the backend.
#include <X11/Xlib.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "base/error.h"

namespace vorrel::platform::x11 {

using Clock = std::chrono::steady_clock;

// A connection to the X server named by DISPLAY. A lost server marks it dead instead
// of ending the process; every later call on it returns at once.
class Connection {
 public:
  static Result<std::unique_ptr<Connection>> open();
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Display* dpy() const { return dpy_; }
  ::Window root() const { return DefaultRootWindow(dpy_); }
  int fd() const { return ConnectionNumber(dpy_); }
  bool dead() const { return dead_.load(); }
  Atom atom(const char* name) const { return XInternAtom(dpy_, name, False); }

  // A small unmapped window of our own, for selections and properties.
  ::Window make_helper_window(long event_mask);

  // Waits until the connection (or `extra_fd` when >= 0) has input or `deadline`
  // passes; true when something can be read.
  bool wait_readable(Clock::time_point deadline, int extra_fd = -1) const;

 private:
  Connection() = default;
  static void on_io_error_exit(Display*, void* self);
  Display* dpy_ = nullptr;
  std::atomic<bool> dead_{false};
};

int on_x_error(Display* dpy, XErrorEvent* ev);

// Puts the backend's X error handlers in place (again): errors are recorded, never
// fatal. Every ErrorTrap does this; call it after toolkit calls that replace them.
void install_error_handlers();

// Held while a toolkit starts (GTK's initialisation replaces the process's X error
// handlers): no ErrorTrap is open meanwhile on any thread, and ours are put back
// when it goes, so no error of ours ever meets a toolkit's handler.
class ToolkitStart {
 public:
  ToolkitStart();
  ~ToolkitStart();
  ToolkitStart(const ToolkitStart&) = delete;
  ToolkitStart& operator=(const ToolkitStart&) = delete;
};

// Collects the X errors of the requests made on the calling thread between its
// construction and finish(); the error handler hands them here instead of exiting.
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* dpy);
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;
  // Waits for the server to process everything sent so far; the first error code
  // seen (0 when none).
  int finish();

 private:
  friend int on_x_error(Display*, XErrorEvent*);
  Display* dpy_;
  ErrorTrap* outer_;
  unsigned long first_serial_;
  int code_ = 0;
};

// A pipe that wakes a thread waiting in Connection::wait_readable.
struct WakePipe {
  WakePipe();
  ~WakePipe();
  WakePipe(const WakePipe&) = delete;
  WakePipe& operator=(const WakePipe&) = delete;
  bool ok() const { return read_end >= 0; }
  void poke() const;
  void drain() const;
  int read_end = -1, write_end = -1;
};

// Errors that no trap caught, counted since start (they are otherwise ignored).
uint64_t untrapped_x_errors();

}  // namespace vorrel::platform::x11
