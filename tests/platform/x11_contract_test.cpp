// The X11 clipboard meets the same contract as the fake.
#include <cstdlib>

#include "platform/contract/clipboard_contract.h"
#include "platform/x11/clipboard_x11.h"

namespace vorrel::platform::contract {
namespace {

struct X11Backend {
  static const char* unavailable() {
    return std::getenv("DISPLAY") ? nullptr : "needs an X display (run under scripts/with-xvfb)";
  }
  static std::unique_ptr<Clipboard> make() {
    auto made = x11::make_x11_clipboard();
    if (!made) ADD_FAILURE() << made.error().full_text();
    return made ? std::move(*made) : nullptr;
  }
};

INSTANTIATE_TYPED_TEST_SUITE_P(X11, ClipboardContract, X11Backend);

}  // namespace
}  // namespace vorrel::platform::contract
