#include "platform/x11/hotkeys_x11.h"

#include <poll.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <map>
#include <mutex>
#include <string>

#include "base/trace.h"
#include "platform/x11/display_x11.h"

namespace vorrel::platform::x11 {

namespace {

// The lock modifiers a grab must also be made under: CapsLock, NumLock (Mod2 on
// every common keymap) and both.
constexpr unsigned LOCK_VARIANTS[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};
constexpr unsigned COMBO_MASK = ControlMask | ShiftMask | Mod1Mask | Mod4Mask;

unsigned x_modifiers(uint32_t mods) {
  unsigned m = 0;
  if (mods & MOD_CTRL) m |= ControlMask;
  if (mods & MOD_SHIFT) m |= ShiftMask;
  if (mods & MOD_ALT) m |= Mod1Mask;
  if (mods & MOD_SUPER) m |= Mod4Mask;
  return m;
}

std::string combo_text(uint32_t mods, char key) {
  std::string s;
  if (mods & MOD_CTRL) s += "Ctrl+";
  if (mods & MOD_SHIFT) s += "Shift+";
  if (mods & MOD_ALT) s += "Alt+";
  if (mods & MOD_SUPER) s += "Super+";
  return s + key;
}

struct Grab {
  unsigned keycode;
  unsigned mods;
  bool operator<(const Grab& o) const { return keycode != o.keycode ? keycode < o.keycode : mods < o.mods; }
};

}  // namespace

struct X11Hotkeys::Impl {
  // Grabs and event reads share the connection: requests made under `mu` are never
  // interleaved with the loop's reading, so each grab's error reaches its own trap.
  std::mutex mu;
  std::unique_ptr<Connection> conn;
  std::map<Grab, uint32_t> ids;
  std::map<unsigned, uint32_t> pressed;  // keycode -> id of the combination down
  WakePipe wake;
  std::atomic<bool> stopped{false};
  // While the loop runs, a hotkey press freezes the keyboard until the press has been
  // acted on: keys typed right after it wait in the server meanwhile, so they meet
  // whatever grabs the action took (navigation keys typed straight after Ctrl+Shift+V
  // are navigation's). Without a loop to thaw it, a press must not freeze anything.
  bool looping = false;  // under mu

  int keyboard_mode() const { return looping ? GrabModeSync : GrabModeAsync; }
  // Grabs every registered combination again in the current mode (a client's grab of
  // a combination it holds replaces its own). Under mu.
  void regrab_all() {
    Display* dpy = conn->dpy();
    ErrorTrap trap(dpy);
    for (const auto& [g, id] : ids) {
      for (unsigned lock : LOCK_VARIANTS)
        XGrabKey(dpy, g.keycode, g.mods | lock, conn->root(), False, GrabModeAsync, keyboard_mode());
    }
    trap.finish();
  }
};

X11Hotkeys::X11Hotkeys(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11Hotkeys::~X11Hotkeys() = default;

Result<void> X11Hotkeys::register_hotkey(uint32_t id, uint32_t modifiers, char key) {
  std::lock_guard lk(impl_->mu);
  Display* dpy = impl_->conn->dpy();
  if (impl_->conn->dead()) return fail("与 X 服务器的连接已断开");
  char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(key)));
  KeySym sym =
      std::isalnum(static_cast<unsigned char>(key)) ? XStringToKeysym(std::string(1, lower).c_str()) : NoSymbol;
  KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(dpy, sym);
  if (code == 0) return fail("键盘上没有这个键: " + combo_text(modifiers, key));
  unsigned mods = x_modifiers(modifiers);
  bool taken = false;
  for (unsigned lock : LOCK_VARIANTS) {
    ErrorTrap trap(dpy);
    XGrabKey(dpy, code, mods | lock, impl_->conn->root(), False, GrabModeAsync, impl_->keyboard_mode());
    if (trap.finish() != 0) taken = true;
  }
  if (taken) {
    // The variants that did succeed would take the key from its owner half the time.
    ErrorTrap trap(dpy);
    for (unsigned lock : LOCK_VARIANTS) XUngrabKey(dpy, code, mods | lock, impl_->conn->root());
    trap.finish();
    // The round trips may have queued events the loop must see.
    impl_->wake.poke();
    return fail("热键已被其他程序占用: " + combo_text(modifiers, key));
  }
  impl_->ids[{code, mods}] = id;
  impl_->wake.poke();
  return {};
}

