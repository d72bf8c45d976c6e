/*
 * Turns calls on one GLFW window into Xlib requests. make_x11_window opens the connection and
 * interns the atoms, then attach supplies the X id; until then that id is 0 and window calls do
 * nothing or return an empty answer. A call that talks to the server takes `mu`, opens an
 * ErrorTrap where a request could fail, and reads the trap's result before it trusts a reply. An
 * Expose comes in the other way, from GLFW's callback through `attached_windows` to the backend,
 * so `attached_mu` is taken before `mu` and must not be taken while `mu` is held. The repaint
 * thread sends no X requests of its own: it only posts empty GLFW events.
 */
#include "platform/x11/window_x11.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xresource.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string_view>

#include "base/log.h"
#include "base/thread.h"
#include "base/trace.h"
#include "platform/x11/display_x11.h"
#include "platform/x11/present_x11.h"

namespace vorrel::platform::x11 {

namespace {

// The action field of a _NET_WM_STATE message: add the named states and leave the window's others
// alone.
constexpr long NET_WM_STATE_ADD = 1;
// The EWMH source indication: the request comes from an ordinary application, not from a pager.
constexpr long SOURCE_APPLICATION = 1;

// _NET_WM_MOVERESIZE directions.
constexpr long MOVERESIZE_MOVE = 8;
// The longest a hide waits for a window manager to carry out the map of a show just
// before it (openbox takes a few milliseconds; a loaded machine some tens).
constexpr auto MAP_WAIT = std::chrono::milliseconds(250);
// The protocol counts the edges clockwise from the top left corner, 0 to 7. A value outside the
// enum falls through to 4, the bottom right corner.
long moveresize_direction(ResizeDirection d) {
  switch (d) {
    case ResizeDirection::NorthWest:
      return 0;
    case ResizeDirection::North:
      return 1;
    case ResizeDirection::NorthEast:
      return 2;
    case ResizeDirection::East:
      return 3;
    case ResizeDirection::SouthEast:
      return 4;
    case ResizeDirection::South:
      return 5;
    case ResizeDirection::SouthWest:
      return 6;
    case ResizeDirection::West:
      return 7;
  }
  return 4;
}

// Shared area in pixels, 0 when the rectangles are apart or only touch. Widened to 64 bits before
// the product. {0,0,100,100} and {90,50,200,200} share 10 by 50, so 500.
int64_t overlap(const Rect& a, const Rect& b) {
  int64_t w = std::min<int64_t>(a.right, b.right) - std::max<int64_t>(a.left, b.left);
  int64_t h = std::min<int64_t>(a.bottom, b.bottom) - std::max<int64_t>(a.top, b.top);
  return (w > 0 && h > 0) ? w * h : 0;
}

// Squared distance to the nearest pixel of the rectangle, 0 inside it. Right and bottom are
// exclusive, hence the + 1: with right = 1920, x = 1919 is inside and x = 1920 is 1 away.
int64_t distance2(const Rect& r, Point p) {
  int64_t dx = p.x < r.left ? r.left - p.x : (p.x >= r.right ? p.x - r.right + 1 : 0);
  int64_t dy = p.y < r.top ? r.top - p.y : (p.y >= r.bottom ? p.y - r.bottom + 1 : 0);
  return dx * dx + dy * dy;
}

}  // namespace

// A string holding "Xft.dpi: 144" gives 144 / 96 = 1.5. A null string, one that yields no
// database, or one without the entry keeps the default of 96 and so gives 1.
float content_scale_from_resources(const char* resources) {
  if (!resources) return 1;
  static std::once_flag xrm;
  // Xlib wants the resource manager initialised before its other calls; call_once keeps that to
  // one run when several threads ask for the scale.
  std::call_once(xrm, [] { XrmInitialize(); });
  float dpi = 96;
  if (XrmDatabase db = XrmGetStringDatabase(resources)) {
    char* type = nullptr;
    XrmValue value{};
    if (XrmGetResource(db, "Xft.dpi", "Xft.Dpi", &type, &value) && type && std::string_view(type) == "String" &&
        value.addr) {
      // The value's text belongs to the database, so it is parsed before the database is
      // destroyed.
      dpi = std::strtof(value.addr, nullptr);
    }
    XrmDestroyDatabase(db);
  }
  // Text that is no number parses as 0. The comparison turns away that, negative values and NaN,
  // so the scale is always positive.
  return dpi > 0 ? dpi / 96 : 1;
}

std::optional<Rect> work_area_for_point(const std::vector<Rect>& monitors, std::optional<Rect> desktop_work_area,
                                        Point p) {
  // Without monitor rectangles there is nothing to choose from, and the desktop's area is handed
  // back as it came, set or not.
  if (monitors.empty()) return desktop_work_area;
  const Rect* best = &monitors.front();
  for (const Rect& m : monitors) {
    // A monitor holding the point has distance 0 and cannot be displaced. The strict comparison
    // lets the earlier monitor win a tie, which favours the primary because monitors() lists it
    // first.
    if (distance2(m, p) < distance2(*best, p)) best = &m;
  }
  Rect area = *best;
  // The window manager's work area spans all monitors; what of it lies on this one.
  if (desktop_work_area && overlap(area, *desktop_work_area) > 0) {
    // Monitor {1920,0,3840,1080} with work area {0,30,3840,1080} becomes {1920,30,3840,1080}. The
    // overlap test above matters: clipping two disjoint rectangles would leave one with its edges
    // crossed.
    area.left = std::max(area.left, desktop_work_area->left);
    area.top = std::max(area.top, desktop_work_area->top);
    area.right = std::min(area.right, desktop_work_area->right);
    area.bottom = std::min(area.bottom, desktop_work_area->bottom);
  }
  return area;
}

// State of one backend. `mu` guards the connection, the frames and the flags about the window,
// while `timer_mu` guards only the repaint queue, so asking for a repaint never waits for a slow X
// request.
struct X11Window::Impl {
  // Every request of this backend goes over this connection, one thread at a time.
  std::mutex mu;
  std::unique_ptr<Connection> conn;
  // The window's frames, over `conn` (gone before it).
  std::unique_ptr<FramePutter> frames;
  // Atomic so that callers can read the id and return early without taking `mu`; 0 means no window
  // is attached.
  std::atomic<uint64_t> window{0};
  GLFWwindow* glfw = nullptr;
  std::function<void(uint64_t)> on_attached;
  bool accepts_focus = true;
  // Shown but not yet viewable: a window manager maps the window some milliseconds
  // after our request, and until then the window already counts as shown (else the
  // frame woken by the show would take it for hidden and navigation would end).
  bool map_pending = false;

