// The X11 backends meet the same contracts as the fakes.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/contract/clipboard_contract.h"
#include "platform/contract/hotkeys_contract.h"
#include "platform/contract/input_contract.h"
#include "platform/contract/keyhook_contract.h"
#include "platform/support/x11_clients.h"
#include "platform/support/x11_probe.h"
#include "platform/x11/clipboard_x11.h"
#include "platform/x11/hotkeys_x11.h"
#include "platform/x11/input_x11.h"
#include "platform/x11/keyhook_x11.h"

namespace vorrel::platform::contract {
namespace {

// Runs the shared contract suites for clipboard, hotkeys, input and key hook against a real X
// server. Each backend names a reason when no display is set, makes the service under test, and
// plays the outside world through xclip, xdotool, xprop or a second instance. The key hook backend
// alone keeps state between calls: make() has to come first, since it fills the input that
// type_own() sends through, and what arrived is read back from the recorder's lines.
const char* no_display() {
  return std::getenv("DISPLAY") ? nullptr : "needs an X display (run under scripts/with-xvfb)";
}

// A failed result becomes a test failure with its full text plus a null pointer; ADD_FAILURE does
// not stop the test, so callers must check for null.
template <class T>
std::unique_ptr<T> made(Result<std::unique_ptr<T>> r) {
  if (!r) ADD_FAILURE() << r.error().full_text();
  return r ? std::move(*r) : nullptr;
}

struct X11Backend {
  static const char* unavailable() { return no_display(); }
  static std::unique_ptr<Clipboard> make() { return made(x11::make_x11_clipboard()); }
  static std::shared_ptr<void> change_elsewhere(Clipboard& cb, const std::string& text) {
    return test::xclip_set(cb, "UTF8_STRING", text);
  }
};

INSTANTIATE_TYPED_TEST_SUITE_P(X11, ClipboardContract, X11Backend);

// xdotool's name for a combination.
std::string combo(uint32_t mods, char key) {
  std::string s;
  if (mods & MOD_CTRL) s += "ctrl+";
  if (mods & MOD_SHIFT) s += "shift+";
  if (mods & MOD_ALT) s += "alt+";
  if (mods & MOD_SUPER) s += "super+";
  // Lower case matters: xdotool presses Shift by itself for "K". MOD_CTRL | MOD_SHIFT with 'K'
  // gives "ctrl+shift+k". The unsigned char cast keeps tolower defined for negative chars.
  return s + static_cast<char>(std::tolower(static_cast<unsigned char>(key)));
}

struct X11HotkeysBackend {
  static const char* unavailable() { return no_display(); }
  static std::unique_ptr<Hotkeys> make() { return made(x11::make_x11_hotkeys()); }
  static void press(Hotkeys&, uint32_t mods, char key) { EXPECT_TRUE(test::xdotool({"key", combo(mods, key)})); }
  // The second instance lives as long as the caller keeps the returned handle; null means it could
  // not be made.
  static std::shared_ptr<void> hold_elsewhere(Hotkeys&, uint32_t mods, char key) {
    std::shared_ptr<Hotkeys> other = made(x11::make_x11_hotkeys());
    if (other) {
      EXPECT_TRUE(other->register_hotkey(0, mods, key));
    }
    return other;
  }
};

INSTANTIATE_TYPED_TEST_SUITE_P(X11, HotkeysContract, X11HotkeysBackend);

struct X11InputBackend {
  static const char* unavailable() { return no_display(); }
  static std::unique_ptr<Input> make() { return made(x11::make_x11_input()); }
  static void click(Input&, int button) { EXPECT_TRUE(test::xdotool({"click", std::to_string(button)})); }
  static void move_pointer(Input&, Point p) {
    EXPECT_TRUE(test::xdotool({"mousemove", std::to_string(p.x), std::to_string(p.y)}));
  }
};

INSTANTIATE_TYPED_TEST_SUITE_P(X11, InputContract, X11InputBackend);

// Keys go to our key recorder, which holds the focus and is the application in front;
// our own keys are sent the way the program sends them.
class X11KeyHookBackend {
 public:
  static const char* unavailable() { return no_display(); }
  // A root window property outlives the client that set it, so it is removed here before the next
  // test can read it.
  ~X11KeyHookBackend() {
    if (front_changed_) {
      EXPECT_TRUE(test::run_output({"xprop", "-root", "-remove", "_NET_ACTIVE_WINDOW"}).has_value());
    }
  }
  std::unique_ptr<KeyHook> make() {
    if (!recorder_.ready()) {
      ADD_FAILURE() << "the key recorder did not start";
      return nullptr;
    }
    input_ = made(x11::make_x11_input());
    // No hook is handed out without an input, because type_own() uses input_ unchecked.
    return input_ ? std::make_unique<x11::X11KeyHook>() : nullptr;
  }
  uint64_t front() { return recorder_.window(); }
  void type(KeyHook&, uint32_t key, bool ctrl) { typed({(ctrl ? "ctrl+" : "") + name(key)}); }
  // Sends press and release through our own input, then typed({}) sends just the end mark and
  // waits for it.
  void type_own(KeyHook&, uint32_t key) {
    const unsigned long sym = test::keysym_of(name(key));
    input_->send_keys({{sym, true}, {sym, false}});
    typed({});
  }
  // Matches whole lines: Ctrl with KEY_UP is "press Up 4", 4 being X's ControlMask. Any further
  // modifier in the state would make the line differ and go uncounted.
  size_t reached(KeyHook&, uint32_t key, bool ctrl) {
    auto lines = recorder_.lines();
    const std::string line = "press " + name(key) + (ctrl ? " 4" : " 0");
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
  }
  void click(KeyHook&, int button, Point at) {
    EXPECT_TRUE(
        test::xdotool({"mousemove", std::to_string(at.x), std::to_string(at.y), "click", std::to_string(button)}));
  }
  // Changes just the root property; the keyboard focus is not moved.
  void activate_other(KeyHook&) {
    front_changed_ = true;
    EXPECT_TRUE(test::run_output(
                    {"xprop", "-root", "-f", "_NET_ACTIVE_WINDOW", "32x", "-set", "_NET_ACTIVE_WINDOW", "0x1234567"})
                    .has_value());
  }

