#include "platform/x11/keyhook_x11.h"

#include <poll.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>

#include "base/trace.h"
#include "platform/x11/display_x11.h"
#include "platform/x11/injected_x11.h"

namespace vorrel::platform::x11 {

namespace {

constexpr unsigned LOCK_VARIANTS[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};
// Modifiers the navigation keys are taken under: any mix of Shift, Ctrl and Alt (the
// key counts whatever else is held); digits only with Ctrl among them.
constexpr unsigned ANY_OF[] = {ShiftMask, ControlMask, Mod1Mask};

// Grabbed presses of our own that are older than this (by server time) are
// forgotten; the device event follows its raw event at once.
constexpr Time OWN_PRESS_LIFETIME_MS = 2000;

std::vector<KeySym> keysyms_of(uint32_t key) {
  switch (key) {
    case KEY_UP:
      return {XK_Up};
    case KEY_DOWN:
      return {XK_Down};
    case KEY_RIGHT:
      return {XK_Right};
    case KEY_LEFT:
      return {XK_Left};
    case KEY_ENTER:
      return {XK_Return, XK_KP_Enter};
    case KEY_ESCAPE:
      return {XK_Escape};
    default:
      if (key >= '0' && key <= '9') return {XK_0 + (key - '0')};
      if (key >= 'A' && key <= 'Z') return {XK_a + (key - 'A')};
      return {};
  }
}

std::vector<unsigned> grab_modifiers(bool needs_ctrl) {
  std::vector<unsigned> out;
  for (unsigned combo = 0; combo < 8; ++combo) {
    unsigned m = 0;
    for (int i = 0; i < 3; ++i) {
      if (combo & (1u << i)) m |= ANY_OF[i];
    }
    if (needs_ctrl && !(m & ControlMask)) continue;
    for (unsigned lock : LOCK_VARIANTS) out.push_back(m | lock);
  }
  return out;
}

// The slave keyboard through which XTest injects, whoever the injecting client is.
int xtest_keyboard(Display* dpy) {
  int n = 0, id = -1;
  XIDeviceInfo* devs = XIQueryDevice(dpy, XIAllDevices, &n);
  for (int i = 0; i < n; ++i) {
    const char* name = devs[i].name;
    size_t len = std::strlen(name);
    constexpr char suffix[] = "XTEST keyboard";
    if (devs[i].use == XISlaveKeyboard && len >= sizeof suffix - 1 &&
        std::strcmp(name + len - (sizeof suffix - 1), suffix) == 0) {
      id = devs[i].deviceid;
    }
  }
  if (devs) XIFreeDeviceInfo(devs);
  return id;
}

struct KeyGrab {
  int keycode;
  uint32_t key;
  std::vector<unsigned> mods;
};

struct OwnPress {
  int keycode;
  Time time;
};

}  // namespace

struct X11KeyHook::Impl {
  WakePipe wake;
  std::atomic<bool> stopped{false};
  std::atomic<bool> grabbing{false};
  // settle(): each caller takes the next number; the run reports the last number it
  // had read before a pass that asked wanted() and synced its grabs with the server.
  std::mutex mu;
  std::condition_variable cv;
  bool running = false;
  uint64_t asked = 0, done = 0;

  void set_running(bool r) {
    std::lock_guard lk(mu);
    running = r;
    cv.notify_all();
  }
};

X11KeyHook::X11KeyHook() : impl_(std::make_unique<Impl>()) {}
X11KeyHook::~X11KeyHook() = default;

bool X11KeyHook::grabbing() const { return impl_->grabbing.load(); }

void X11KeyHook::wake() { impl_->wake.poke(); }

bool X11KeyHook::settle(std::chrono::milliseconds bound) {
  std::unique_lock lk(impl_->mu);
  if (!impl_->running) return false;
  const uint64_t mine = ++impl_->asked;
  impl_->wake.poke();
  return impl_->cv.wait_for(lk, bound, [&] { return impl_->done >= mine || !impl_->running; }) && impl_->done >= mine;
}

void X11KeyHook::stop() {
  impl_->stopped.store(true);
  impl_->wake.poke();
}

Result<void> X11KeyHook::run(const std::vector<GrabKey>& keys, const KeyHookHandlers& h) {
  if (!impl_->wake.ok()) return fail("无法创建管道");
  auto opened = Connection::open();
  if (!opened) return fail(opened.error());
  auto conn = std::move(*opened);
  Display* dpy = conn->dpy();
  ::Window root = conn->root();
  int opcode = 0, event_base = 0, error_base = 0;
  if (!XQueryExtension(dpy, "XInputExtension", &opcode, &event_base, &error_base)) {
    return fail("X 服务器缺少 XInput 扩展");
  }
  int major = 2, minor = 2;
  if (XIQueryVersion(dpy, &major, &minor) != Success || major < 2) return fail("X 服务器的 XInput 版本低于 2");
  const int xtest_id = xtest_keyboard(dpy);
  const Atom active_atom = conn->atom("_NET_ACTIVE_WINDOW");
  {
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawKeyRelease);
    XISetMask(bits, XI_RawButtonPress);
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
    ErrorTrap trap(dpy);
    XISelectEvents(dpy, root, &mask, 1);
    XSelectInput(dpy, root, PropertyChangeMask);
    if (trap.finish() != 0) return fail("无法选择 XInput 原始事件");
  }

