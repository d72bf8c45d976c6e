/*
 * Serves three jobs over two X connections: the mouse hook blocks on one it opens for itself,
 * while pointer and window queries and key injection share `conn` under `mu`, so a waiting hook
 * holds up no query. Delayed pastes go into `later`, and one worker takes them out and calls
 * send_ctrl_v. The worker lets go of `later_mu` before `mu` is taken, so the two locks are not
 * nested. stop() ends the hook, the destructor ends the worker.
 */
#include "platform/x11/input_x11.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "base/thread.h"
#include "platform/x11/display_x11.h"
#include "platform/x11/injected_x11.h"

namespace vorrel::platform::x11 {

namespace {

using namespace std::chrono_literals;

// The modifiers that would turn Ctrl+V into another shortcut when still held.
constexpr KeySym HELD_MODIFIERS[] = {XK_Shift_L, XK_Shift_R, XK_Alt_L,   XK_Alt_R,   XK_Meta_L,
                                     XK_Meta_R,  XK_Super_L, XK_Super_R, XK_Hyper_L, XK_Hyper_R};

// The server's key map is a bit vector indexed by keycode: code 50 is byte 6, bit 2.
bool key_down(const char keys[32], KeyCode code) { return (keys[code / 8] >> (code % 8)) & 1; }

void fake_key(Display* dpy, KeyCode code, bool press) {
  // Noted first: the keyboard hook reads on another connection and could get the event back before
  // a later note.
  note_injected_key(code, press);
  XTestFakeKeyEvent(dpy, code, press ? True : False, CurrentTime);
}

// The logical number of each physical pointer button (index = physical - 1).
std::vector<unsigned char> pointer_mapping(Display* dpy) {
  std::vector<unsigned char> map(256);
  int n = XGetPointerMapping(dpy, map.data(), static_cast<int>(map.size()));
  // An empty map is allowed: the hook then takes physical numbers as logical ones.
  map.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return map;
}

}  // namespace

struct X11Input::Impl {
  // Queries and injection share one connection behind a lock.
  std::mutex mu;
  std::unique_ptr<Connection> conn;
  std::atomic<uint64_t> main_window{0};

  WakePipe stop_pipe;
  // Not reset once set, so a run_mouse_hook started after stop() returns without waiting.
  std::atomic<bool> stopped{false};

