// The fakes keep the desktop backend's behaviour.
#include "platform/contract/clipboard_contract.h"
#include "platform/contract/hotkeys_contract.h"
#include "platform/contract/input_contract.h"
#include "platform/contract/notify_contract.h"
#include "platform/contract/tray_contract.h"
#include "platform/contract/window_contract.h"
#include "platform/fake/clipboard_fake.h"
#include "platform/fake/desktop_fake.h"
#include "platform/fake/input_fake.h"
#include "platform/fake/notify_fake.h"

namespace vorrel::platform::contract {
namespace {

struct FakeBackend {
  static const char* unavailable() { return nullptr; }
  static std::unique_ptr<Clipboard> make() { return std::make_unique<fake::FakeClipboard>(); }
};

INSTANTIATE_TYPED_TEST_SUITE_P(Fake, ClipboardContract, FakeBackend);

struct FakeWindowBackend {
  static const char* unavailable() { return nullptr; }
  static std::shared_ptr<Window> make() { return std::make_shared<fake::FakeWindow>(); }
};

INSTANTIATE_TYPED_TEST_SUITE_P(Fake, WindowContract, FakeWindowBackend);

struct FakeHotkeysBackend {
  static const char* unavailable() { return nullptr; }
  static std::unique_ptr<Hotkeys> make() { return std::make_unique<fake::FakeHotkeys>(); }
  static void press(Hotkeys& hk, uint32_t mods, char key) { static_cast<fake::FakeHotkeys&>(hk).press(mods, key); }
  static std::shared_ptr<void> hold_elsewhere(Hotkeys& hk, uint32_t mods, char key) {
    auto& f = static_cast<fake::FakeHotkeys&>(hk);
    std::lock_guard lk(f.mu);
    f.taken.insert({mods, key});
    return nullptr;
  }
};

INSTANTIATE_TYPED_TEST_SUITE_P(Fake, HotkeysContract, FakeHotkeysBackend);

struct FakeInputBackend {
  static const char* unavailable() { return nullptr; }
  static std::unique_ptr<Input> make() { return std::make_unique<fake::FakeInput>(); }
  static void click(Input& in, int button) {
    if (button == 1) static_cast<fake::FakeInput&>(in).press_left();
  }
  static void move_pointer(Input& in, Point p) { static_cast<fake::FakeInput&>(in).set_cursor(p); }
};

INSTANTIATE_TYPED_TEST_SUITE_P(Fake, InputContract, FakeInputBackend);

// A backend object per test: the fake it made is the one asked what was shown.
struct FakeNotifyBackend {
  static const char* unavailable() { return nullptr; }
  std::unique_ptr<Notify> make() {
    auto n = std::make_unique<fake::FakeNotify>();
    made = n.get();
    return n;
  }
  std::vector<std::pair<std::string, std::string>> shown() { return made->shown(); }
  std::vector<std::string> errors() { return {}; }
  fake::FakeNotify* made = nullptr;
};

INSTANTIATE_TYPED_TEST_SUITE_P(Fake, NotifyContract, FakeNotifyBackend);

struct FakeTrayBackend {
  static const char* unavailable() { return nullptr; }
  std::unique_ptr<Tray> make() {
    auto t = std::make_unique<fake::FakeTray>();
    made = t.get();
    return t;
  }
  std::vector<std::string> menu_texts() {
    std::lock_guard lk(made->mu);
    std::vector<std::string> out;
    if (made->created) {
      for (const auto& m : made->menu) out.push_back(m.text);
    }
    return out;
  }
  void choose(size_t index) {
    std::string id;
    {
      std::lock_guard lk(made->mu);
      id = made->menu.at(index).id;
    }
    made->choose(id);
  }
  std::optional<TrayIcon> shown_icon() {
    std::lock_guard lk(made->mu);
    if (!made->created) return std::nullopt;
    return made->icons.back();
  }
  fake::FakeTray* made = nullptr;
};

INSTANTIATE_TYPED_TEST_SUITE_P(Fake, TrayContract, FakeTrayBackend);

}  // namespace
}  // namespace vorrel::platform::contract