void X11Hotkeys::unregister_hotkey(uint32_t id) {
  std::lock_guard lk(impl_->mu);
  if (impl_->conn->dead()) return;
  Display* dpy = impl_->conn->dpy();
  for (auto it = impl_->ids.begin(); it != impl_->ids.end();) {
    if (it->second != id) {
      ++it;
      continue;
    }
    // A grab already active (the key is down) lasts until its release, which the
    // loop still reports through `pressed`.
    ErrorTrap trap(dpy);
    for (unsigned lock : LOCK_VARIANTS) XUngrabKey(dpy, it->first.keycode, it->first.mods | lock, impl_->conn->root());
    trap.finish();
    it = impl_->ids.erase(it);
  }
  impl_->wake.poke();
}

Result<void> X11Hotkeys::run_event_loop(const std::function<void(HotkeyEvent)>& on_event) {
  Connection& conn = *impl_->conn;
  Display* dpy = conn.dpy();
  {
    std::lock_guard lk(impl_->mu);
    // A held hotkey then repeats as presses only, without a release between them.
    Bool supported = False;
    XkbSetDetectableAutoRepeat(dpy, True, &supported);
    if (!impl_->stopped.load() && !conn.dead()) {
      impl_->looping = true;
      impl_->regrab_all();
    }
  }
  auto result = loop(on_event);
  std::lock_guard lk(impl_->mu);
  if (impl_->looping && !conn.dead()) {
    impl_->looping = false;
    impl_->regrab_all();
    XAllowEvents(dpy, AsyncKeyboard, CurrentTime);
    XFlush(dpy);
  }
  impl_->looping = false;
  return result;
}

Result<void> X11Hotkeys::loop(const std::function<void(HotkeyEvent)>& on_event) {
  Connection& conn = *impl_->conn;
  Display* dpy = conn.dpy();
  while (!impl_->stopped.load()) {
    std::vector<HotkeyEvent> events;
    bool frozen = false;
    {
      std::lock_guard lk(impl_->mu);
      if (conn.dead()) return fail("与 X 服务器的连接已断开");
      XFlush(dpy);
      while (XPending(dpy) > 0) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        if (ev.type == MappingNotify) {
          XRefreshKeyboardMapping(&ev.xmapping);
          continue;
        }
        if (ev.type != KeyPress && ev.type != KeyRelease) continue;
        unsigned code = ev.xkey.keycode;
        if (ev.type == KeyPress) {
          frozen = true;
          auto it = impl_->ids.find({code, ev.xkey.state & COMBO_MASK});
          if (it == impl_->ids.end()) continue;
          trace_stamp("hotkey_recv", static_cast<int64_t>(ev.xkey.time));
          impl_->pressed[code] = it->second;
          events.push_back({it->second, true});
        } else {
          // The grab brings the releases of every key let go meanwhile: only the
          // hotkey's own key ends the combination.
          auto it = impl_->pressed.find(code);
          if (it == impl_->pressed.end()) continue;
          events.push_back({it->second, false});
          impl_->pressed.erase(it);
        }
      }
      if (conn.dead()) return fail("与 X 服务器的连接已断开");
    }
    for (const auto& e : events) on_event(e);
    if (frozen) {
      std::lock_guard lk(impl_->mu);
      // The grab stays until the hotkey's own key is let go, now without a freeze.
      XAllowEvents(dpy, AsyncKeyboard, CurrentTime);
      trace_stamp("hotkey_thaw");
      // The flush reads what has arrived into Xlib's queue, where poll() would not
      // see it (a press waiting there kept the keyboard frozen).
      if (XEventsQueued(dpy, QueuedAfterFlush) > 0) continue;
    }
    // Xlib's queue is empty; whoever reads the connection later (a registration's
    // round trip) pokes the pipe, so no event waits unseen.
    pollfd fds[2] = {{conn.fd(), POLLIN, 0}, {impl_->wake.read_end, POLLIN, 0}};
    while (poll(fds, 2, -1) < 0 && errno == EINTR) {
    }
    impl_->wake.drain();
  }
  return {};
}

void X11Hotkeys::stop() {
  impl_->stopped.store(true);
  impl_->wake.poke();
}

Result<std::unique_ptr<X11Hotkeys>> make_x11_hotkeys() {
  auto conn = Connection::open();
  if (!conn) return fail(conn.error());
  auto impl = std::make_unique<X11Hotkeys::Impl>();
  if (!impl->wake.ok()) return fail("无法创建管道");
  impl->conn = std::move(*conn);
  return std::make_unique<X11Hotkeys>(std::move(impl));
}

}  // namespace vorrel::platform::x11
