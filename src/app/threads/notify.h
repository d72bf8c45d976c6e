#pragma once
// Desktop notifications: every one goes out under the program's identity, with its
// body escaped so that an entry's text cannot bring markup in.
#include <string>
#include <string_view>

#include "platform/integration.h"
#include "platform/notify.h"

namespace vorrel {

// "&", "<", ">" and the double quote as entities, in that order; the apostrophe stays.
std::string xml_escape(std::string_view text);

// Any thread; failures only reach the debug log.
void show_toast(platform::Notify& notify, const std::string& title, const std::string& body);

// Once at start-up: the desktop entry that gives notifications the program's name and
// icon. A failure is logged as "创建 AUMID 快捷方式失败: {}".
void ensure_toast_identity(platform::Integration& integration);

}  // namespace vorrel
