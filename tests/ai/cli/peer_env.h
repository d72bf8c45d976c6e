#pragma once
// What a test of the real Claude Code and OpenCode needs: the installed programs,
// an environment that keeps them offline and quick, and a search for a secret in
// the files a run leaves behind.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "../../config/env_var.h"

namespace vorrel::test {

inline std::string peer_program(const std::string& name) {
  return (std::filesystem::path(VORREL_PEERS_BIN) / name).string();
}

// Set for the life of the object (the programs inherit the test's environment).
class PeerEnv {
 public:
  PeerEnv() {
    const std::pair<const char*, const char*> vars[] = {
        {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
        {"DISABLE_AUTOUPDATER", "1"},
        {"DISABLE_TELEMETRY", "1"},
        {"DISABLE_ERROR_REPORTING", "1"},
        {"CLAUDE_CODE_MAX_RETRIES", "1"},
        {"OPENCODE_DISABLE_MODELS_FETCH", "1"},
        {"OPENCODE_DISABLE_AUTOUPDATE", "1"},
        {"OPENCODE_DISABLE_LSP_DOWNLOAD", "1"},
        {"NO_PROXY", "127.0.0.1,localhost"},
        {"no_proxy", "127.0.0.1,localhost"},
    };
    for (const auto& [k, v] : vars) vars_.push_back(std::make_unique<EnvVar>(k, v));
    // Nothing of the machine's own set-up may reach the programs.
    for (const char* k : {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_BASE_URL", "ANTHROPIC_MODEL",
                          "CLAUDE_CONFIG_DIR", "OPENCODE_CONFIG", "OPENCODE_CONFIG_CONTENT", "MAX_THINKING_TOKENS",
                          "HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy", "ALL_PROXY", "all_proxy"}) {
      vars_.push_back(std::make_unique<EnvVar>(k, std::nullopt));
    }
  }

 private:
  std::vector<std::unique_ptr<EnvVar>> vars_;
};

// The files under `root` whose bytes contain `needle`.
inline std::vector<std::string> files_holding(const std::filesystem::path& root, const std::string& needle) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec); !ec && it != std::filesystem::end(it);
       it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.find(needle) != std::string::npos) out.push_back(it->path().string());
  }
  return out;
}

}  // namespace vorrel::test
