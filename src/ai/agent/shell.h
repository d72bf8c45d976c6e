#pragma once
#include <chrono>
#include <filesystem>
#include <string>

#include "ai/agent/tools.h"

namespace vorrel {
ToolOutput run_bash_command(const std::string& command, const std::filesystem::path& workspace,
                            platform::Processes* processes, std::chrono::milliseconds timeout);
}  // namespace vorrel
