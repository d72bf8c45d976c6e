/*
 * Starts the application and draws its frames. App::create sets up fonts and theme, starts the
 * clipboard and mouse threads, then loads history and sessions; those threads work on the shared
 * state, and the clipboard one also gets a sender for interface messages. App::update handles
 * closing and permission deadlines, pumps queued events even while hidden, then draws either the
 * quick popup or the full view. Entry state lives in many containers tied to item ids, which
 * prune_item_state trims to the entries still listed.
 */
#include "app/app.h"

#include <imgui.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "app/clip_consumer.h"
#include "app/detail_panel.h"
#include "app/permission.h"
#include "app/pump.h"
#include "app/quick_popup.h"
#include "app/title_bar.h"
#include "app/window.h"
#include "base/thread.h"
#include "config/debug_log.h"
#include "monitor/monitor.h"

namespace vorrel {

namespace {

// Being [[noreturn]], it lets callers carry on as if the step had succeeded; used for start-up
// steps the program cannot do without.
[[noreturn]] void fatal(const std::string& what) {
  std::fprintf(stderr, "Vorrel: %s\n", what.c_str());
  debug_log(what);
  std::exit(1);
}

void start_thread(std::string name, std::function<void()> fn) {
  if (auto r = spawn_detached(name, std::move(fn)); !r) fatal("无法启动线程 " + name + ": " + r.error().full_text());
}

// A panel of the history view: a child region of fixed size with no margin of its own.
bool begin_panel(const char* id, ImVec2 pos, ImVec2 size, bool fill, ImVec2 padding = ImVec2(0, 0)) {
  ImGui::SetCursorScreenPos(pos);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, padding);
  if (!fill) ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0, 0, 0, 0));
  // Without a border, ImGui ignores WindowPadding in a child unless the flag asks for it. The
  // pushes are undone right after BeginChild has read them, so widgets inside keep the normal
  // style. The caller must call EndChild even when this returns false.
  bool open = ImGui::BeginChild(id, size, false, padding.x > 0 ? ImGuiWindowFlags_AlwaysUseWindowPadding : 0);
  if (!fill) ImGui::PopStyleColor();
  ImGui::PopStyleVar();
  return open;
}

// Until the history list widgets exist: each entry's one-line summary.
void plain_entry_list(App& app) {
  ImGui::PushFont(app.fonts.get(TextStyle::Body));
  for (const ClipItem& item : app.history.items) {
    std::string line = item_summary(item, 120);
    app.fonts.note_text(line);
    ImGui::TextUnformatted(line.c_str());
    ImGui::Separator();
  }
  if (app.history.items.empty()) ImGui::TextDisabled("%s", "暂无剪贴板记录");
  ImGui::PopFont();
}

void toast_area(App& app, float screen_width) {
  // Sets the wrap width from the screen, for example 400 - 24 - 28 = 348 pixels, because an
  // auto-sized window has no fixed width of its own to wrap at.
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + std::max(0.0f, screen_width - 24 - 28));
  app.fonts.note_text(app.toast_text);
  ImGui::TextUnformatted(app.toast_text.c_str());
  ImGui::PopTextWrapPos();
}

void resize_grips_frame(App& app, const FrameInput& in) {
  auto zones = resize_grips(0, 0, in.screen_width, in.screen_height);
  for (size_t i = 0; i < zones.size(); ++i) {
    const GripZone& z = zones[i];
    ImGui::SetCursorScreenPos(ImVec2(z.x0, z.y0));
    // The buttons share one label, so the index is what gives each its own ImGui id.
    ImGui::PushID(static_cast<int>(i));
    // ImGui asserts on a button of zero size, hence the minimum of one pixel.
    ImGui::InvisibleButton("resize_grip", ImVec2(std::max(1.0f, z.x1 - z.x0), std::max(1.0f, z.y1 - z.y0)));
    using D = platform::ResizeDirection;
    ImGuiMouseCursor cursor = ImGuiMouseCursor_ResizeNWSE;
    if (z.direction == D::North || z.direction == D::South) cursor = ImGuiMouseCursor_ResizeNS;
    if (z.direction == D::West || z.direction == D::East) cursor = ImGuiMouseCursor_ResizeEW;
    if (z.direction == D::NorthEast || z.direction == D::SouthWest) cursor = ImGuiMouseCursor_ResizeNESW;
    // Active is tested too, so the cursor stays while the pointer is dragged off the zone.
    if (ImGui::IsItemHovered() || ImGui::IsItemActive()) ImGui::SetMouseCursor(cursor);
    // True only in the frame of the press, so a held button starts one resize.
    if (ImGui::IsItemActivated() && app.platform.window) app.platform.window->begin_resize(z.direction);
    ImGui::PopID();
  }
}

}  // namespace

