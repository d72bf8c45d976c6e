/*
 * Refuses a launch at its first bad string, checking program, arguments, folder, removed names and
 * set variables in turn; the detail becomes the cause under one fixed message.
 */
#include "platform/process.h"

#include <fmt/format.h>

namespace vorrel::platform {

namespace {

Error launch_error(std::string cause) { return Error::with_cause(std::string(PROCESS_START_FAILED), std::move(cause)); }

// Process calls take 0-terminated strings, so an inner 0 byte would cut one short.
bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

}  // namespace

Result<void> check_launch(const ProcessLaunch& launch) {
  if (launch.argv.empty() || launch.argv[0].empty()) return fail(launch_error("没有要运行的程序"));
  for (size_t i = 0; i < launch.argv.size(); ++i) {
    if (has_nul(launch.argv[i])) return fail(launch_error(fmt::format("第 {} 个参数含有 0 字节", i)));
  }
  using PathChar = std::filesystem::path::value_type;
  if (launch.cwd.native().find(PathChar{0}) != std::filesystem::path::string_type::npos)
    return fail(launch_error("工作目录含有 0 字节"));
  // With '=' allowed, name "A=B" and value "C" would give "A=B=C", read as A holding "B=C".
  auto bad_name = [](std::string_view name) { return name.empty() || has_nul(name) || name.find('=') != name.npos; };
  for (const auto& name : launch.remove_env) {
    if (bad_name(name)) return fail(launch_error(fmt::format("环境变量名无效：{:?}", name)));
  }
  for (const auto& [name, value] : launch.set_env) {
    if (bad_name(name)) return fail(launch_error(fmt::format("环境变量名无效：{:?}", name)));
    // A value may be empty or hold '=', unlike a name.
    if (has_nul(value)) return fail(launch_error(fmt::format("环境变量 {} 的值含有 0 字节", name)));
  }
  return {};
}

}  // namespace vorrel::platform
