/*
 * Handles what follows a finished run: the reply goes into the store, the list is reloaded, and
 * the toast or the paste builds on that. The setting show_task_result decides whether the reply
 * replaces the entry's content or is kept beside it, and both the store step and the toast text
 * follow it. The store is reached through the lock on the shared database, held only for the
 * single call.
 */
#include "app/runs/results.h"

#include <fmt/format.h>

#include <algorithm>

#include "app/model/history_list.h"
#include "app/state/app_state.h"
#include "base/hash.h"
#include "config/debug_log.h"

namespace vorrel {

void reload_list(AppState& app) {
  request_history(app.history, *app.shared, max_items_value(app.saved_config.max_items));
  for (const ClipItem& item : app.history.rows) app.fonts.note_text(item_summary(item, 120));
}

std::optional<ClipItem> former_entry_for_result(AppState& app, int64_t item_id) {
  std::optional<ClipItem> entry = find_entry(app.history, *app.shared, item_id);
  // Keeps the first clip through repeated runs: when A became B and a second run gives C, the
  // former clip is still A, not B.
  if (entry && entry->orig) return *entry->orig;
  return entry;
}

void store_result_on_entry(AppState& app, int64_t item_id, const std::string& reply,
                           const std::optional<std::string>& session_id, const ClipItem& former) {
  // The entry's id is part of the hash, so the same reply on entries 7 and 8 gives two different
  // hashes.
  std::string hash = fmt::format("ai:{}:{}", item_id, sha256_hex(reply));
  {
    auto db = app.shared->db.lock();
    if (app.saved_config.show_task_result) {
      // Failed store writes are ignored: the reply stays on screen for this run.
      (void)db->replace_with_result(item_id, reply, hash, former, session_id);
    } else {
      // Ignored likewise.
      (void)db->set_ai_result(item_id, reply, session_id);
    }
  }
  // Called after the block above has released the database lock.
  reload_list(app);
}

void remember_recent_task(AppState& app, const std::string& task_name) {
  if (app.saved_config.recent_task == task_name) return;
  app.saved_config.recent_task = task_name;
  app.config.recent_task = task_name;  // a later save of the settings keeps it
  // A failed save is ignored; memory keeps the task for this run.
  if (app.platform.secret) (void)save_config(app.saved_config, *app.platform.secret);
}

std::string finished_toast_text(const AppState& app, const std::string& task_name) {
  return app.saved_config.show_task_result ? fmt::format("任务「{}」完成，结果已替换原记录", task_name)
                                           : fmt::format("任务「{}」完成，点卡片「粘贴任务结果」按钮粘贴", task_name);
}

void paste_quick_result(AppState& app, int64_t item_id) {
  if (app.quick_paste_item != item_id) return;
  // Cleared before anything can fail, so one quick run pastes at most once.
  app.quick_paste_item.reset();
  std::optional<ClipItem> item;
  {
    auto db = app.shared->db.lock();
    item = db->get_item(item_id);
  }
  if (!item || !app.platform.clipboard || !app.platform.input) return;
  auto hide = [&app] { app.set_window_visible(false); };
  std::string toast;
  // An empty or absent AI result falls back to the entry's own content, which is where the reply
  // stands when show_task_result is on.
  if (item->ai_result && !item->ai_result->empty()) {
    toast = copy_to_clipboard(*app.shared, *app.platform.clipboard, *app.platform.input, ItemKind::Text,
                              *item->ai_result, std::nullopt, true, hide);
  } else {
    toast = copy_to_clipboard(*app.shared, *app.platform.clipboard, *app.platform.input, item->kind, item->content,
                              item->image_path, true, hide);
  }
  set_toast(app, std::move(toast));
}

}  // namespace vorrel