  // Interned once in make_x11_window and constant from then on.
  Atom net_wm_state = 0, state_above = 0, state_skip_taskbar = 0, state_skip_pager = 0, net_active = 0,
       net_moveresize = 0, net_workarea = 0, net_user_time = 0;

  // Delayed repaints: one thread, started by the first request, wakes the UI thread
  // at each due time; it ends with the backend, dropping what is still pending.
  std::mutex timer_mu;
  std::condition_variable timer_cv;
  // Ordered, so begin() is the earliest due time; a multiset, so two requests for the same instant
  // can both be held.
  std::multiset<Clock::time_point> repaints_due;
  bool timer_stop = false;
  Thread timer;

  // The flag is set under the lock so the timer thread cannot miss it between its check and its
  // wait. The join must come before the members go, because the thread works through a raw pointer
  // to this object.
  ~Impl() {
    {
      std::lock_guard lk(timer_mu);
      timer_stop = true;
    }
    timer_cv.notify_all();
    timer.join();
  }

  // Each wait is followed by a fresh look at the queue and the stop flag, so a spurious wake, a
  // new earlier due time and the end of the backend all take the same path.
  void run_repaint_timer() {
    std::unique_lock lk(timer_mu);
    while (!timer_stop) {
      if (repaints_due.empty()) {
        timer_cv.wait(lk);
        continue;
      }
      auto due = *repaints_due.begin();
      if (Clock::now() < due) {
        timer_cv.wait_until(lk, due);
        continue;
      }
      // Everything already due is covered by one wake. With due times at 10, 12 and 40 ms and the
      // thread running at 15 ms, the first two go, one event is posted and 40 stays.
      repaints_due.erase(repaints_due.begin(), repaints_due.upper_bound(Clock::now()));
      // Released while posting so that request_repaint_after is not held up; taken again before
      // the loop reads timer_stop.
      lk.unlock();
      glfwPostEmptyEvent();
      lk.lock();
    }
  }

