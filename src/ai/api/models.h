#pragma once
// Checks of a model configuration from the settings window: the provider's model
// list and a connection test. Both block; run them on a worker thread.
#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace vorrel {

inline constexpr uint64_t MODEL_LIST_TIMEOUT_SECS = 30;
inline constexpr const char* PING_PROMPT = "ping，回复 OK 即可";

// The model-list URLs tried, in order.
std::vector<std::string> model_list_candidates(const ModelConfig& cfg);

// The ids of a {"data": [{"id": …}, …]} reply in order, each once; none for
// anything else.
std::vector<std::string> model_list_ids(const std::string& body);

// The model ids in the order of the reply.
Result<std::vector<std::string>> fetch_model_list(const ModelConfig& cfg);

// How long one minimal chat request took.
Result<std::chrono::milliseconds> ping_model(const ModelConfig& cfg);

}  // namespace vorrel
