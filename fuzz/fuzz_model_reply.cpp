// Chat replies from a model server, both protocols; the first byte picks one.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ai/api/client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto protocol = data[0] % 2 ? vorrel::ApiProtocol::Anthropic : vorrel::ApiProtocol::Openai;
  auto text = vorrel::reply_text_from_body(protocol, body);
  if (!text) (void)vorrel::error_chain_text(text.error());
  (void)vorrel::body_snippet(body);
  return 0;
}