  Display* dpy() const { return conn->dpy(); }

  // EWMH requests go to the root window, with `w` naming the window they concern; the substructure
  // masks are what make the window manager receive them. The message is only queued here, so a
  // caller that needs it sent at once must flush.
  void send_root_message(::Window w, Atom type, long a0, long a1, long a2, long a3, long a4) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = type;
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = a0;
    ev.xclient.data.l[1] = a1;
    ev.xclient.data.l[2] = a2;
    ev.xclient.data.l[3] = a3;
    ev.xclient.data.l[4] = a4;
    XSendEvent(dpy(), conn->root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
  }

  // WM_HINTS input: whether a click or a map may give the window the focus.
  void set_input_hint(::Window w, bool input) {
    // Read, change, write back, so the other hints on the window survive. Without the property
    // Xlib returns null and a zeroed local takes its place; only the block Xlib allocated is
    // freed.
    XWMHints* hints = XGetWMHints(dpy(), w);
    XWMHints fresh{};
    XWMHints* h = hints ? hints : &fresh;
    h->flags |= InputHint;
    h->input = input ? True : False;
    XSetWMHints(dpy(), w, h);
    if (hints) XFree(hints);
  }

  // On a withdrawn window the property is read at map time; on a mapped one the window
  // manager wants client messages.
  void set_state(::Window w, bool mapped) {
    Atom states[] = {state_above, state_skip_taskbar, state_skip_pager};
    if (!mapped) {
      // PropModeReplace drops any states left from before, so the window starts with exactly these
      // three. Format 32 data is passed to Xlib as an array of longs, which Atom matches in size.
      XChangeProperty(dpy(), w, net_wm_state, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(states),
                      3);
      return;
    }
    // One message has room for two states, so the third needs a message of its own.
    send_root_message(w, net_wm_state, NET_WM_STATE_ADD, static_cast<long>(state_above),
                      static_cast<long>(state_skip_taskbar), SOURCE_APPLICATION, 0);
    send_root_message(w, net_wm_state, NET_WM_STATE_ADD, static_cast<long>(state_skip_pager), 0, SOURCE_APPLICATION, 0);
  }

  // A position of the program's own choosing, so the window manager keeps it.
  void mark_user_position(::Window w) {
    XSizeHints* hints = XAllocSizeHints();
    long supplied = 0;
    // Starts from the hints already set, so a minimum size from set_min_size is kept. If none can
    // be read the flags are cleared, so only the position bits set next count.
    if (!XGetWMNormalHints(dpy(), w, hints, &supplied)) hints->flags = 0;
    hints->flags |= USPosition | PPosition;
    XSetWMNormalHints(dpy(), w, hints);
    XFree(hints);
  }

  // Stricter than mapped(): a window mapped inside a parent that is still unmapped is not viewable
  // yet.
  bool viewable(::Window w) {
    XWindowAttributes attrs;
    return XGetWindowAttributes(dpy(), w, &attrs) && attrs.map_state == IsViewable;
  }

  // A hide that overtakes the window manager's map of a show is lost: the manager
  // maps the window after our withdraw, and it stays on the screen. So the hide waits
  // for that map first. Nothing else reads this connection's events.
  void await_map(::Window w) {
    Display* d = dpy();
    // The events are wanted only to make the connection readable when something happens to the
    // window; the answer itself comes from viewable(), which asks the server.
    XSelectInput(d, w, StructureNotifyMask | VisibilityChangeMask);
    const auto deadline = Clock::now() + MAP_WAIT;
    // Asking before waiting catches a map that happened before the events were selected. The
    // deadline is fixed outside the loop, so a stream of unrelated events cannot extend the wait.
    while (!viewable(w) && conn->wait_readable(deadline)) {
      while (XPending(d) > 0) {
        XEvent ev;
        XNextEvent(d, &ev);
      }
    }
    // Deselected again, or later events would pile up in a queue that nobody empties.
    XSelectInput(d, w, NoEventMask);
  }

