#pragma once
// The settings record and config.json.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/tasks.h"
#include "platform/secret.h"

namespace vorrel {

inline constexpr const char* DEFAULT_SEARCH_URL = "https://www.bing.com/search?q={content}";

enum class ApiProtocol : uint8_t { Openai, Anthropic };

struct ModelConfig {
  std::string name;
  ApiProtocol protocol = ApiProtocol::Openai;
  std::string base_url;
  std::string api_key;  // plain in memory; protected in the file
  // The stored protected key when it could not be unprotected for this user (a file
  // from another user or machine). `api_key` is then empty, saving writes this text
  // back unchanged, and requests refuse to run with a clear error. Not a JSON key.
  std::optional<std::string> api_key_locked;
  std::string model;
  std::string vision_model;
  bool query_balance = false;

  bool operator==(const ModelConfig&) const = default;
};

// Defaults are the values a file without that key gives (not `default_config`).
struct Config {
  std::vector<ModelConfig> models;
  std::string claude_path;
  std::string opencode_path;
  uint64_t max_items = 500;
  bool no_activate = true;
  bool kb_nav = true;
  bool dark_theme = true;
  bool monitor_enabled = true;
  float quick_timeout = 2.0f;
  bool quick_auto_paste = false;
  bool show_task_result = true;
  float ui_scale = 1.0f;
  bool autostart = false;
  std::string search_url = DEFAULT_SEARCH_URL;
  std::optional<std::string> recent_task;
  uint64_t agent_max_steps = 25;
  uint64_t agent_retries = 3;
  std::string agent_model;
  std::string claude_model;
  std::string opencode_model;
  std::vector<AutoRule> auto_rules;
  bool web_install = true;
  std::vector<AiTask> tasks;

  bool operator==(const Config&) const = default;
};

// How a protected `api_key` starts in config.json: this prefix, then the base64 text
// of the protected bytes. Any other value is a plain key from an older file.
inline constexpr std::string_view PROTECTED_KEY_PREFIX = "vorrel-protected:v1:";

std::string_view api_protocol_debug_name(ApiProtocol p);
std::string default_search_url();
ModelConfig default_model_config();
Config default_config();

// The title under which a config.json that could not be used is reported.
inline constexpr const char* SETTINGS_RESET_TITLE = "设置已恢复默认";

// Reads config.json from the data directory; never fails. A missing file gives the
// defaults and writes them; a file that cannot be read or does not parse gives the
// defaults, is reported (report_failure; a file that does not parse also on the
// standard error stream) and is kept aside by the first save. Main thread, before any
// other thread starts.
Config load_config(platform::Secret& secret);
// Writes the whole Config, each key protected, through a temporary file. UI thread.
Result<void> save_config(const Config& config, platform::Secret& secret);

// The text of config.json for `config`; fails when a key cannot be protected.
Result<std::string> serialize_config(const Config& config, platform::Secret& secret);
// A Config from the text of config.json, protected keys turned back into keys (a key
// that cannot be unprotected is kept locked). The error text ends with its position.
Result<Config> parse_config(std::string_view text, platform::Secret& secret);

// The key to send to the provider; fails with a user text when the stored key could
// not be unprotected for this user.
Result<std::string> usable_api_key(const ModelConfig& model);

// After the protection key was made anew: the keys stored under the old one can never
// be read again, so they are dropped (each configuration is then without a key, to be
// typed again) instead of being written back. Gives how many were dropped.
size_t forget_locked_keys(Config& config);

}  // namespace vorrel
