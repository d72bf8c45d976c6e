/*
 * Wraps the platform's notification and integration interfaces with body escaping and error
 * logging.
 */
#include "app/threads/notify.h"

#include "base/text.h"
#include "config/debug_log.h"

namespace vorrel {

std::string xml_escape(std::string_view text) {
  // The ampersand has to go first: replaced last, it would turn the "&lt;" made from "<" into
  // "&amp;lt;".
  std::string out = replace_all(text, "&", "&amp;");
  out = replace_all(out, "<", "&lt;");
  out = replace_all(out, ">", "&gt;");
  return replace_all(out, "\"", "&quot;");
}

void show_toast(platform::Notify& notify, const std::string& title, const std::string& body) {
  notify.show_toast(title, xml_escape(body));
}

void ensure_toast_identity(platform::Integration& integration) {
  if (auto r = integration.ensure_app_identity(); !r) debug_log("创建 AUMID 快捷方式失败: " + r.error().full_text());
}

}  // namespace vorrel
