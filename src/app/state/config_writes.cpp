/*
 * Moves settings between the working copy, the saved copy and config.json. Both savers go through
 * write_config and touch the shared settings only after it succeeds. A direct change to the saved
 * copy reaches the working copy only when refresh_working_config runs.
 */
#include "app/state/config_writes.h"

#include "app/state/app_state.h"

namespace vorrel {

Result<void> write_config(AppState& app, const Config& config) {
  if (!app.platform.secret) return fail("没有可用的密钥存储");
  return save_config(config, *app.platform.secret);
}

Result<void> save_working_config(AppState& app) {
  if (auto r = write_config(app, app.config); !r) return r;
  app.saved_config = app.config;
  app.import_unsaved = false;
  apply_config_to_shared(*app.shared, app.saved_config);
  return {};
}

Result<void> change_saved_config(AppState& app, const std::function<void(Config&)>& change, bool apply) {
  Config before = app.saved_config;
  change(app.saved_config);
  if (auto r = write_config(app, app.saved_config); !r) {
    app.saved_config = std::move(before);
    return r;
  }
  if (apply) apply_config_to_shared(*app.shared, app.saved_config);
  return {};
}

void refresh_working_config(AppState& app) {
  const bool lists_differ =
      app.config.tasks != app.saved_config.tasks || app.config.auto_rules != app.saved_config.auto_rules;
  // Equal lists leave no import to protect, so a leftover flag must not hold back a later refresh.
  if (!lists_differ) app.import_unsaved = false;
  const bool keep_lists = lists_differ && (app.rules_open || app.import_unsaved);
  if (!keep_lists) {
    app.config = app.saved_config;
    app.import_unsaved = false;
    return;
  }
  // Moved out first, since assigning the whole Config overwrites both lists.
  std::vector<AiTask> tasks = std::move(app.config.tasks);
  std::vector<AutoRule> rules = std::move(app.config.auto_rules);
  app.config = app.saved_config;
  app.config.tasks = std::move(tasks);
  app.config.auto_rules = std::move(rules);
}

}  // namespace vorrel