  // True also for a window that is mapped but not viewable, which is the distinction set_state
  // needs between writing the property and sending messages.
  bool mapped(::Window w) {
    XWindowAttributes attrs;
    return XGetWindowAttributes(dpy(), w, &attrs) && attrs.map_state != IsUnmapped;
  }

  std::optional<Rect> frame_rect(::Window w) {
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(dpy(), w, &attrs)) return std::nullopt;
    int x = 0, y = 0;
    ::Window child;
    // The attributes give a position relative to the parent, which may be the window manager's
    // frame, so the window's origin is translated to the root. An origin at (100,50) and a size of
    // 800 by 600 give {100,50,900,650}.
    if (!XTranslateCoordinates(dpy(), w, conn->root(), 0, 0, &x, &y, &child)) return std::nullopt;
    return Rect{x, y, x + attrs.width, y + attrs.height};
  }

  std::optional<Rect> desktop_work_area() {
    Atom type;
    int format;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<Rect> out;
    if (XGetWindowProperty(dpy(), conn->root(), net_workarea, 0, 4, False, XA_CARDINAL, &type, &format, &n, &after,
                           &data) == Success &&
        data && format == 32 && n >= 4) {
      // Xlib hands format 32 data back as longs, even where a long has 64 bits. The first four are
      // x, y, width and height of the first desktop: 0, 30, 1920, 1050 become {0,30,1920,1080}.
      auto* v = reinterpret_cast<long*>(data);
      out = Rect{static_cast<int32_t>(v[0]), static_cast<int32_t>(v[1]), static_cast<int32_t>(v[0] + v[2]),
                 static_cast<int32_t>(v[1] + v[3])};
    }
    // Freed also when the reply was refused for its format or length.
    if (data) XFree(data);
    return out;
  }

  // Monitors in screen pixels; the primary first.
  std::vector<Rect> monitors() {
    std::vector<Rect> out;
    int n = 0;
    // True asks for active monitors only.
    XRRMonitorInfo* mons = XRRGetMonitors(dpy(), conn->root(), True, &n);
    for (int i = 0; mons && i < n; ++i) {
      Rect r{mons[i].x, mons[i].y, mons[i].x + mons[i].width, mons[i].y + mons[i].height};
      if (mons[i].primary) {
        out.insert(out.begin(), r);
      } else {
        out.push_back(r);
      }
    }
    if (mons) XRRFreeMonitors(mons);
    // When no monitors are reported the whole screen stands as one, so the list is never empty and
    // callers may take its front.
    if (out.empty()) {
      Screen* s = DefaultScreenOfDisplay(dpy());
      out.push_back(Rect{0, 0, WidthOfScreen(s), HeightOfScreen(s)});
    }
    return out;
  }

  // The caller holds `mu` and has a trap open. It also has to be on the UI thread, since the
  // ungrab below uses GLFW's own connection.
  void moveresize(long direction) {
    ::Window w = static_cast<::Window>(window.load());
    if (!w || !glfw) return;
    // The button press's implicit grab belongs to GLFW's connection: release it so the
    // window manager can take the pointer.
    Display* gdpy = glfwGetX11Display();
    XUngrabPointer(gdpy, CurrentTime);
    // Flushed at once: the request would otherwise sit in this connection's buffer while the
    // message on the other one went ahead.
    XFlush(gdpy);
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    ::Window root_ret, child;
    // The message carries the pointer's root position, from which the window manager measures the
    // drag.
    XQueryPointer(dpy(), conn->root(), &root_ret, &child, &rx, &ry, &wx, &wy, &mask);
    send_root_message(w, net_moveresize, rx, ry, direction, Button1, SOURCE_APPLICATION);
    XFlush(dpy());
  }
};