void App::set_window_visible(bool show) {
  if (platform.window && platform.input) vorrel::set_window_visible(*platform.window, *platform.input, *shared, show);
}

std::unique_ptr<App> App::create(Services services, Config config, Receiver<ClipContent> clip_rx, float content_scale) {
  // ui_tx is passed to the App without a move, because the clipboard thread below needs a sender
  // too.
  auto [ui_tx, ui_rx] = make_channel<UiMessage>();
  auto app = std::make_unique<App>(*services.platform, services.shared, services.ctx, ui_tx, std::move(ui_rx));
  app->content_scale = content_scale;

  // Fonts, theme, the shared sizes and the zoom.
  float zoom = zoom_from_ui_scale(config.ui_scale);
  app->fonts.setup(content_scale * zoom);
  apply_theme(config.dark_theme);
  apply_style_settings(ImGui::GetStyle());
  debug_log("app starting");

  // The window's styles before the first frame.
  if (auto* w = app->platform.window) w->set_accepts_focus(!config.no_activate, false);

  SharedState& shared = *app->shared;
  platform::Platform& p = app->platform;
  // The threads hold their own shared_ptr, so the shared state lives as long as any of them uses
  // it.
  std::shared_ptr<SharedState> keep = app->shared;
  std::shared_ptr<GuiContext> ctx = app->ctx;
  auto hide_or_show = [&p, keep](bool show) {
    if (p.window && p.input) vorrel::set_window_visible(*p.window, *p.input, *keep, show);
  };

  // A thread body must be copyable: the receivers travel in shared holders.
  auto clips = std::make_shared<Receiver<ClipContent>>(std::move(clip_rx));
  start_thread("clip_event_consumer", [clips, ctx, keep, ui_tx, hide_or_show] {
    clip_event_consumer(std::move(*clips), *ctx, *keep, ui_tx, hide_or_show);
  });

  if (p.input) {
    auto [click_tx, click_rx] = make_channel<ClickEvent>();
    if (auto r = start_mouse_hook(click_tx, *p.input); r) {
      app->loop_threads.push_back(std::move(*r));
    } else {
      fatal(r.error().full_text());
    }
    auto clicks = std::make_shared<Receiver<ClickEvent>>(std::move(click_rx));
    start_thread("click_outside_watcher", [clicks, keep, in = p.input, hide_or_show] {
      click_outside_watcher(std::move(*clicks), *keep, *in, hide_or_show);
    });
  }

  {
    // A scope of its own frees the database lock before the texture cache and the sessions are set
    // up. A failed query leaves the list or the counts at their defaults, and start-up goes on.
    auto db = shared.db.lock();
    int64_t limit = max_items_value(config.max_items);
    if (auto items = db->list_items("", limit)) app->history.items = std::move(*items);
    if (auto counts = db->count_items("")) {
      app->history.total_count = counts->total;
      app->history.matched_count = counts->matched;
    }
  }

  app->panel.preview_textures =
      std::make_unique<TextureCache>(gl_texture_backend(), PREVIEW_TEXTURE_LIMIT, load_full_image);
  app->saved_config = config;
  app->config = std::move(config);
  app->cli_sessions = load_cli_sessions();
  app->api_sessions = load_api_sessions();
  app->toast_at = MonoClock::now();
  for (const ClipItem& item : app->history.items) app->fonts.note_text(item_summary(item, 120));
  return app;
}

void set_toast(App& app, std::string text, MonoClock::time_point now) {
  app.toast_text = std::move(text);
  app.toast_at = now;
}

void set_toast_text(App& app, std::string_view text, MonoClock::time_point now) {
  set_toast(app, std::string(text), now);
}

// Shown while any run is active, even with empty text. Otherwise the age is cut to whole seconds
// before the comparison, so the toast stays until a full second past TOAST_SHOW_SECS: with a limit
// of 3, an age of 3.9 s reads as 3 and still shows, 4.0 s does not.
bool toast_visible(const App& app, MonoClock::time_point now) {
  if (app.run_count > 0) return true;
  if (app.toast_text.empty()) return false;
  auto whole_secs = std::chrono::duration_cast<std::chrono::seconds>(now - app.toast_at).count();
  return whole_secs <= TOAST_SHOW_SECS;
}

