/*
 * Turns the settings into the values that running code reads from SharedState, once at
 * construction and again through apply_config_to_shared. The rest changes that state in small
 * steps: a change in the run count or in monitoring wakes the tray, and hashes of the program's
 * own clipboard writes are recorded, then used up when matched.
 */
#include "app/model/shared_state.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vorrel {

SharedState::SharedState(const Config& config, Db store)
    : rules(compile_rules(config)),
      db(std::move(store)),
      max_items(max_items_value(config.max_items)),
      quick_timeout_ms(quick_timeout_to_ms(config.quick_timeout)),
      no_activate(config.no_activate),
      monitoring(config.monitor_enabled),
      kb_nav(config.kb_nav),
      accept_web_tasks(config.web_install) {}

int64_t quick_timeout_to_ms(float seconds) {
  float ms = seconds * 1000.0f;
  if (std::isnan(ms)) return 0;
  // 2^63 is exact in float; every float at or above it is out of range.
  constexpr float limit = 9223372036854775808.0f;
  // Casting a float outside int64_t's range is undefined, so such values are clamped first: 2.5 s
  // gives 2500, infinity gives the maximum.
  if (ms >= limit) return std::numeric_limits<int64_t>::max();
  if (ms < -limit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(ms);
}

int64_t max_items_value(uint64_t max_items) {
  // A plain cast of a value above this would turn negative.
  constexpr auto top = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return static_cast<int64_t>(std::min(max_items, top));
}

void apply_config_to_shared(SharedState& shared, const Config& config) {
  // Compiled before `with`, so that inside it the rules are only moved. Monitoring is not among
  // the values applied here.
  auto compiled = compile_rules(config);
  shared.rules.with([&](std::vector<CompiledRule>& rules) { rules = std::move(compiled); });
  shared.max_items.store(max_items_value(config.max_items));
  shared.quick_timeout_ms.store(quick_timeout_to_ms(config.quick_timeout));
  shared.no_activate.store(config.no_activate);
  shared.kb_nav.store(config.kb_nav);
  shared.accept_web_tasks.store(config.web_install);
}

void increment_running_runs(SharedState& shared) {
  shared.running_runs.fetch_add(1);
  wake_tray(shared);
}

void decrement_running_runs(SharedState& shared) {
  int64_t cur = shared.running_runs.load();
  // A failed exchange reloads `cur`, so it ends as the count this call lowered: 1 means the last
  // run ended, 0 that nothing changed.
  while (cur > 0 && !shared.running_runs.compare_exchange_weak(cur, cur - 1)) {
  }
  if (cur == 1) shared.busy_rule_hit_told.store(false);
  if (cur > 0) wake_tray(shared);
}

void set_running_runs(SharedState& shared, int64_t runs) {
  if (runs <= 0) shared.busy_rule_hit_told.store(false);
  if (shared.running_runs.exchange(runs) != runs) wake_tray(shared);
}

void set_monitoring(SharedState& shared, bool on) {
  if (shared.monitoring.exchange(on) != on) wake_tray(shared);
}

void wake_tray(SharedState& shared) {
  shared.tray_waker.with([](std::function<void()>& wake) {
    if (wake) wake();
  });
}

void push_self_copied_hash(SharedState& shared, std::string hash, MonoClock::time_point now) {
  shared.self_copied_hashes.with([&](std::vector<SelfCopiedHash>& list) {
    list.push_back(SelfCopiedHash{std::move(hash), now});
  });
}

bool take_self_copied_hash(SharedState& shared, std::string_view hash, MonoClock::time_point now) {
  return shared.self_copied_hashes.with([&](std::vector<SelfCopiedHash>& list) {
    // Expired records go first, so an old hash cannot match; an age of exactly SELF_COPY_TTL
    // counts as expired.
    std::erase_if(list, [&](const SelfCopiedHash& h) { return now - h.at >= SELF_COPY_TTL; });
    auto it = std::find_if(list.begin(), list.end(), [&](const SelfCopiedHash& h) { return h.hash == hash; });
    if (it == list.end()) return false;
    // One record answers one match: a hash pushed twice can be taken twice.
    list.erase(it);
    return true;
  });
}

}  // namespace vorrel