namespace {

// The backends by their GLFW window, for GLFW's refresh callback (which knows only
// the window). UI thread; the lock also keeps a backend from going mid-call.
std::mutex attached_mu;
std::map<GLFWwindow*, X11Window::Impl*> attached_windows;

// An Expose: the server lost (part of) what the window showed, and keeps nothing of
// its own for a window without GL.
void on_refresh(GLFWwindow* g) {
  // Held for the whole call, so forget_attached, and with it the destructor, waits until the frame
  // has been put.
  std::lock_guard reg(attached_mu);
  auto it = attached_windows.find(g);
  if (it == attached_windows.end()) return;
  X11Window::Impl* impl = it->second;
  ::Window w = static_cast<::Window>(impl->window.load());
  if (!w || impl->conn->dead()) return;
  std::lock_guard lk(impl->mu);
  impl->frames->put_again(w);
}

// Searches by backend, not by window, so it works without knowing the window; a backend that was
// never attached simply matches nothing.
void forget_attached(X11Window::Impl* impl) {
  std::lock_guard reg(attached_mu);
  std::erase_if(attached_windows, [impl](const auto& kv) { return kv.second == impl; });
}

}  // namespace

X11Window::X11Window(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Must run before impl_ is destroyed, or a refresh could still find the dead backend in the map.
X11Window::~X11Window() { forget_attached(impl_.get()); }

Result<std::unique_ptr<X11Window>> make_x11_window(std::function<void(uint64_t)> on_attached, bool shared_memory) {
  auto conn = Connection::open();
  if (!conn) return fail(conn.error());
  auto impl = std::make_unique<X11Window::Impl>();
  impl->conn = std::move(*conn);
  // The putter refers to the connection object, which lives on the heap under `impl`, so moving
  // `impl` into the window below leaves the reference valid.
  impl->frames = std::make_unique<FramePutter>(*impl->conn, shared_memory);
  impl->on_attached = std::move(on_attached);
  const Connection& c = *impl->conn;
  impl->net_wm_state = c.atom("_NET_WM_STATE");
  impl->state_above = c.atom("_NET_WM_STATE_ABOVE");
  impl->state_skip_taskbar = c.atom("_NET_WM_STATE_SKIP_TASKBAR");
  impl->state_skip_pager = c.atom("_NET_WM_STATE_SKIP_PAGER");
  impl->net_active = c.atom("_NET_ACTIVE_WINDOW");
  impl->net_moveresize = c.atom("_NET_WM_MOVERESIZE");
  impl->net_workarea = c.atom("_NET_WORKAREA");
  impl->net_user_time = c.atom("_NET_WM_USER_TIME");
  return std::make_unique<X11Window>(std::move(impl));
}

void X11Window::attach(GLFWwindow* window) {
  after_toolkit_calls();
  // Drops the entry for an earlier window first, so attaching another one leaves no stale key
  // behind. Attaching null stops here in effect: the id becomes 0 and nothing is registered.
  forget_attached(impl_.get());
  impl_->glfw = window;
  uint64_t id = window ? glfwGetX11Window(window) : 0;
  impl_->window.store(id);
  if (window) {
    std::lock_guard reg(attached_mu);
    attached_windows[window] = impl_.get();
    glfwSetWindowRefreshCallback(window, on_refresh);
  }
  // Called with no lock held and after the id is stored, so the callback may call xid() or other
  // methods of the window.
  if (id && impl_->on_attached) impl_->on_attached(id);
}

void X11Window::present(const uint32_t* pixels, int32_t width, int32_t height) {
  ::Window w = static_cast<::Window>(impl_->window.load());
  if (!w || impl_->conn->dead()) return;
  std::lock_guard lk(impl_->mu);
  impl_->frames->put(w, pixels, width, height);
}

PresentStats X11Window::present_stats() const {
  std::lock_guard lk(impl_->mu);
  return impl_->frames->stats();
}

uint64_t X11Window::xid() const { return impl_->window.load(); }

void X11Window::request_repaint() { glfwPostEmptyEvent(); }

void X11Window::request_repaint_after(std::chrono::milliseconds delay) {
  {
    std::lock_guard lk(impl_->timer_mu);
    if (impl_->timer_stop) return;
    // A failed start leaves the thread unjoinable, so the next request tries again.
    if (!impl_->timer.joinable()) {
      auto started = spawn_thread("repaint_timer", [impl = impl_.get()] { impl->run_repaint_timer(); });
      if (started)
        impl_->timer = std::move(*started);
      else
        log_error("无法启动重绘定时线程，改为立即重绘: " + started.error().full_text());
    }
    if (impl_->timer.joinable()) {
      impl_->repaints_due.insert(Clock::now() + delay);
      // The thread may be sleeping towards a later time; the wake makes it look at the queue
      // again.
      impl_->timer_cv.notify_one();
      return;
    }
  }
  // Without the timer an early frame beats none.
  glfwPostEmptyEvent();
}

void X11Window::set_visible(bool visible, bool no_activate) {
  ::Window w = static_cast<::Window>(impl_->window.load());
  if (!w || impl_->conn->dead()) return;
  std::lock_guard lk(impl_->mu);
  Display* dpy = impl_->dpy();
  ErrorTrap trap(dpy);
  if (!visible) {
    if (impl_->map_pending && !impl_->viewable(w)) impl_->await_map(w);
    impl_->map_pending = false;
    // Withdrawing also sends the root a synthetic UnmapNotify, by which the window manager learns
    // of it even when the window was not mapped.
    XWithdrawWindow(dpy, w, DefaultScreen(dpy));
    trap.finish();
    return;
  }
  // Read before the map request, because it decides how set_state speaks to the window manager.
  // Hints and properties must all be in place before XMapRaised, since they are read when the
  // window is mapped.
  bool was_mapped = impl_->mapped(w);
  impl_->accepts_focus = !no_activate;
  impl_->set_input_hint(w, !no_activate);
  impl_->set_state(w, was_mapped);
  if (no_activate) {
    // A user time of 0 tells the window manager not to focus the window on map.
    long zero = 0;
    XChangeProperty(dpy, w, impl_->net_user_time, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&zero), 1);
  } else {
    // A 0 left over from an earlier show without activation would keep this one from getting the
    // focus.
    XDeleteProperty(dpy, w, impl_->net_user_time);
  }
  impl_->mark_user_position(w);
  XMapRaised(dpy, w);
  impl_->map_pending = true;
  if (!no_activate) impl_->send_root_message(w, impl_->net_active, SOURCE_APPLICATION, CurrentTime, 0, 0, 0);
  trap.finish();
  trace_stamp("map_sent");
}

