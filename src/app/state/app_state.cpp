/*
 * Runs the toast's timer and the state's window calls. set_toast clears `toast_drawn`,
 * toast_visible then holds the text up however late the first frame is, and note_toast_drawn
 * restarts the clock at that frame. The window calls test the platform's optional services first
 * and skip what is absent.
 */
#include "app/state/app_state.h"

#include "app/model/window.h"

namespace vorrel {

AppState::AppState(platform::Platform& p, std::shared_ptr<SharedState> s, std::shared_ptr<GuiContext> c, UiSender tx)
    : platform(p), shared(std::move(s)), ctx(std::move(c)), ui_tx(std::move(tx)) {}

AppState::~AppState() = default;

void AppState::set_window_visible(bool show) { show_or_hide_window(platform, *shared, show); }

void set_toast(AppState& app, std::string text, MonoClock::time_point now) {
  app.toast_text = std::move(text);
  app.toast_at = now;
  app.toast_drawn = false;
}

void set_toast_text(AppState& app, std::string_view text, MonoClock::time_point now) {
  set_toast(app, std::string(text), now);
}

bool toast_visible(const AppState& app, MonoClock::time_point now) {
  // Runs in flight keep it up even with an empty text.
  if (app.run_count > 0) return true;
  if (app.toast_text.empty()) return false;
  if (!app.toast_drawn) return true;
  // Truncated to whole seconds: 3.9 s counts as 3 and still shows, 4 s hides it.
  auto whole_secs = std::chrono::duration_cast<std::chrono::seconds>(now - app.toast_at).count();
  return whole_secs <= TOAST_SHOW_SECS;
}

void note_toast_drawn(AppState& app, MonoClock::time_point now) {
  // Restarting the time on later frames would keep the toast from expiring.
  if (app.toast_drawn) return;
  app.toast_at = now;
  app.toast_drawn = true;
}

void show_or_hide_window(const platform::Platform& p, SharedState& shared, bool show) {
  if (p.window && p.input) vorrel::set_window_visible(*p.window, *p.input, shared, show);
  if (p.key_hook) p.key_hook->wake();
}

void restore_history_min_size(AppState& app) {
  if (app.platform.window)
    app.platform.window->set_min_size(points_to_pixels(WINDOW_MIN_WIDTH_PT, app.pixels_per_point),
                                      points_to_pixels(WINDOW_MIN_HEIGHT_PT, app.pixels_per_point));
}

}  // namespace vorrel