  // Pastes asked for later: their times, sent in order by `worker`.
  std::mutex later_mu;
  std::condition_variable later_cv;
  std::deque<std::pair<std::chrono::steady_clock::time_point, uint32_t>> later;
  // Guarded by `later_mu`, like `later` and the start of `worker`.
  bool closing = false;
  Thread worker;
};

X11Input::X11Input(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Pastes still waiting are dropped. The join comes before `impl_` goes away, because the worker
// uses it.
X11Input::~X11Input() {
  {
    // Set under the lock, or the worker could miss the notify between its check and its wait. The
    // lock is released before the join because the worker needs it to leave.
    std::lock_guard lk(impl_->later_mu);
    impl_->closing = true;
  }
  impl_->later_cv.notify_all();
  impl_->worker.join();
}

void X11Input::send_ctrl_v_after(std::chrono::milliseconds delay, uint32_t marker) {
  std::lock_guard lk(impl_->later_mu);
  if (impl_->closing) return;
  impl_->later.emplace_back(std::chrono::steady_clock::now() + delay, marker);
  impl_->later_cv.notify_all();
  // The first call starts the worker; it then stays for later pastes, even while the queue is
  // empty.
  if (impl_->worker.joinable()) return;
  auto started = spawn_thread("delayed_paste", [this] {
    // Blocks until the starting call returns, so `worker` is assigned before the thread touches
    // the queue.
    std::unique_lock wait_lk(impl_->later_mu);
    while (!impl_->closing) {
      if (impl_->later.empty()) {
        impl_->later_cv.wait(wait_lk);
        continue;
      }
      // Copied out, since the marker is still needed after pop_front().
      auto [at, queued_marker] = impl_->later.front();
      // Only closing ends this wait early; the notify of a newly queued paste just rechecks the
      // predicate.
      if (impl_->later_cv.wait_until(wait_lk, at, [&] { return impl_->closing; })) break;
      if (std::chrono::steady_clock::now() < at) continue;
      impl_->later.pop_front();
      // Unlocked while sending, so other threads can queue pastes meanwhile.
      wait_lk.unlock();
      send_ctrl_v(queued_marker);
      wait_lk.lock();
    }
  });
  if (started) impl_->worker = std::move(*started);
}

Result<void> X11Input::run_mouse_hook(const std::function<void()>& on_left_press) {
  auto opened = Connection::open();
  if (!opened) return fail(opened.error());
  auto conn = std::move(*opened);
  Display* dpy = conn->dpy();
  int opcode = 0, event_base = 0, error_base = 0;
  if (!XQueryExtension(dpy, "XInputExtension", &opcode, &event_base, &error_base)) {
    if (conn->dead()) return fail("与 X 服务器的连接已断开");
    return fail("X 服务器缺少 XInput 扩展");
  }
  // libXi's version query dereferences its extension record, which a connection
  // that died in the meantime no longer has.
  if (conn->dead()) return fail("与 X 服务器的连接已断开");
  int major = 2, minor = 2;
  if (XIQueryVersion(dpy, &major, &minor) != Success || major < 2) return fail("X 服务器的 XInput 版本低于 2");
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_RawButtonPress);
  // Master devices only: the slave behind a master would report the same press a second time.
  XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
  {
    ErrorTrap trap(dpy);
    XISelectEvents(dpy, conn->root(), &mask, 1);
    // Selecting events has no reply, so a refusal shows up only in the trap.
    if (trap.finish() != 0) return fail("无法选择 XInput 原始事件");
  }
  std::vector<unsigned char> mapping = pointer_mapping(dpy);
  while (!impl_->stopped.load()) {
    XEvent ev;
    while (XPending(dpy) > 0 && !impl_->stopped.load()) {
      XNextEvent(dpy, &ev);
      if (ev.type == MappingNotify) {
        // Raw events carry physical numbers, so a button swap made while the hook runs has to be
        // read again.
        if (ev.xmapping.request == MappingPointer) mapping = pointer_mapping(dpy);
        continue;
      }
      if (ev.xcookie.type != GenericEvent || ev.xcookie.extension != opcode) continue;
      // The cookie's data exists only between this call and XFreeEventData.
      if (!XGetEventData(dpy, &ev.xcookie)) continue;
      bool left = false;
      if (ev.xcookie.evtype == XI_RawButtonPress) {
        int physical = static_cast<const XIRawEvent*>(ev.xcookie.data)->detail;
        // With a left-handed mapping {3, 2, 1}, physical 3 gives mapping[2] = 1 and counts as
        // left, while physical 1 gives 3 and does not. A button beyond the map keeps its own
        // number.
        int logical =
            physical >= 1 && static_cast<size_t>(physical) <= mapping.size() ? mapping[physical - 1] : physical;
        left = logical == 1;
      }
      XFreeEventData(dpy, &ev.xcookie);
      // Called after the event data is freed, with no lock held.
      if (left) on_left_press();
    }
    if (conn->dead()) return fail("与 X 服务器的连接已断开");
    // XPending returned 0 before this, so no event sits in Xlib's queue where a wait on the socket
    // would miss it. stop() ends the wait through the pipe, well before the hour.
    conn->wait_readable(Clock::now() + 1h, impl_->stop_pipe.read_end);
  }
  return {};
}

std::optional<Point> X11Input::cursor_position() {
  std::lock_guard lock(impl_->mu);
  Display* dpy = impl_->conn->dpy();
  if (impl_->conn->dead()) return std::nullopt;
  Window root_ret = None, child = None;
  int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
  unsigned int buttons = 0;
  // False when the pointer is on another screen than this root.
  if (!XQueryPointer(dpy, impl_->conn->root(), &root_ret, &child, &root_x, &root_y, &win_x, &win_y, &buttons)) {
    return std::nullopt;
  }
  return Point{root_x, root_y};
}

std::optional<Rect> X11Input::main_window_rect() {
  Window win = static_cast<Window>(impl_->main_window.load());
  if (win == None) return std::nullopt;
  std::lock_guard lock(impl_->mu);
  Display* dpy = impl_->conn->dpy();
  if (impl_->conn->dead()) return std::nullopt;
  // The window may be destroyed at any moment, and Xlib's default handler would end the program on
  // the BadWindow error.
  ErrorTrap trap(dpy);
  XWindowAttributes attrs{};
  Window child = None;
  int x = 0, y = 0;
  // The attributes give a position relative to the parent, often a window manager's frame, so the
  // window's origin is translated to the root. Origin (100, 50) and size 800x600 give {100, 50,
  // 900, 650}.
  bool ok = XGetWindowAttributes(dpy, win, &attrs) &&
            XTranslateCoordinates(dpy, win, impl_->conn->root(), 0, 0, &x, &y, &child);
  if (trap.finish() != 0 || !ok) return std::nullopt;
  return Rect{x, y, x + attrs.width, y + attrs.height};
}

// The lock is held over the whole sequence, so keys from send_keys cannot land between Ctrl and V.
void X11Input::send_ctrl_v(uint32_t) {
  std::lock_guard lock(impl_->mu);
  Display* dpy = impl_->conn->dpy();
  if (impl_->conn->dead()) return;
  ErrorTrap trap(dpy);
  char keys[32] = {};
  XQueryKeymap(dpy, keys);
  // A server lost just now: no further call on the connection.
  if (impl_->conn->dead()) return;
  std::vector<KeyCode> released;
  for (KeySym sym : HELD_MODIFIERS) {
    KeyCode code = XKeysymToKeycode(dpy, sym);
    // Two keysyms can sit on one keycode (Alt and Meta often do); it is released and pressed again
    // once.
    if (code == 0 || !key_down(keys, code) || std::find(released.begin(), released.end(), code) != released.end())
      continue;
    fake_key(dpy, code, false);
    released.push_back(code);
  }
  KeyCode ctrl = XKeysymToKeycode(dpy, XK_Control_L);
  KeyCode v = XKeysymToKeycode(dpy, XK_v);
  // Without a keycode for either key nothing is pasted, but the released modifiers are still
  // restored below.
  if (ctrl != 0 && v != 0) {
    fake_key(dpy, ctrl, true);
    fake_key(dpy, v, true);
    fake_key(dpy, v, false);
    fake_key(dpy, ctrl, false);
  }
  // The user's fingers are still on the keys (the paste takes well under a
  // millisecond): press them again, or a held Shift stays logically released.
  for (KeyCode code : released) fake_key(dpy, code, true);
  trap.finish();
}

void X11Input::send_keys(const std::vector<std::pair<unsigned long, bool>>& keys) {
  std::lock_guard lock(impl_->mu);
  Display* dpy = impl_->conn->dpy();
  if (impl_->conn->dead()) return;
  ErrorTrap trap(dpy);
  for (auto [sym, press] : keys) {
    // A keysym names a key, not a shift level: XK_a and XK_A give the same keycode, so a capital
    // needs Shift in `keys`. Keysyms without a key are skipped.
    KeyCode code = XKeysymToKeycode(dpy, sym);
    if (code != 0) fake_key(dpy, code, press);
  }
  trap.finish();
}

void X11Input::set_main_window(uint64_t xid) { impl_->main_window.store(xid); }

void X11Input::stop() {
  // Set before the poke, so the woken hook sees it.
  impl_->stopped.store(true);
  impl_->stop_pipe.poke();
}

Result<std::unique_ptr<X11Input>> make_x11_input() {
  auto conn = Connection::open();
  if (!conn) return fail(conn.error());
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  // XTest is checked here, XInput only in run_mouse_hook: this can succeed on a server where the
  // hook then fails.
  if (!XTestQueryExtension((*conn)->dpy(), &event_base, &error_base, &major, &minor)) {
    return fail("X 服务器缺少 XTest 扩展");
  }
  auto impl = std::make_unique<X11Input::Impl>();
  if (!impl->stop_pipe.ok()) return fail("无法创建管道");
  impl->conn = std::move(*conn);
  return std::make_unique<X11Input>(std::move(impl));
}

}  // namespace vorrel::platform::x11
