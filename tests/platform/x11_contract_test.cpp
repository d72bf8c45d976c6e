// The X11 backends meet the same contracts as the fakes.
#include <cctype>
#include <cstdlib>
#include <string>

#include "platform/contract/clipboard_contract.h"
#include "platform/contract/hotkeys_contract.h"
#include "platform/contract/input_contract.h"
#include "platform/support/x11_clients.h"
#include "platform/x11/clipboard_x11.h"
#include "platform/x11/hotkeys_x11.h"
#include "platform/x11/input_x11.h"

namespace vorrel::platform::contract {
namespace {

const char* no_display() {
  return std::getenv("DISPLAY") ? nullptr : "needs an X display (run under scripts/with-xvfb)";
}

template <class T>
std::unique_ptr<T> made(Result<std::unique_ptr<T>> r) {
  if (!r) ADD_FAILURE() << r.error().full_text();
  return r ? std::move(*r) : nullptr;
}

struct X11Backend {
  static const char* unavailable() { return no_display(); }
  static std::unique_ptr<Clipboard> make() { return made(x11::make_x11_clipboard()); }
};

INSTANTIATE_TYPED_TEST_SUITE_P(X11, ClipboardContract, X11Backend);

// xdotool's name for a combination.
std::string combo(uint32_t mods, char key) {
  std::string s;
  if (mods & MOD_CTRL) s += "ctrl+";
  if (mods & MOD_SHIFT) s += "shift+";
  if (mods & MOD_ALT) s += "alt+";
  if (mods & MOD_SUPER) s += "super+";
  return s + static_cast<char>(std::tolower(static_cast<unsigned char>(key)));
}

struct X11HotkeysBackend {
  static const char* unavailable() { return no_display(); }
  static std::unique_ptr<Hotkeys> make() { return made(x11::make_x11_hotkeys()); }
  static void press(Hotkeys&, uint32_t mods, char key) { EXPECT_TRUE(test::xdotool({"key", combo(mods, key)})); }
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

}  // namespace
}  // namespace vorrel::platform::contract