bool X11Window::is_visible() {
  ::Window w = static_cast<::Window>(impl_->window.load());
  if (!w || impl_->conn->dead()) return false;
  std::lock_guard lk(impl_->mu);
  ErrorTrap trap(impl_->dpy());
  XWindowAttributes attrs;
  bool ok = XGetWindowAttributes(impl_->dpy(), w, &attrs);
  bool viewable = trap.finish() == 0 && ok && attrs.map_state == IsViewable;
  // Once the window has been seen viewable the grace period is over; from then on a window that is
  // not viewable counts as hidden.
  if (viewable) impl_->map_pending = false;
  return viewable || impl_->map_pending;
}

void X11Window::set_accepts_focus(bool accepts, bool take_now) {
  ::Window w = static_cast<::Window>(impl_->window.load());
  if (!w || impl_->conn->dead()) return;
  std::lock_guard lk(impl_->mu);
  ErrorTrap trap(impl_->dpy());
  impl_->accepts_focus = accepts;
  impl_->set_input_hint(w, accepts);
  if (accepts && take_now && impl_->mapped(w)) {
    impl_->send_root_message(w, impl_->net_active, SOURCE_APPLICATION, CurrentTime, 0, 0, 0);
    // Sets the focus directly besides asking the window manager. The server refuses this for a
    // window that is not viewable, an error the trap takes.
    XSetInputFocus(impl_->dpy(), w, RevertToParent, CurrentTime);
  }
  trap.finish();
}

std::optional<Rect> X11Window::rect() {
  ::Window w = static_cast<::Window>(impl_->window.load());
  if (!w || impl_->conn->dead()) return std::nullopt;
  std::lock_guard lk(impl_->mu);
  ErrorTrap trap(impl_->dpy());
  auto r = impl_->frame_rect(w);
  // An error here usually means the window is gone, so whatever was read is dropped.
  if (trap.finish() != 0) return std::nullopt;
  return r;
}

void X11Window::move_to(Point p) {
  ::Window w = static_cast<::Window>(impl_->window.load());
  if (!w || impl_->conn->dead()) return;
  std::lock_guard lk(impl_->mu);
  ErrorTrap trap(impl_->dpy());
  impl_->mark_user_position(w);
  XMoveWindow(impl_->dpy(), w, p.x, p.y);
  trap.finish();
}

