// The strict JSON reader under every stored file: any bytes give a tree or a
// positioned error.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = vorrel::json_parse(text);
  if (!v) {
    (void)vorrel::json_error_text(v.error(), text);
    return 0;
  }
  // Every text the reader accepts is written back in a form it accepts again.
  if (v->is_string()) {
    std::string out;
    vorrel::json_append_escaped(out, v->s);
    auto again = vorrel::json_parse(out);
    if (!again || again->s != v->s) __builtin_trap();
  }
  if (v->is_number()) (void)vorrel::json_read_f32(*v);
  return 0;
}
