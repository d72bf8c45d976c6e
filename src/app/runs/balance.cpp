/*
 * Asks providers for balances on worker threads and turns the answers into the title bar's label
 * and tooltip. A query starts on the user-interface thread, which puts the name of an immediate
 * one in `balance_jobs`; the worker waits, asks and sends a BalanceResult. Applying that result
 * frees the name and stores the answer with its time. The label is built from the saved
 * configurations in list order, looked up by name among the stored answers, and shortened until it
 * fits.
 */
#include "app/runs/balance.h"

#include <fmt/format.h>

#include <thread>

#include "ai/api/client.h"
#include "app/state/app_state.h"
#include "base/text.h"
#include "base/thread.h"
#include "config/debug_log.h"
#include "config/presets.h"
#include "ui/paint/painter.h"

namespace vorrel {

namespace {

bool has_balance_endpoint(const ModelConfig& config) { return preset_balance_url(config.base_url).has_value(); }

}  // namespace

void balance_query_thread(BalanceQueryJob job) {
  if (job.delay.count() != 0) {
    if (job.sleep) {
      job.sleep(job.delay);
    } else {
      sleep_unless_stopped(job.delay, this_thread_stop_token());
    }
  }
  Result<Balance> balance = job.query ? job.query(job.config) : query_balance(job.config);
  // The text shows on the card and in the title bar's tooltip: a provider's answer
  // that quotes the key must not bring it there.
  if (!balance) balance = fail(mask_secret(balance.error().full_text(), job.config.api_key));
  job.ui.send(ui_message::BalanceResult{job.config.name, std::move(balance)});  // dropped once the UI is gone
  // Asked for after the send, so that the frame it causes can find the message in the channel.
  if (job.shared->visible.load() && job.gui) job.gui->request_repaint();
}

void start_balance_query(AppState& app, const ModelConfig& config, std::chrono::seconds delay) {
  if (!has_balance_endpoint(config)) return;
  // A failed insert means that an immediate query for this name is still unanswered. A delayed
  // query stops at the first test and leaves the set untouched.
  if (delay.count() == 0 && !app.balance_jobs.insert(config.name).second) return;
  BalanceQueryJob job{app.ui_tx, app.ctx, app.shared, config, delay, {}, {}};
  // A supplied starter takes the job in place of a thread; the name stays in `balance_jobs` until
  // an answer is applied.
  if (app.balance_query_starter) return app.balance_query_starter(std::move(job));
  auto started = spawn_worker("balance_query_thread",
                              [body = std::move(job)]() mutable { balance_query_thread(std::move(body)); });
  if (!started) {
    // Nothing will answer this query: the card must not wait for it.
    if (delay.count() == 0) app.balance_jobs.erase(config.name);
    debug_log(started.error().full_text());
  }
}

void refresh_all_balances(AppState& app) {
  // The loop runs over a copy, so a change to the saved models while queries are being started
  // cannot invalidate it.
  const std::vector<ModelConfig> models = app.saved_config.models;
  for (const ModelConfig& m : models) {
    if (m.query_balance) start_balance_query(app, m, std::chrono::seconds(0));
  }
}

void refresh_balance_after_task(AppState& app, const std::optional<ModelConfig>& used) {
  if (!used || !used->query_balance || !has_balance_endpoint(*used)) return;
  start_balance_query(app, *used, BALANCE_AFTER_TASK_DELAY);
}

void apply_balance_result(AppState& app, ui_message::BalanceResult& m, MonoClock::time_point now) {
  app.balance_jobs.erase(m.config_name);
  // The result is moved out, so the message is used up; a failed answer is stored as well and
  // replaces an earlier amount.
  app.balances.insert_or_assign(m.config_name, BalanceEntry{std::move(m.result), now});
}

std::vector<ModelConfig> balance_enabled_configs(const std::vector<ModelConfig>& models) {
  std::vector<ModelConfig> out;
  for (const ModelConfig& m : models)
    if (m.query_balance && has_balance_endpoint(m)) out.push_back(m);
  return out;
}

std::vector<std::string> balance_label_parts(const std::vector<BalanceTitleEntry>& entries, bool with_names) {
  std::vector<std::string> out;
  for (const BalanceTitleEntry& e : entries) out.push_back(with_names ? e.name + " " + e.value : e.value);
  return out;
}

float measure_balance_text(std::string_view text) { return text_size(12.5f, text).x; }

// For A 10, B 20 and C 30 the amounts are tried with names, then as 10 20 30, then 10 20 +1, then
// 10 +2, and at last the bare ellipsis. That last text is returned without being measured, so it
// can be wider than the limit.
std::string fit_balance_label(const std::vector<BalanceTitleEntry>& entries, float max_width,
                              const MeasureText& measure) {
  auto fits = [&](const std::string& s) { return measure(s) <= max_width; };
  const std::string all = "余额 " + join(balance_label_parts(entries, entries.size() > 1), "  ");
  if (fits(all)) return all;
  const std::vector<std::string> values = balance_label_parts(entries, false);
  const std::string bare = "余额 " + join(values, "  ");
  if (fits(bare)) return bare;
  // The size is tested first because an unsigned 0 - 1 would wrap to a huge count. With one entry
  // or none the loop does not run.
  for (size_t k = values.size() > 0 ? values.size() - 1 : 0; k >= 1; --k) {
    const std::vector<std::string> first(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k));
    const std::string s = fmt::format("余额 {} +{}", join(first, "  "), values.size() - k);
    if (fits(s)) return s;
  }
  return "余额 …";
}

// Each configuration adds one entry and one tooltip line, so the tooltip still lists everything
// when the label had to drop names or values.
std::optional<BalanceLabel> balance_title_view(const AppState& app, float max_width, MonoClock::time_point now) {
  const std::vector<ModelConfig> configs = balance_enabled_configs(app.saved_config.models);
  if (configs.empty()) return std::nullopt;
  std::vector<BalanceTitleEntry> entries;
  std::vector<std::string> lines;
  for (const ModelConfig& m : configs) {
    auto it = app.balances.find(m.name);
    // No stored answer yet, which also covers a first query that is still under way.
    if (it == app.balances.end()) {
      entries.push_back({m.name, "…"});
      lines.push_back(fmt::format("{}：未查询", m.name));
    } else if (it->second.result) {
      const std::string value = format_balance(*it->second.result);
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - it->second.received_at).count();
      entries.push_back({m.name, value});
      lines.push_back(fmt::format("{}：{}（{}）", m.name, value, format_relative_time(secs)));
    } else {
      entries.push_back({m.name, "--"});
      lines.push_back(fmt::format("{}：查询失败 — {}", m.name, it->second.result.error().full_text()));
    }
  }
  return BalanceLabel{fit_balance_label(entries, max_width), join(lines, "\n")};
}

std::string format_relative_time(int64_t seconds) {
  // Anything under a minute takes this branch, a negative age included. The divisions below round
  // down: 119 seconds read as 1 minute and 7199 as 1 hour.
  if (seconds < 60) return "刚刚";
  if (seconds < 3600) return fmt::format("{}分钟前", seconds / 60);
  if (seconds < 86400) return fmt::format("{}小时前", seconds / 3600);
  return fmt::format("{}天前", seconds / 86400);
}

}  // namespace vorrel
