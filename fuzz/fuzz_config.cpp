// config.json: a file that parses is saved in a form that parses again to the same
// settings.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config.h"
#include "platform/fake/secret_fake.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  vorrel::platform::fake::FakeSecret secret;
  auto config = vorrel::parse_config(text, secret);
  if (!config) return 0;
  auto saved = vorrel::serialize_config(*config, secret);
  if (!saved) return 0;
  auto again = vorrel::parse_config(*saved, secret);
  if (!again || !(*again == *config)) __builtin_trap();
  return 0;
}