bool window_wants_focus(const App& app) {
  return app.search_focused || app.file_filter_focused || app.settings_open || app.tasks_open ||
         app.chat_view.has_value() || app.new_task_target.has_value() || app.pending_install;
}

void paste_quick_result(App& app, int64_t item_id) {
  // A result for another entry is ignored, and clearing the mark makes a later call for the same
  // entry do nothing, so one request pastes at most once.
  if (app.quick_paste_item != item_id) return;
  app.quick_paste_item.reset();
  std::optional<ClipItem> item;
  {
    // The lock ends with this block, so copy_to_clipboard, which is given the same shared state,
    // is called without it held.
    auto db = app.shared->db.lock();
    item = db->get_item(item_id);
  }
  if (!item || !app.platform.clipboard || !app.platform.input) return;
  auto hide = [&app] { app.set_window_visible(false); };
  std::string toast;
  if (item->ai_result && !item->ai_result->empty()) {
    toast = copy_to_clipboard(*app.shared, *app.platform.clipboard, *app.platform.input, ItemKind::Text,
                              *item->ai_result, std::nullopt, true, hide);
  } else {
    toast = copy_to_clipboard(*app.shared, *app.platform.clipboard, *app.platform.input, item->kind, item->content,
                              item->image_path, true, hide);
  }
  set_toast(app, std::move(toast));
}

namespace {
template <class Map>
void keep_entries(Map& m, const std::set<int64_t>& ids) {
  std::erase_if(m, [&](const auto& kv) { return !ids.count(kv.first); });
}

// A borderless, unpadded ImGui window covering the whole OS window; the caller ends it.
void begin_whole_window(const char* name, ImVec2 size) {
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(size);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
  ImGui::Begin(name, nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoScrollWithMouse);
  // Begin has read the three style values by now; popping them here keeps them from leaking into
  // child windows or popups.
  ImGui::PopStyleVar(3);
}
}  // namespace

// Call this after history.items has changed, since that list alone decides which ids survive.
void prune_item_state(App& app) {
  std::set<int64_t> ids;
  for (const ClipItem& item : app.history.items) ids.insert(item.id);
  keep_entries(app.item_session_ids, ids);
  keep_entries(app.thinking_estimates, ids);
  std::erase_if(app.streamed_reply, [&](int64_t id) { return !ids.count(id); });
  std::erase_if(app.chat_lines, [&](const auto& kv) { return !ids.count(kv.first); });
  keep_entries(app.session_task_names, ids);
  std::erase_if(app.pending_permission_items, [&](int64_t id) { return !ids.count(id); });
  // Not keyed by the entry, so the entry id is taken from the value; raw_views below has it in the
  // second half of its key.
  std::erase_if(app.permission_deadlines, [&](const auto& kv) { return !ids.count(kv.second.item_id); });
  keep_entries(app.last_exchange, ids);
  keep_entries(app.touched_files, ids);
  keep_entries(app.artifact_cache, ids);
  keep_entries(app.item_task_names, ids);
  if (app.detail_item && !ids.count(*app.detail_item)) app.detail_item.reset();
  std::erase_if(app.panel.raw_views, [&](const auto& key) { return !ids.count(key.second); });
  if (app.chat_view && !ids.count(*app.chat_view)) close_detail(app);
}

