// Rule patterns, as task-library packs bring them: the Unicode class rewrite and the
// compile of its result, then a match against the pattern's own text.
#include <re2/re2.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "clip/rules.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view pattern(reinterpret_cast<const char*>(data), size);
  std::string unicode = vorrel::unicode_class_pattern(pattern);
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  re2::RE2 re(unicode, opts);
  if (re.ok()) (void)re2::RE2::PartialMatch(pattern, re);
  return 0;
}
