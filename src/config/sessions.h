#pragma once
// Stored shared-session maps: sessions.json (task name → command-line session id)
// and api_sessions.json (task name → model conversation).
#include <map>
#include <string>
#include <vector>

#include "base/error.h"

namespace vorrel {

struct ApiMessage {
  std::string role;  // "user" or "assistant"
  std::string text;
  bool operator==(const ApiMessage&) const = default;
};

ApiMessage api_message_user(std::string text);
ApiMessage api_message_assistant(std::string text);

using CliSessionMap = std::map<std::string, std::string>;
using ApiSessionMap = std::map<std::string, std::vector<ApiMessage>>;

// Missing, unreadable or invalid files load as empty maps; the first save after a
// file that exists failed to load keeps that file aside as "<name>.bad-<time>".
// Files are written whole through a temporary file. UI thread.
CliSessionMap load_cli_sessions();
ApiSessionMap load_api_sessions();
Result<void> save_cli_sessions(const CliSessionMap& map);
Result<void> save_api_sessions(const ApiSessionMap& map);

}  // namespace vorrel