void X11Window::set_rect(Rect r) {
  ::Window w = static_cast<::Window>(impl_->window.load());
  // The server refuses a size of 0, and a negative difference cast to unsigned would become huge,
  // so empty and inverted rectangles are ignored.
  if (!w || impl_->conn->dead() || r.right <= r.left || r.bottom <= r.top) return;
  std::lock_guard lk(impl_->mu);
  ErrorTrap trap(impl_->dpy());
  impl_->mark_user_position(w);
  XMoveResizeWindow(impl_->dpy(), w, r.left, r.top, static_cast<unsigned>(r.right - r.left),
                    static_cast<unsigned>(r.bottom - r.top));
  trap.finish();
}

void X11Window::set_min_size(int32_t width, int32_t height) {
  ::Window w = static_cast<::Window>(impl_->window.load());
  if (!w || impl_->conn->dead()) return;
  std::lock_guard lk(impl_->mu);
  Display* dpy = impl_->dpy();
  ErrorTrap trap(dpy);
  XSizeHints* hints = XAllocSizeHints();
  long supplied = 0;
  if (!XGetWMNormalHints(dpy, w, hints, &supplied)) hints->flags = 0;
  // Both sides must be positive for a minimum to hold; 300 by 0 removes it, like 0 by 0.
  if (width > 0 && height > 0) {
    hints->flags |= PMinSize;
    hints->min_width = width;
    hints->min_height = height;
  } else {
    hints->flags &= ~PMinSize;
  }
  XSetWMNormalHints(dpy, w, hints);
  XFree(hints);
  trap.finish();
}

std::optional<Rect> X11Window::work_area_at(Point p) {
  if (impl_->conn->dead()) return std::nullopt;
  std::lock_guard lk(impl_->mu);
  ErrorTrap trap(impl_->dpy());
  auto mons = impl_->monitors();
  auto desk = impl_->desktop_work_area();
  if (trap.finish() != 0) return std::nullopt;
  return work_area_for_point(mons, desk, p);
}

std::optional<Rect> X11Window::primary_work_area() {
  if (impl_->conn->dead()) return std::nullopt;
  std::lock_guard lk(impl_->mu);
  ErrorTrap trap(impl_->dpy());
  auto mons = impl_->monitors();
  auto desk = impl_->desktop_work_area();
  if (trap.finish() != 0 || mons.empty()) return std::nullopt;
  const Rect& m = mons.front();
  // Passing only the primary, with its own corner as the point, leaves the choice no alternative
  // and just applies the clipping.
  return work_area_for_point({m}, desk, Point{m.left, m.top});
}

float X11Window::content_scale() {
  if (impl_->conn->dead()) return 1;
  std::lock_guard lk(impl_->mu);
  // The resource string came with the connection: no request.
  return content_scale_from_resources(XResourceManagerString(impl_->dpy()));
}

void X11Window::begin_move_drag() {
  std::lock_guard lk(impl_->mu);
  ErrorTrap trap(impl_->dpy());
  impl_->moveresize(MOVERESIZE_MOVE);
  trap.finish();
}

void X11Window::begin_resize(ResizeDirection direction) {
  std::lock_guard lk(impl_->mu);
  ErrorTrap trap(impl_->dpy());
  impl_->moveresize(moveresize_direction(direction));
  trap.finish();
}

void X11Window::after_toolkit_calls() { install_error_handlers(); }

void X11Window::toolkit_call(const std::function<void()>& call) {
  // Lives until the call has returned, so it covers everything the toolkit does inside it.
  ToolkitStart start;
  call();
}

uint64_t X11Window::foreground_window() {
  if (impl_->conn->dead()) return 0;
  std::lock_guard lk(impl_->mu);
  ErrorTrap trap(impl_->dpy());
  ::Window focus = 0;
  int revert = 0;
  XGetInputFocus(impl_->dpy(), &focus, &revert);
  // PointerRoot is a focus mode, not a window, so it is reported as 0, as is no focus at all. The
  // id returned may belong to another program's window.
  if (trap.finish() != 0 || focus == PointerRoot) return 0;
  return focus;
}

}  // namespace vorrel::platform::x11