  std::vector<KeyGrab> grabs;
  for (const auto& k : keys) {
    for (KeySym sym : keysyms_of(k.key)) {
      int code = XKeysymToKeycode(dpy, sym);
      if (code != 0) grabs.push_back({code, k.key, grab_modifiers(k.needs_ctrl)});
    }
  }
  auto grab_of = [&](int keycode) -> const KeyGrab* {
    for (const auto& g : grabs) {
      if (g.keycode == keycode) return &g;
    }
    return nullptr;
  };

  // The grabs sit on the window that has the focus, not on the root: a grab that
  // activates on the root moves the focus to it for the press, and the server then
  // sends FocusIn/FocusOut (NotifyPointer) to the window under the pointer, which is
  // ours. That woke our frame loop before the key was queued, and the key was drawn
  // a frame late (measured: about one arrow press in three).
  ::Window grabbed_on = None;
  uint64_t grabbed_for = 0;  // the target asked for when the grabs were taken
  auto grab_window = [&](uint64_t target) -> ::Window {
    ::Window w = static_cast<::Window>(target);
    if (w == None || w == root) return root;
    ErrorTrap trap(dpy);
    XWindowAttributes attrs;
    bool exists = XGetWindowAttributes(dpy, w, &attrs) != 0;
    if (trap.finish() != 0 || !exists) return root;
    return w;
  };
  auto set_grabs = [&](::Window on) {
    if (on == grabbed_on || conn->dead()) return;
    // A combination another client holds (a window manager's binding) fails alone;
    // the others are still taken. The keyboard freezes at each grabbed press until
    // the press is decided on. Grabs on a window that is gone went with it.
    ErrorTrap trap(dpy);
    if (grabbed_on != None) {
      for (const auto& g : grabs) {
        for (unsigned m : g.mods) XUngrabKey(dpy, g.keycode, m, grabbed_on);
      }
      if (grabbed_on != root) XSelectInput(dpy, grabbed_on, NoEventMask);
    }
    if (on != None) {
      for (const auto& g : grabs) {
        for (unsigned m : g.mods) XGrabKey(dpy, g.keycode, m, on, False, GrabModeAsync, GrabModeSync);
      }
      // The focus leaving that window (inside its own application too, where no
      // _NET_ACTIVE_WINDOW changes) is a change of the application in front.
      if (on != root) XSelectInput(dpy, on, FocusChangeMask);
    }
    trap.finish();
    grabbed_on = on;
    impl_->grabbing.store(on != None);
  };
  auto sync_grabs = [&] {
    if (!(h.wanted && h.wanted())) {
      set_grabs(None);
      return;
    }
    uint64_t target = h.target ? h.target() : 0;
    if (grabbed_on != None && target == grabbed_for) return;
    set_grabs(None);
    grabbed_for = target;
    set_grabs(grab_window(target));
  };

  std::vector<OwnPress> own_presses;
  auto handle_generic = [&](XGenericEventCookie& cookie) {
    switch (cookie.evtype) {
      case XI_RawKeyPress:
      case XI_RawKeyRelease: {
        const auto* raw = static_cast<const XIRawEvent*>(cookie.data);
        bool press = cookie.evtype == XI_RawKeyPress;
        if (raw->sourceid != xtest_id || !take_injected_key(static_cast<unsigned>(raw->detail), press)) break;
        if (press && grab_of(raw->detail)) {
          std::erase_if(own_presses, [&](const OwnPress& o) { return raw->time - o.time > OWN_PRESS_LIFETIME_MS; });
          own_presses.push_back({raw->detail, raw->time});
        }
        break;
      }
      case XI_RawButtonPress: {
        const auto* raw = static_cast<const XIRawEvent*>(cookie.data);
        if (raw->detail < 1 || raw->detail > 3 || !h.on_button) break;
        ::Window r = None, child = None;
        int x = 0, y = 0, wx = 0, wy = 0;
        unsigned buttons = 0;
        if (XQueryPointer(dpy, root, &r, &child, &x, &y, &wx, &wy, &buttons)) h.on_button(raw->detail, Point{x, y});
        break;
      }
      default:
        break;
    }
  };

