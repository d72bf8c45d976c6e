// The clipboard fake keeps the desktop backend's behaviour.
#include "platform/contract/clipboard_contract.h"
#include "platform/contract/window_contract.h"
#include "platform/fake/clipboard_fake.h"
#include "platform/fake/desktop_fake.h"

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

}  // namespace
}  // namespace vorrel::platform::contract
