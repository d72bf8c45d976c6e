/*
 * Opens X connections that survive a lost server, and sorts X errors to the code watching for
 * them. Each thread links its open ErrorTraps from current_trap outwards, and on_x_error walks
 * that chain. Traps share handler_change while a ToolkitStart takes it alone. wait_readable sleeps
 * on a connection, and a WakePipe can end that sleep early.
 */
#include "platform/x11/display_x11.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

namespace vorrel::platform::x11 {

namespace {

thread_local ErrorTrap* current_trap = nullptr;
// Open traps share it (the outermost one of each thread holds it); a toolkit's start
// takes it alone.
std::shared_mutex handler_change;
std::atomic<uint64_t> stray_errors{0};

// After this returns, Xlib calls the display's exit handler; open() sets that to on_io_error_exit,
// so the process goes on.
int on_io_error(Display*) { return 0; }

void init_xlib_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    install_error_handlers();
  });
}

}  // namespace

void install_error_handlers() {
  // GLFW sets the handler back to Xlib's default (which exits) after its own traps,
  // and GTK puts in its own: ours must be there whenever one of our requests fails.
  XSetErrorHandler(on_x_error);
  XSetIOErrorHandler(on_io_error);
}

// Serials choose between nested traps: with an inner trap from 120 and an outer from 100, an error
// at 110 goes to the outer. Later codes never replace the first.
int on_x_error(Display* dpy, XErrorEvent* ev) {
  for (ErrorTrap* t = current_trap; t; t = t->outer_) {
    if (t->dpy_ == dpy && ev->serial >= t->first_serial_) {
      if (t->code_ == 0) t->code_ = ev->error_code;
      return 0;
    }
  }
  stray_errors.fetch_add(1);
  return 0;
}

uint64_t untrapped_x_errors() { return stray_errors.load(); }

ToolkitStart::ToolkitStart() { handler_change.lock(); }

ToolkitStart::~ToolkitStart() {
  install_error_handlers();
  handler_change.unlock();
}

// Only a thread's outermost trap locks, as taking a shared_mutex twice on one thread is undefined.
// Traps must close in reverse order on their own thread.
ErrorTrap::ErrorTrap(Display* dpy) : dpy_(dpy), outer_(current_trap), first_serial_(0) {
  if (!outer_) handler_change.lock_shared();
  first_serial_ = NextRequest(dpy);
  install_error_handlers();
  current_trap = this;
}

ErrorTrap::~ErrorTrap() {
  // Errors arrive late, so the sync runs while this trap is still current; afterwards they would
  // reach an outer trap or count as stray.
  XSync(dpy_, False);
  current_trap = outer_;
  if (!outer_) handler_change.unlock_shared();
}

int ErrorTrap::finish() {
  XSync(dpy_, False);
  return code_;
}

Result<std::unique_ptr<Connection>> Connection::open() {
  init_xlib_once();
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return fail("未设置 DISPLAY");
  std::unique_ptr<Connection> c(new Connection());
  c->dpy_ = XOpenDisplay(nullptr);
  if (!c->dpy_) return fail(std::string("无法连接 X 显示 ") + name);
  XSetIOErrorExitHandler(c->dpy_, &Connection::on_io_error_exit, c.get());
  return c;
}

void Connection::on_io_error_exit(Display*, void* self) { static_cast<Connection*>(self)->dead_.store(true); }

Connection::~Connection() {
  if (!dpy_) return;
  // Xlib's calls on a lost connection misuse its lock; only the socket is released.
  if (dead()) {
    close(ConnectionNumber(dpy_));
    return;
  }
  XCloseDisplay(dpy_);
}

::Window Connection::make_helper_window(long event_mask) {
  XSetWindowAttributes attrs{};
  attrs.event_mask = event_mask;
  attrs.override_redirect = True;
  return XCreateWindow(dpy_, root(), -10, -10, 1, 1, 0, 0, InputOnly, CopyFromParent, CWEventMask | CWOverrideRedirect,
                       &attrs);
}

bool Connection::wait_readable(Clock::time_point deadline, int extra_fd) const {
  if (dead()) return false;
  XFlush(dpy_);
  // Events already in Xlib's queue no longer make the socket readable, so poll alone would sleep
  // past them.
  if (XPending(dpy_) > 0) return true;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left < 0) return false;
    pollfd fds[2] = {{ConnectionNumber(dpy_), POLLIN, 0}, {extra_fd, POLLIN, 0}};
    // The added millisecond makes up for rounding down: with 0.4 ms left, a timeout of 0 would
    // spin.
    int n = poll(fds, extra_fd >= 0 ? 2 : 1, static_cast<int>(left) + 1);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
    if (n == 0 && Clock::now() >= deadline) return false;
  }
}

WakePipe::WakePipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    read_end = fds[0];
    write_end = fds[1];
  }
}

WakePipe::~WakePipe() {
  if (read_end >= 0) close(read_end);
  if (write_end >= 0) close(write_end);
}

void WakePipe::poke() const {
  char b = 1;
  // A full pipe refuses the byte harmlessly, since the unread ones already wake the reader.
  [[maybe_unused]] auto n = write(write_end, &b, 1);
}

void WakePipe::drain() const {
  char buf[64];
  while (read(read_end, buf, sizeof buf) > 0) {
  }
}

}  // namespace vorrel::platform::x11
