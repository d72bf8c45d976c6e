#pragma once
// A one-shot model task of a "new" conversation answered by a loopback model server,
// set as the task of an entry: its follow-ups go to that server.
#include <cstdint>
#include <string>

#include "app/state/app_state.h"

namespace vorrel::test {

inline void use_one_shot_task(AppState& app, int64_t item_id, const std::string& base_url) {
  ModelConfig m;
  m.name = "mock";
  m.protocol = ApiProtocol::Anthropic;
  m.base_url = base_url;
  m.api_key = "sk-mock";
  m.model = "mock-model";
  AiTask t;
  t.name = "一问";
  t.executor = Executor::Api;
  t.one_shot = true;
  t.session_mode = SessionMode::New;
  app.saved_config.models = {m};
  app.saved_config.tasks = {t};
  app.entries[item_id].item_task_name = "一问";
}

}  // namespace vorrel::test