  // Keys whose press was swallowed and whose release is still to come.
  std::vector<int> held;
  auto handle_release = [&](const XKeyEvent& key) {
    auto it = std::find(held.begin(), held.end(), static_cast<int>(key.keycode));
    if (it == held.end() && !held.empty()) {
      // A modifier let go before the swallowed key (Ctrl of Ctrl+5 often is). Replaying
      // it would give the grab up, and the swallowed key's release would then reach the
      // window in front alone; so it is swallowed too, and the grab lasts until that
      // key is released. The window in front still knows the modifier is up: the
      // keyboard's state (the state of its next event, and XKB's) says so.
      XAllowEvents(dpy, SyncKeyboard, key.time);
    } else if (it == held.end()) {
      XAllowEvents(dpy, ReplayKeyboard, key.time);
    } else {
      held.erase(it);
      XAllowEvents(dpy, held.empty() ? AsyncKeyboard : SyncKeyboard, key.time);
    }
    XFlush(dpy);
  };

  // A grabbed press. Raw events come before the core event of the same press and
  // carry its source device and time: that is how our own presses are known.
  auto handle_press = [&](const XKeyEvent& key) {
    trace_stamp("nav_recv", static_cast<int64_t>(key.time));
    const KeyGrab* g = grab_of(static_cast<int>(key.keycode));
    KeyDecision d = KeyDecision::Pass;
    if (g && h.on_key) {
      auto it = std::find_if(own_presses.begin(), own_presses.end(), [&](const OwnPress& o) {
        return o.keycode == static_cast<int>(key.keycode) && o.time == key.time;
      });
      bool own = it != own_presses.end();
      if (own) own_presses.erase(it);
      d = h.on_key(GrabbedPress{g->key, (key.state & ControlMask) != 0, own});
    }
    if (d == KeyDecision::Swallow) {
      // The release of a swallowed press is swallowed too: the grab it started lasts
      // until that release (the window in front never sees half a key). The keyboard
      // is thawed one event at a time meanwhile, so that any other key is replayed.
      held.push_back(static_cast<int>(key.keycode));
      XAllowEvents(dpy, SyncKeyboard, key.time);
    } else {
      // Replaying gives the grab up: what is still held is released to the window.
      held.clear();
      XAllowEvents(dpy, ReplayKeyboard, key.time);
    }
    XFlush(dpy);
    trace_stamp("nav_thaw", d == KeyDecision::Swallow);
  };

  // Running before ready: a settle() asked as soon as the hook says it listens waits
  // for the next pass instead of failing.
  impl_->set_running(true);
  if (h.on_ready) h.on_ready();
  Result<void> result;
  while (!impl_->stopped.load()) {
    uint64_t asked = 0;
    {
      std::lock_guard lk(impl_->mu);
      asked = impl_->asked;
    }
    // Every grab change ends in a round trip, so the server holds them on return.
    sync_grabs();
    if (asked != 0) {
      std::lock_guard lk(impl_->mu);
      impl_->done = std::max(impl_->done, asked);
      impl_->cv.notify_all();
    }
    while (!conn->dead() && XPending(dpy) > 0) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      if (ev.type == MappingNotify) {
        XRefreshKeyboardMapping(&ev.xmapping);
      } else if (ev.type == KeyPress) {
        handle_press(ev.xkey);
      } else if (ev.type == KeyRelease) {
        handle_release(ev.xkey);
      } else if (ev.type == PropertyNotify && ev.xproperty.atom == active_atom) {
        if (h.on_active_change) h.on_active_change();
      } else if (ev.type == FocusOut && ev.xfocus.window == grabbed_on && ev.xfocus.mode != NotifyGrab &&
                 ev.xfocus.mode != NotifyUngrab && ev.xfocus.detail != NotifyInferior) {
        if (h.on_active_change) h.on_active_change();
      } else if (ev.xcookie.type == GenericEvent && ev.xcookie.extension == opcode && XGetEventData(dpy, &ev.xcookie)) {
        handle_generic(ev.xcookie);
        XFreeEventData(dpy, &ev.xcookie);
      }
      sync_grabs();
    }
    if (conn->dead()) {
      result = fail("与 X 服务器的连接已断开");
      break;
    }
    // A flush reads what has arrived into Xlib's queue, where poll() would not see
    // it: a grabbed press left there froze the keyboard until the next event (about
    // one arrow press in three hundred). So the queue is looked at after the flush.
    if (XEventsQueued(dpy, QueuedAfterFlush) > 0) continue;
    // The socket and the wake pipe are all there is to wait on: navigation starting or
    // ending on another thread comes through wake().
    pollfd fds[2] = {{conn->fd(), POLLIN, 0}, {impl_->wake.read_end, POLLIN, 0}};
    while (poll(fds, 2, -1) < 0 && errno == EINTR) {
    }
    impl_->wake.drain();
  }
  impl_->set_running(false);
  // Grabs never outlive the run (a lost server took them with it).
  set_grabs(None);
  impl_->grabbing.store(false);
  return result;
}

}  // namespace vorrel::platform::x11
