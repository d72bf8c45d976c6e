// The fakes keep the desktop backend's behaviour.
#include <algorithm>

#include "platform/contract/clipboard_contract.h"
#include "platform/contract/file_dialog_contract.h"
#include "platform/contract/hotkeys_contract.h"
#include "platform/contract/input_contract.h"
#include "platform/contract/instance_contract.h"
#include "platform/contract/integration_contract.h"
#include "platform/contract/keyhook_contract.h"
#include "platform/contract/notify_contract.h"
#include "platform/contract/secret_contract.h"
#include "platform/contract/shell_contract.h"
#include "platform/contract/tray_contract.h"
#include "platform/contract/window_contract.h"
#include "platform/fake/clipboard_fake.h"
#include "platform/fake/desktop_fake.h"
#include "platform/fake/input_fake.h"
#include "platform/fake/notify_fake.h"
#include "platform/fake/secret_fake.h"

namespace vorrel::platform::contract {
namespace {

struct FakeBackend {
  static const char* unavailable() { return nullptr; }
  static std::unique_ptr<Clipboard> make() { return std::make_unique<fake::FakeClipboard>(); }
  static std::shared_ptr<void> change_elsewhere(Clipboard& cb, const std::string& text) {
    auto& f = static_cast<fake::FakeClipboard&>(cb);
    f.offer({{ClipFormat::UnicodeText, utf16z(std::u16string(text.begin(), text.end()))}});
    f.notify();
    return nullptr;
  }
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

// The fake hook is its own keyboard and application in front.
struct FakeKeyHookBackend {
  static const char* unavailable() { return nullptr; }
  static std::unique_ptr<KeyHook> make() { return std::make_unique<fake::FakeKeyHook>(); }
  static uint64_t front() { return 0x4a; }
  static fake::FakeKeyHook& of(KeyHook& h) { return static_cast<fake::FakeKeyHook&>(h); }
  static void type(KeyHook& h, uint32_t key, bool ctrl) { of(h).type(key, ctrl); }
  static void type_own(KeyHook& h, uint32_t key) { of(h).type(key, false, true); }
  static size_t reached(KeyHook& h, uint32_t key, bool ctrl) {
    auto got = of(h).arrived();
    return static_cast<size_t>(std::count(got.begin(), got.end(), std::pair{key, ctrl}));
  }
  static void click(KeyHook& h, int button, Point at) { of(h).click(button, at); }
  static void activate_other(KeyHook& h) { of(h).activate_other(); }
};

INSTANTIATE_TYPED_TEST_SUITE_P(Fake, KeyHookContract, FakeKeyHookBackend);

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

struct FakeSecretBackend {
  static const char* unavailable() { return nullptr; }
  std::unique_ptr<Secret> make(const std::string& user) { return std::make_unique<fake::FakeSecret>(user); }
};

INSTANTIATE_TYPED_TEST_SUITE_P(Fake, SecretContract, FakeSecretBackend);

// The fake instances of one test share a machine.
struct FakeInstanceBackend {
  static const char* unavailable() { return nullptr; }
  std::unique_ptr<Instance> make() { return std::make_unique<fake::FakeInstance>(machine); }
  std::shared_ptr<fake::FakeLocks> machine = std::make_shared<fake::FakeLocks>();
};

INSTANTIATE_TYPED_TEST_SUITE_P(Fake, InstanceContract, FakeInstanceBackend);

struct FakeIntegrationBackend {
  static const char* unavailable() { return nullptr; }
  std::unique_ptr<Integration> make() {
    auto i = std::make_unique<fake::FakeIntegration>();
    made = i.get();
    return i;
  }
  bool autostart_on() { return made->autostart; }
  bool url_scheme_on() { return made->url_scheme; }
  bool identity_known() { return made->identity; }
  fake::FakeIntegration* made = nullptr;
};

INSTANTIATE_TYPED_TEST_SUITE_P(Fake, IntegrationContract, FakeIntegrationBackend);

struct FakeShellBackend {
  static const char* unavailable() { return nullptr; }
  std::unique_ptr<Shell> make() {
    auto s = std::make_unique<fake::FakeShell>();
    made = s.get();
    return s;
  }
  std::vector<std::string> opened() {
    std::lock_guard lk(made->mu);
    return made->opened;
  }
  fake::FakeShell* made = nullptr;
};

INSTANTIATE_TYPED_TEST_SUITE_P(Fake, ShellContract, FakeShellBackend);

// The user's answers are the fake's queued ones; every call is also recorded.
struct FakeFileDialogBackend {
  static const char* unavailable() { return nullptr; }
  std::unique_ptr<FileDialog> make() {
    auto d = std::make_unique<fake::FakeFileDialog>();
    made = d.get();
    return d;
  }
  void will_type(const std::filesystem::path& p) { made->answer(p); }
  void will_accept(const std::string& proposed) { made->answer(std::filesystem::current_path() / proposed); }
  void will_cancel() { made->answer(std::nullopt); }
  void finish() {}
  fake::FakeFileDialog* made = nullptr;
};

INSTANTIATE_TYPED_TEST_SUITE_P(Fake, FileDialogContract, FakeFileDialogBackend);

TEST(FakeFileDialog, RecordsEachCallAndCancelsWhenNothingIsQueued) {
  fake::FakeFileDialog d;
  const FileDialogOptions save{"", FileFilter{"JSON 文件", {"json"}}, "vorrel-tasks.json"};
  d.answer(fail("无法打开文件对话框"));
  EXPECT_EQ(d.save_file(save).error().message, "无法打开文件对话框");
  EXPECT_EQ(shown(d.open_file({})), "cancelled");
  auto calls = d.made();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].kind, fake::FakeFileDialog::Kind::Save);
  EXPECT_EQ(calls[0].options, save);
  EXPECT_EQ(calls[1].kind, fake::FakeFileDialog::Kind::Open);
  EXPECT_EQ(calls[1].options, FileDialogOptions{});
}

}  // namespace
}  // namespace vorrel::platform::contract
