// The Linux services meet the same contracts as the fakes.
#include <cstdlib>
#include <optional>
#include <string>

#include "platform/contract/instance_contract.h"
#include "platform/contract/secret_contract.h"
#include "platform/linux/secret_linux.h"
#include "platform/x11/instance_x11.h"
#include "support/temp_dir.h"

namespace vorrel::platform::contract {
namespace {

// Each user's master key in a folder of its own.
struct LinuxSecretBackend {
  static const char* unavailable() { return nullptr; }
  std::unique_ptr<Secret> make(const std::string& user) {
    return std::make_unique<LinuxSecret>(keys.path() / user / "master.key");
  }
  test::TempDir keys;
};

INSTANTIATE_TYPED_TEST_SUITE_P(Linux, SecretContract, LinuxSecretBackend);

// The locks in a runtime folder of the test's own.
struct LinuxInstanceBackend {
  static const char* unavailable() { return nullptr; }
  LinuxInstanceBackend() {
    if (const char* v = std::getenv("XDG_RUNTIME_DIR")) old = v;
    setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  }
  ~LinuxInstanceBackend() {
    if (old) {
      setenv("XDG_RUNTIME_DIR", old->c_str(), 1);
    } else {
      unsetenv("XDG_RUNTIME_DIR");
    }
  }
  std::unique_ptr<Instance> make() { return std::make_unique<x11::X11Instance>(); }
  test::TempDir runtime;
  std::optional<std::string> old;
};

INSTANTIATE_TYPED_TEST_SUITE_P(Linux, InstanceContract, LinuxInstanceBackend);

}  // namespace
}  // namespace vorrel::platform::contract
