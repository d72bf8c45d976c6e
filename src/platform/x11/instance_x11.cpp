/*
 * Decides by a file lock whether this process is the first instance, and can bring the window of
 * another one to the front. acquire() keeps the locked descriptor in `fd_` until destruction.
 * show_existing_window() uses no member: it opens a connection for the call, walks the window tree
 * and accepts a window only if its title, its process's user and its executable all match. It then
 * maps the window and asks the window manager to activate it.
 */
#include "platform/x11/instance_x11.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/paths.h"
#include "platform/x11/display_x11.h"

namespace vorrel::platform::x11 {

namespace {

std::optional<std::string> window_title(const Connection& c, ::Window w) {
  Atom utf8 = c.atom("UTF8_STRING");
  Atom type;
  int format;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  std::optional<std::string> out;
  // The length counts 32-bit units, so 256 reads up to 1024 bytes. Windows without a UTF-8 name
  // fall through to the older WM_NAME.
  if (XGetWindowProperty(c.dpy(), w, c.atom("_NET_WM_NAME"), 0, 256, False, utf8, &type, &format, &n, &after, &data) ==
          Success &&
      data && type == utf8 && format == 8) {
    out = std::string(reinterpret_cast<char*>(data), n);
  }
  // Freed apart from the checks above: a property of another format can return data too.
  if (data) XFree(data);
  if (out) return out;
  char* name = nullptr;
  if (XFetchName(c.dpy(), w, &name) && name) {
    out = std::string(name);
    XFree(name);
  }
  return out;
}

std::optional<long> window_pid(const Connection& c, ::Window w) {
  Atom type;
  int format;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  std::optional<long> out;
  if (XGetWindowProperty(c.dpy(), w, c.atom("_NET_WM_PID"), 0, 1, False, XA_CARDINAL, &type, &format, &n, &after,
                         &data) == Success &&
      data && format == 32 && n == 1) {
    // Xlib hands out format 32 items as longs, 8 bytes each on 64-bit systems, whatever their size
    // on the wire.
    out = *reinterpret_cast<long*>(data);
  }
  if (data) XFree(data);
  return out;
}

// The window's process runs as this user and is this same program.
bool ours(long pid) {
  // A window of this very process is not another instance.
  if (pid <= 0 || pid == getpid()) return false;
  std::string proc = "/proc/" + std::to_string(pid);
  struct stat st {};
  if (stat(proc.c_str(), &st) != 0 || st.st_uid != getuid()) return false;
  std::error_code ec;
  // Fails when the process has ended meanwhile; it then counts as not ours.
  auto exe = std::filesystem::read_symlink(proc + "/exe", ec);
  auto self = executable_path();
  return !ec && self && exe == *self;
}

// Our windows at the top level and one level down (window managers put a frame
// around mapped windows).
void find_windows(const Connection& c, ::Window parent, int depth, const std::string& title,
                  std::vector<::Window>& out) {
  ::Window root_ret, parent_ret;
  ::Window* children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(c.dpy(), parent, &root_ret, &parent_ret, &children, &n)) return;
  for (unsigned i = 0; i < n; ++i) {
    ::Window w = children[i];
    // A window without a title never matches. The title is compared first, so /proc is read only
    // for likely windows.
    if (window_title(c, w) == title) {
      if (auto pid = window_pid(c, w); pid && ours(*pid)) out.push_back(w);
    } else if (depth > 0) {
      // Started at the root with depth 1, this looks at the root's children and their children,
      // and no deeper.
      find_windows(c, w, depth - 1, title, out);
    }
  }
  if (children) XFree(children);
}

}  // namespace

std::filesystem::path lock_folder(const std::filesystem::path& fallback_dir) {
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  // The error_code overload keeps an unreadable path from throwing; it falls back instead.
  if (run && *run && std::filesystem::path(run).is_absolute() && std::filesystem::is_directory(run, ec)) return run;
  return fallback_dir;
}

X11Instance::~X11Instance() {
  // Closing drops the lock. The kernel does the same when the process dies, so a leftover file
  // does not block the next start.
  if (fd_ >= 0) close(fd_);
}

Result<bool> X11Instance::acquire(const std::string& name, const std::filesystem::path& fallback_dir) {
  auto dir = lock_folder(fallback_dir);
  std::error_code ec;
  // The error is not looked at: if the folder is missing, open() below fails and reports it.
  std::filesystem::create_directories(dir, ec);
  auto path = dir / (name + ".lock");
  // O_CLOEXEC: a child that inherited the descriptor would keep the lock after we exit.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(errno_error("无法打开单实例锁文件 " + path.string(), errno));
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved because close() may overwrite errno.
    int err = errno;
    close(fd);
    // Held elsewhere is an answer, not an error.
    if (err == EWOULDBLOCK) return false;
    return fail(errno_error("无法锁定单实例锁文件 " + path.string(), err));
  }
  fd_ = fd;
  return true;
}

bool X11Instance::show_existing_window(const std::string& title) {
  auto opened = Connection::open();
  if (!opened) return false;
  auto& c = **opened;
  // Covers the walk too, since windows can vanish between being listed and being asked.
  ErrorTrap trap(c.dpy());
  std::vector<::Window> found;
  find_windows(c, c.root(), 1, title, found);
  if (found.empty()) {
    trap.finish();
    return false;
  }
  ::Window w = found.front();
  // The running instance's own show would set these; a map from here must too.
  Atom states[] = {c.atom("_NET_WM_STATE_ABOVE"), c.atom("_NET_WM_STATE_SKIP_TASKBAR"),
                   c.atom("_NET_WM_STATE_SKIP_PAGER")};
  XWindowAttributes attrs;
  // The window manager reads _NET_WM_STATE when a window is mapped, so it is written only while
  // unmapped and before XMapRaised.
  if (XGetWindowAttributes(c.dpy(), w, &attrs) && attrs.map_state == IsUnmapped) {
    // Format 32 data is passed as longs, which Atom matches.
    XChangeProperty(c.dpy(), w, c.atom("_NET_WM_STATE"), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(states), 3);
  }
  XMapRaised(c.dpy(), w);
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = c.atom("_NET_ACTIVE_WINDOW");
  ev.xclient.format = 32;
  // 1 marks the request as coming from a normal application (EWMH).
  ev.xclient.data.l[0] = 1;
  ev.xclient.data.l[1] = CurrentTime;
  // Sent to the root with the substructure masks, because the window manager listens there.
  XSendEvent(c.dpy(), c.root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
  // True means no X error; whether the window manager gave the window the focus is not known here.
  return trap.finish() == 0;
}

}  // namespace vorrel::platform::x11
