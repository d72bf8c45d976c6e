#pragma once
// Provider balances of the model configurations: when a query starts, the thread
// that asks, and what an answer does to the App. UI thread unless said otherwise.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/api/balance.h"
#include "app/model/balances.h"
#include "app/model/panels.h"
#include "app/model/ui_message.h"
#include "base/time.h"
#include "config/config.h"

namespace vorrel {

struct AppState;
struct SharedState;

// After a task run the provider needs a moment before its balance shows the cost.
inline constexpr std::chrono::seconds BALANCE_AFTER_TASK_DELAY{5};

// Thread body: waits the delay, asks, sends BalanceResult, and asks for a repaint
// while the window is shown. Never retries.
void balance_query_thread(BalanceQueryJob job);

// Starts one query of the configuration on its own thread; none when its provider
// has no balance endpoint. An immediate query (delay 0) starts only when none for
// that name is in flight; delayed ones are not limited.
void start_balance_query(AppState& app, const ModelConfig& config, std::chrono::seconds delay);
// An immediate query for every saved configuration that asks for its balance.
void refresh_all_balances(AppState& app);
// A delayed query for the configuration a task's run or session used (chosen when it
// started, whatever the settings say now), when that configuration asks for its
// balance and has an endpoint; none for a command-line program's own configuration.
void refresh_balance_after_task(AppState& app, const std::optional<ModelConfig>& used);
// The pump's handling of a BalanceResult: the query is over, its answer replaces
// the earlier one.
void apply_balance_result(AppState& app, ui_message::BalanceResult& m, MonoClock::time_point now = MonoClock::now());

// "刚刚", "{}分钟前", "{}小时前", "{}天前" for whole seconds since an answer came.
std::string format_relative_time(int64_t seconds);

// The title bar's balance label.
// One configuration as the label shows it: its name and its value text (the amount,
// "--" after a failed query, "…" before the first answer).
struct BalanceTitleEntry {
  std::string name;
  std::string value;
};
// The configurations that ask for their balance and have an endpoint, in list order.
std::vector<ModelConfig> balance_enabled_configs(const std::vector<ModelConfig>& models);
// "{name} {value}" with names, else the values alone; one text per entry.
std::vector<std::string> balance_label_parts(const std::vector<BalanceTitleEntry>& entries, bool with_names);
// How wide a one-line text is, in points.
using MeasureText = std::function<float(std::string_view)>;
// The label at 12.5 points.
float measure_balance_text(std::string_view text);
// The first candidate no wider than `max_width`: all entries (names when more than
// one), the values alone, the first k values and "+{n}" for the rest, "余额 …".
std::string fit_balance_label(const std::vector<BalanceTitleEntry>& entries, float max_width,
                              const MeasureText& measure = measure_balance_text);
// The label and its tooltip from the saved configurations and the answers so far;
// none when no saved configuration asks for its balance.
std::optional<BalanceLabel> balance_title_view(const AppState& app, float max_width,
                                               MonoClock::time_point now = MonoClock::now());

}  // namespace vorrel
