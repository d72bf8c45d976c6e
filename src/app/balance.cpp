/*
 * Looks up account balances for model configurations on detached threads and keeps each answer in
 * the App by configuration name. An immediate query first claims its name in balance_jobs; the
 * thread sends its result through the UI channel, and apply_balance_result stores it and frees the
 * name. Delayed queries, used after a task, start without a claim.
 */
#include "app/balance.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "app/app.h"
#include "base/thread.h"
#include "config/debug_log.h"
#include "config/presets.h"

namespace vorrel {

namespace {

// The pointer leads into config.models and holds only while that vector is unchanged. With
// duplicate names the first match wins.
const ModelConfig* model_named(const Config& config, const std::string& name) {
  if (name.empty()) return nullptr;
  auto it =
      std::find_if(config.models.begin(), config.models.end(), [&](const ModelConfig& m) { return m.name == name; });
  return it == config.models.end() ? nullptr : &*it;
}

bool has_balance_endpoint(const ModelConfig& config) { return preset_balance_url(config.base_url).has_value(); }

}  // namespace

void balance_query_thread(BalanceQueryJob job) {
  if (job.delay.count() != 0) {
    if (job.sleep) {
      job.sleep(job.delay);
    } else {
      std::this_thread::sleep_for(job.delay);
    }
  }
  Result<Balance> balance = job.query ? job.query(job.config) : query_balance(job.config);
  // Flattens the error into its full text, so the card gets one message.
  if (!balance) balance = fail(balance.error().full_text());
  job.ui.send(ui_message::BalanceResult{job.config.name, std::move(balance)});  // dropped once the UI is gone
  // A hidden window is not woken; the message waits in the channel.
  if (job.shared->visible.load() && job.gui) job.gui->request_repaint();
}

void start_balance_query(App& app, const ModelConfig& config, std::chrono::seconds delay) {
  if (!has_balance_endpoint(config)) return;
  // insert reports false when the name is already claimed, so a second immediate query is dropped.
  // A delayed one skips the insert through the short circuit.
  if (delay.count() == 0 && !app.balance_jobs.insert(config.name).second) return;
  BalanceQueryJob job{app.ui_tx, app.ctx, app.shared, config, delay, {}, {}};
  if (app.balance_query_starter) return app.balance_query_starter(std::move(job));
  auto started = spawn_detached("balance_query_thread",
                                [body = std::move(job)]() mutable { balance_query_thread(std::move(body)); });
  if (!started) {
    // Nothing will answer this query: the card must not wait for it.
    if (delay.count() == 0) app.balance_jobs.erase(config.name);
    debug_log(started.error().full_text());
  }
}

void refresh_all_balances(App& app) {
  // Iterates over a copy, so a change to saved_config while queries start cannot invalidate the
  // loop.
  const std::vector<ModelConfig> models = app.saved_config.models;
  for (const ModelConfig& m : models) {
    if (m.query_balance) start_balance_query(app, m, std::chrono::seconds(0));
  }
}

void refresh_balance_after_task(App& app, const std::string& task_name) {
  const Config& config = app.saved_config;
  auto task =
      std::find_if(config.tasks.begin(), config.tasks.end(), [&](const AiTask& t) { return t.name == task_name; });
  if (task == config.tasks.end()) return;
  // Stays empty when the chosen model name is blank or matches no configuration.
  std::optional<ModelConfig> model;
  switch (task->executor) {
    case Executor::Claude:
      if (const auto* m = model_named(config, config.claude_model)) model = *m;
      break;
    case Executor::OpenCode:
      if (const auto* m = model_named(config, config.opencode_model)) model = *m;
      break;
    case Executor::Api:
      model = agent_model_config(config);
      break;
  }
  if (!model || !model->query_balance || !has_balance_endpoint(*model)) return;
  start_balance_query(app, *model, BALANCE_AFTER_TASK_DELAY);
}

void apply_balance_result(App& app, ui_message::BalanceResult& m, MonoClock::time_point now) {
  app.balance_jobs.erase(m.config_name);
  app.balances.insert_or_assign(m.config_name, BalanceEntry{std::move(m.result), now});
}

// Whole units, rounded down: 3599 gives 59 minutes, 3600 gives 1 hour. Negative values fall into
// the first case.
std::string format_relative_time(int64_t seconds) {
  if (seconds < 60) return "刚刚";
  if (seconds < 3600) return fmt::format("{}分钟前", seconds / 60);
  if (seconds < 86400) return fmt::format("{}小时前", seconds / 3600);
  return fmt::format("{}天前", seconds / 86400);
}

}  // namespace vorrel
