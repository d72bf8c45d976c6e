#include "ai/agent/shell.h"

namespace vorrel {
ToolOutput run_bash_command(const std::string&, const std::filesystem::path&, platform::Processes*,
                            std::chrono::milliseconds) {
  return {"执行失败: TODO", true};
}
}  // namespace vorrel