void App::update(const FrameInput& in, FrameRequests& out) {
  platform::Window* win = platform.window;
  if (win) win->restore_error_handlers();

  // 1. A close request hides the window; only the tray's quit ends the program.
  if (in.close_requested) {
    out.cancel_close = true;
    set_window_visible(false);
  }

  // Permission promises hold whatever the window shows.
  expire_permission_requests(*this, MonoClock::now());

  // 4-5. Hidden frame.
  if (!win || !win->is_visible()) {
    // Nothing is drawn, but queued events are still handled, so results arrive while hidden.
    // Clearing wants_focus makes the next visible frame that wants focus apply it again.
    shared->visible.store(false);
    wants_focus = search_focused = file_filter_focused = false;
    kb_selection.reset();
    pump_events(*this);
    return;
  }

  // 6. Visible frame: focus and style.
  out.visible_frame = true;
  shared->visible.store(true);
  // exchange reads and clears the flag in one step, so a set from another thread is not lost
  // between the two.
  if (shared->nav_opened.exchange(false)) kb_selection.reset();
  bool want = window_wants_focus(*this);
  if (want != wants_focus) {
    wants_focus = want;
    // Called on a change only. With no_activate on and want true this is (true, true), letting the
    // user type; when want drops back it is (false, false).
    win->set_accepts_focus(!shared->no_activate.load() || want, want);
  }
  // Cleared after window_wants_focus has read the earlier value; it holds on only if it is set
  // again before the next check.
  file_filter_focused = false;

  // 7-8.
  pump_events(*this);
  first_frame_done = true;

  // 9. The quick popup takes the whole frame while it is up.
  if (shared->quick_mode.load()) {
    begin_whole_window("quick", ImVec2(in.screen_width, in.screen_height));
    quick_popup_frame(*this, in.screen_width, in.screen_height);
    ImGui::End();
    return;
  }

  // 10. Back from the quick popup: the window's old rectangle.
  if (shared->visible.load() && quick_saved_rect) {
    win->set_rect(*quick_saved_rect);
    quick_saved_rect.reset();
  }

  // 12.
  if ((chat_view && chat_busy.count(*chat_view)) || run_count > 0) out.repaint_in(RUN_REPAINT_INTERVAL);

  const ImVec2 screen(in.screen_width, in.screen_height);
  begin_whole_window("root", screen);

  // 13. Title bar.
  if (begin_panel("titlebar", ImVec2(0, 0), ImVec2(screen.x, TITLE_BAR_HEIGHT), false)) title_bar_actions(*this);
  ImGui::EndChild();

  // 14. Bottom bar.
  if (begin_panel("bottombar", ImVec2(0, screen.y - BOTTOM_BAR_HEIGHT), ImVec2(screen.x, BOTTOM_BAR_HEIGHT), false,
                  ImVec2(14, 14))) {
    ImGui::PushFont(fonts.get(TextStyle::Small));
    std::string counts = "共 " + std::to_string(history.total_count) + " 条";
    ImGui::TextDisabled("%s", counts.c_str());
    ImGui::PopFont();
  }
  ImGui::EndChild();

  // 15. Detail panel.
  float central_width = screen.x;
  // The height is clamped at zero, since ImGui takes a negative child size as an offset from the
  // far edge.
  const float body_top = TITLE_BAR_HEIGHT,
              body_height = std::max(0.0f, screen.y - TITLE_BAR_HEIGHT - BOTTOM_BAR_HEIGHT);
  if (detail_open) {
    std::optional<int32_t> restore_width;
    if (maximized) restore_width = restore_rect.right - restore_rect.left;
    float w = detail_panel_width(unwidened_width, maximized, restore_width, screen.x, in.pixels_per_point);
    w = std::min(w, screen.x);
    central_width = screen.x - w;
    bool collapse = false;
    if (begin_panel("detail_panel", ImVec2(central_width, body_top), ImVec2(w, body_height), true, ImVec2(14, 10)))
      draw_detail_panel(*this, collapse);
    ImGui::EndChild();
    // Acts only after EndChild, so the panel is not closed in the middle of its own drawing;
    // detail_open is tested again in case it was cleared during that drawing.
    if (collapse && detail_open) {
      detail_open = false;
      close_detail(*this);
      if (panel.hooks.resize_for_detail_panel) panel.hooks.resize_for_detail_panel();
    }
  }

  // 17. Entry list.
  if (begin_panel("central", ImVec2(0, body_top), ImVec2(central_width, body_height), true, ImVec2(14, 8))) {
    plain_entry_list(*this);
  }
  ImGui::EndChild();

  // 18. In-window toast.
  if (toast_visible(*this, MonoClock::now())) {
    // The pivot (0.5, 1) puts the toast's bottom centre at this point, so a taller text grows
    // upward.
    ImGui::SetNextWindowPos(ImVec2(screen.x / 2, screen.y - TOAST_BOTTOM_OFFSET), ImGuiCond_Always, ImVec2(0.5f, 1));
    ImGui::Begin("toast", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav);
    toast_area(*this, screen.x);
    ImGui::End();
    out.repaint_in(TOAST_REPAINT_INTERVAL);
  }

  // 20.
  int64_t chat_turns = 0;
  // A busy chat whose id is also in running_task_names adds nothing: with run_count 2, busy chats
  // 5 and 7, and 5 in running_task_names, the total is 3.
  for (int64_t id : chat_busy) chat_turns += running_task_names.count(id) ? 0 : 1;
  shared->running_runs.store(run_count + chat_turns);

  // 21. Resize grips.
  if (!maximized) resize_grips_frame(*this, in);
  ImGui::End();
}

}  // namespace vorrel
