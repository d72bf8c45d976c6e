/*
 * Loads the GTK module on first demand and keeps the outcome, success or failure, for the life of
 * the process. Threads that arrive during the load wait for the static's initialisation, so it
 * runs and logs once.
 */
#include "platform/x11/gtk_loader_x11.h"

#include "base/log.h"
#include "platform/library.h"
#include "platform/x11/display_x11.h"

namespace vorrel::platform::x11 {

Result<const GtkModule*> gtk_module() {
  static const Result<const GtkModule*> loaded = []() -> Result<const GtkModule*> {
    auto failed = [](const Error& cause) -> Result<const GtkModule*> {
      Error e = Error::wrap("托盘、系统通知和文件对话框不可用", cause);
      log_error(e.full_text());
      return fail(e);
    };
    auto module = load_program_module(GTK_MODULE);
    if (!module) return failed(module.error());
    auto entry = module->symbol(GTK_MODULE_ENTRY);
    if (!entry) return failed(entry.error());
    const GtkModule* m = reinterpret_cast<const GtkModule* (*)()>(*entry)();
    if (!m) return failed(Error("模块没有给出入口"));
    return m;
  }();
  return loaded;
}

void run_toolkit_start(const std::function<void()>& fn) {
  // Held by scope, so it is released even if fn throws.
  ToolkitStart start;
  fn();
}

}  // namespace vorrel::platform::x11