 private:
  static std::string name(uint32_t key) {
    switch (key) {
      case KEY_UP:
        return "Up";
      case KEY_DOWN:
        return "Down";
      case KEY_LEFT:
        return "Left";
      case KEY_RIGHT:
        return "Right";
      case KEY_ENTER:
        return "Return";
      case KEY_ESCAPE:
        return "Escape";
      default:
        // Works for letters and digits, whose keysym name is the character itself; punctuation has
        // names such as "minus".
        return std::string(1, static_cast<char>(key));
    }
  }
  // Types the keys and then a plain "x" as an end mark: the keyboard waits at each
  // grabbed key until it is decided on, so the mark arriving means every key was.
  void typed(std::vector<std::string> keys) {
    // Earlier marks stay in the count, so the wait is for one more than before: with two already
    // there, it ends at three. The keys must not include a plain "x", which would end the wait
    // early.
    auto lines = recorder_.lines();
    const auto marks = std::count(lines.begin(), lines.end(), "press x 0");
    keys.insert(keys.begin(), "key");
    keys.push_back("x");
    EXPECT_TRUE(test::xdotool(keys));
    EXPECT_TRUE(eventually([&] {
      auto now = recorder_.lines();
      return std::count(now.begin(), now.end(), "press x 0") > marks;
    }));
  }

  test::KeyRecorder recorder_;
  std::unique_ptr<x11::X11Input> input_;
  bool front_changed_ = false;
};

INSTANTIATE_TYPED_TEST_SUITE_P(X11, KeyHookContract, X11KeyHookBackend);

}  // namespace
}  // namespace vorrel::platform::contract
