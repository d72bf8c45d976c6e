#pragma once
// The balances the title bar and the settings cards show, and one query's job, which
// the App keeps a starter for. UI thread unless said otherwise.
#include <chrono>
#include <functional>
#include <memory>

#include "ai/api/balance.h"
#include "app/model/shared_state.h"
#include "app/model/ui_message.h"
#include "base/time.h"
#include "config/config.h"

namespace vorrel {

// A balance answer, or why there is none, with the instant it was applied.
struct BalanceEntry {
  Result<Balance> result;
  MonoClock::time_point received_at;
};

// One query, with everything its thread owns.
struct BalanceQueryJob {
  UiSender ui;
  std::shared_ptr<GuiContext> gui;
  std::shared_ptr<SharedState> shared;
  ModelConfig config;
  std::chrono::seconds delay{0};
  // The request: the provider's endpoint (query_balance) unless a test points it elsewhere.
  std::function<Result<Balance>(const ModelConfig&)> query;
  // Waits the delay: a plain sleep unless a test watches it.
  std::function<void(std::chrono::seconds)> sleep;
};

}  // namespace vorrel
