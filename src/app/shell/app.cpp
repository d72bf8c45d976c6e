#include "app/shell/app.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "ai/cli/discovery.h"
#include "app/dialogs/install.h"
#include "app/dialogs/key_renew.h"
#include "app/dialogs/task_import.h"
#include "app/model/window.h"
#include "app/runs/balance.h"
#include "app/runs/conversation.h"
#include "app/runs/dispatch.h"
#include "app/runs/permission.h"
#include "app/runs/results.h"
#include "app/runs/update.h"
#include "app/shell/pump.h"
#include "app/state/config_writes.h"
#include "app/threads/clip_consumer.h"
#include "app/threads/hotkeys.h"
#include "app/threads/kb_nav.h"
#include "app/threads/nav_pass.h"
#include "app/threads/tray.h"
#include "app/views/chat/chat_view.h"
#include "app/views/history/artifacts.h"
#include "app/views/history/bottom_bar.h"
#include "app/views/history/detail_panel.h"
#include "app/views/history/history.h"
#include "app/views/history/title_bar.h"
#include "app/views/quick/quick_popup.h"
#include "app/views/rules/rules_win.h"
#include "app/views/settings/settings.h"
#include "app/views/tasks/new_task.h"
#include "app/views/tasks/tasks_win.h"
#include "base/text.h"
#include "base/thread.h"
#include "config/debug_log.h"
#include "monitor/monitor.h"
#include "ui/render/soft_renderer.h"
#include "ui/widgets/popup_place.h"
#include "ui/widgets/widgets.h"

namespace vorrel {

namespace {

// More cards than the tallest window holds at the start size.
constexpr size_t FIRST_FRAME_ENTRIES = 24;

// A long-lived thread of the App: joined when the App goes, after its loop or channel
// was ended (see App::~App).
void start_thread(App& app, std::string name, ThreadBody fn) {
  auto r = spawn_thread(name, std::move(fn));
  if (!r) fatal("无法启动线程 " + name + ": " + r.error().full_text());
  app.loop_threads.push_back(std::move(*r));
}

// A panel of the history view: a child region of fixed size with no margin of its own.
bool begin_panel(const char* id, ImVec2 pos, ImVec2 size, bool fill, ImVec2 padding = ImVec2(0, 0)) {
  ImGui::SetCursorScreenPos(pos);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, padding);
  if (!fill) ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0, 0, 0, 0));
  bool open = ImGui::BeginChild(id, size, false, padding.x > 0 ? ImGuiWindowFlags_AlwaysUseWindowPadding : 0);
  if (!fill) ImGui::PopStyleColor();
  ImGui::PopStyleVar();
  return open;
}

// A long text (a model's error) wraps within the window and grows the toast upward,
// up to so many lines; the last one shown ends in "…" when more would follow.
constexpr size_t TOAST_MAX_LINES = 6;

void toast_area(App& app, float screen_width) {
  app.fonts.note_text(app.toast_text);
  text_label_lines(app.toast_text, ImGui::GetColorU32(ImGuiCol_Text), std::max(1.0f, screen_width - 24 - 28),
                   TOAST_MAX_LINES);
}

void resize_grips_frame(App& app, const FrameInput& in) {
  auto zones = resize_grips(0, 0, in.screen_width, in.screen_height);
  for (size_t i = 0; i < zones.size(); ++i) {
    const GripZone& z = zones[i];
    ImGui::SetCursorScreenPos(ImVec2(z.x0, z.y0));
    ImGui::PushID(static_cast<int>(i));
    ImGui::InvisibleButton("resize_grip", ImVec2(std::max(1.0f, z.x1 - z.x0), std::max(1.0f, z.y1 - z.y0)));
    using D = platform::ResizeDirection;
    ImGuiMouseCursor cursor = ImGuiMouseCursor_ResizeNWSE;
    if (z.direction == D::North || z.direction == D::South) cursor = ImGuiMouseCursor_ResizeNS;
    if (z.direction == D::West || z.direction == D::East) cursor = ImGuiMouseCursor_ResizeEW;
    if (z.direction == D::NorthEast || z.direction == D::SouthWest) cursor = ImGuiMouseCursor_ResizeNESW;
    if (ImGui::IsItemHovered() || ImGui::IsItemActive()) ImGui::SetMouseCursor(cursor);
    if (ImGui::IsItemActivated() && app.platform.window) app.platform.window->begin_resize(z.direction);
    ImGui::PopID();
  }
}

}  // namespace

App::~App() {
  // Every loop and channel the long-lived threads wait on ends, then they are joined:
  // the platform's loops (hotkeys, navigation keys, mouse hook, clipboard), the
  // channels the hooks feed (captures, clicks) and the tray menu's. The task-library
  // server goes first: it shows the window through the services.
  task_library.reset();
  platform::stop_loops(platform);
  clip_sender_slot().clear();
  click_sender_slot().clear();
  // The tray's menu may hold a sender until the platform goes: the menu thread is
  // stopped rather than left waiting for its channel's end.
  menu_event_channel().tx = {};
  menu_stop.request_stop();
  loop_threads.clear();
  paint_with_fonts(nullptr);
}

void bind_history_services(App& app) {
  platform::Platform& p = app.platform;
  app.history_services =
      std::make_unique<HistoryServices>(HistoryServices{*app.shared, app.entries, app.saved_config, app.config,
                                                        *p.clipboard, *p.input, *p.shell, *p.secret, *app.thumbs});
  HistoryServices& svc = *app.history_services;
  App* a = &app;
  // Searches are read on a thread of their own; a read handed over asks for a frame.
  if (!app.history.search)
    app.history.search = HistorySearch::start(*app.shared, [ctx = app.ctx] {
      if (ctx) ctx->request_repaint();
    });
  svc.hide_window = [a] { a->set_window_visible(false); };
  svc.set_toast = [a](std::string text) { set_toast(*a, std::move(text)); };
  svc.open_new_task = [a](const ClipItem& item) { open_new_task_dialog(*a, *a, item); };
  svc.refresh_working_config = [a] { refresh_working_config(*a); };
  svc.run_task = [a](const AiTask& task, const ClipItem& item) { run_task(*a, task, item); };
  svc.open_detail = [a](const ClipItem& item) { open_detail(*a, item); };
  svc.close_detail = [a] { close_detail(*a); };
  svc.resize_for_detail_panel = [a] { resize_for_detail_panel(*a, a->pixels_per_point); };
  svc.item_artifact_files = [a](const ClipItem& item) { return item_artifact_files(*a, item); };
  svc.chat_executor_name = [a](const ClipItem& item) { return std::string(chat_engine_label(*a, item.id)); };
  // The theme changes in the middle of a frame, whose window was begun in the old
  // one: a frame wholly in the new theme follows at once.
  svc.apply_theme = [a](bool dark) {
    apply_theme(dark);
    if (a->ctx) a->ctx->request_repaint();
  };
  PanelHooks& hooks = app.panel.hooks;
  hooks.toggle_maximize = [a] { toggle_maximize(*a, a->pixels_per_point); };
  hooks.resize_for_detail_panel = [a] { resize_for_detail_panel(*a, a->pixels_per_point); };
  hooks.refresh_all_balances = [a] { refresh_all_balances(*a); };
  hooks.balance_title_view = [a](float max_width) { return balance_title_view(*a, max_width); };
  hooks.reset_new_task_dialog = [a] {
    if (a->new_task_target) open_new_task_dialog(*a, *a, *a->new_task_target);
  };
  hooks.draw_item_chat = [a](const ClipItem& entry) { draw_item_chat(*a, a->chat, entry); };
}

void App::bind_view_hooks() {
  App* a = this;
  raise_rules_window = [a] { a->rules_window.raise = true; };
  reveal_installed_task = [a](const std::string& name) {
    TasksWindowState& tw = a->tasks_window;
    tw.filter = TaskFilter{};
    tw.selection.reset();
    for (size_t i = 0; i < a->config.tasks.size(); ++i) {
      if (a->config.tasks[i].name == name) {
        tw.selection = i;
        break;
      }
    }
    tw.scroll_to_end = true;
  };
  scroll_rules_to_end = [a] { a->rules_window.scroll_to_end = true; };
  chat.services.open_detail = [a](const ClipItem& shown) { open_detail(*a, shown); };
  chat.services.open_task_config = [a](const std::string& name) { open_task_config(*a, *a, name); };
  panel.hooks.prune_item_state = [a] { prune_item_state(*a); };
}

namespace {

// The list by id, its first entries whole, and both counts: what start-up reads does
// not grow with the history beyond the ids.
void read_first_page(Db& db, const Config& config, AppPrelude& out) {
  read_history(out.history, db, max_items_value(config.max_items));
}

// The entries the first frame can show; the rest are added as they are drawn.
void note_first_frame_texts(const HistoryList& list, Fonts& fonts) {
  for (size_t i = 0; i < std::min(list.size(), FIRST_FRAME_ENTRIES); ++i) {
    if (const ClipItem* row = list.row_at(i)) fonts.note_text(item_summary(*row, 120));
  }
}

}  // namespace

AppPrelude prepare_app(Db& db, const Config& config, float pixels_per_point) {
  AppPrelude out;
  read_first_page(db, config, out);
  note_first_frame_texts(out.history, out.fonts);
  out.fonts.setup_detached(pixels_per_point);
  return out;
}

AppPrelude prepare_app(Db& db, const Config& config, Fonts fonts, float pixels_per_point) {
  AppPrelude out;
  out.fonts = std::move(fonts);
  read_first_page(db, config, out);
  note_first_frame_texts(out.history, out.fonts);
  // The bake keeps the characters noted now (and those of its cache) for the next one.
  if (out.fonts.rebuild_pending()) out.fonts.setup_detached(pixels_per_point);
  return out;
}

std::unique_ptr<App> App::create(Services services, Config config, Receiver<ClipContent> clip_rx, float content_scale,
                                 std::optional<AppPrelude> prelude) {
  auto [ui_tx, ui_rx] = make_channel<UiMessage>();
  auto app = std::make_unique<App>(*services.platform, services.shared, services.ctx, ui_tx, std::move(ui_rx));
  app->content_scale = content_scale;
  SharedState& shared = *app->shared;
  platform::Platform& p = app->platform;
  float zoom = zoom_from_ui_scale(config.ui_scale);
  app->pixels_per_point = content_scale * zoom;

  // The first page is read before the fonts are baked, so that the bake at start
  // already holds the characters of the first frame's cards.
  if (prelude) {
    app->fonts = std::move(prelude->fonts);
    app->fonts.apply_to_context();
  } else {
    prelude.emplace();
    read_first_page(*shared.db.lock(), config, *prelude);
    note_first_frame_texts(prelude->history, app->fonts);
  }
  static_cast<HistoryList&>(app->history) = std::move(prelude->history);

  // 1-4. Fonts, theme, the shared sizes and the zoom.
  if (!app->fonts.atlas()) app->fonts.setup(app->pixels_per_point);
  paint_with_fonts(&app->fonts);
  apply_theme(config.dark_theme);
  apply_style_settings(ImGui::GetStyle());
  debug_log("app starting");

  // 6. The command-line programs, once per process.
  const DetectedClis& clis = detect_clis_once();
  debug_log("cli detect: claude=" + clis.claude.value_or("未找到") + " opencode=" + clis.opencode.value_or("未找到"));

  // 7. The window's styles before the first frame.
  if (auto* w = p.window) w->set_accepts_focus(!config.no_activate, false);

  // 8. Global hotkeys.
  if (!p.hotkeys) fatal("初始化全局热键失败");
  register_hotkeys(*p.hotkeys);

  std::shared_ptr<SharedState> keep = app->shared;
  std::shared_ptr<GuiContext> ctx = app->ctx;
  // The threads keep copies of the service pointers and shared state, never a
  // reference into the App; the App joins them when it goes.
  auto hide_or_show = [services = p, keep](bool show) { show_or_hide_window(services, *keep, show); };

  // 10. The long-lived threads.
  auto [menu_tx, menu_rx] = make_channel<std::string>();
  menu_event_channel().tx = std::move(menu_tx);
  start_thread(*app, "menu_event_thread",
               [menu_events = std::move(menu_rx), ui_tx, ctx, hide_or_show, quit = services.quit,
                stop = app->menu_stop.get_token()]() mutable {
                 menu_event_thread(std::move(menu_events), ui_tx, *ctx, hide_or_show, quit, stop);
               });

  HotkeyDesktop hotkey_desktop;
  hotkey_desktop.window_visible = [w = p.window] { return w && w->is_visible(); };
  hotkey_desktop.set_visible = hide_or_show;
  hotkey_desktop.foreground = [w = p.window] { return w ? w->foreground_window() : uint64_t{0}; };
  if (p.key_hook) hotkey_desktop.nav_started = [hook = p.key_hook] { hook->settle(NAV_GRAB_SETTLE); };
  start_thread(*app, "hotkey_event_thread", [hk = p.hotkeys, ui_tx, ctx, keep, hotkey_desktop] {
    hotkey_event_thread(*hk, ui_tx, *ctx, *keep, HOTKEY_PAUSE, HOTKEY_QUICK, hotkey_desktop);
  });

  if (p.key_hook && p.window) {
    KbNavDesktop nav_desktop;
    nav_desktop.foreground = [w = p.window] { return w->foreground_window(); };
    nav_desktop.main_window = [w = p.window] { return w->native_id(); };
    nav_desktop.main_rect = [w = p.window] { return w->rect(); };
    start_thread(*app, "kb_nav_hook_thread",
                 [hook = p.key_hook, keep, ctx, nav_desktop] { kb_nav_hook_thread(*hook, *keep, *ctx, nav_desktop); });
  }

  start_thread(*app, "clip_event_consumer", [clips = std::move(clip_rx), ctx, keep, ui_tx, hide_or_show]() mutable {
    clip_event_consumer(std::move(clips), *ctx, *keep, ui_tx, hide_or_show);
  });

  // 11. The mouse hook and the watcher that hides the window on a click outside it.
  if (p.input) {
    auto [click_tx, click_rx] = make_channel<ClickEvent>();
    if (auto r = start_mouse_hook(click_tx, *p.input); r) {
      app->loop_threads.push_back(std::move(*r));
    } else {
      fatal(r.error().full_text());
    }
    start_thread(*app, "click_outside_watcher",
                 [clicks = std::move(click_rx), keep, in = p.input, hide_or_show]() mutable {
                   click_outside_watcher(std::move(clicks), *keep, *in, hide_or_show);
                 });
  }

  // 13. The task-library server.
  auto [submission_tx, submission_rx] = make_channel<TaskSubmission>();
  app->submission_rx = std::move(submission_rx);
  if (services.start_task_library) app->task_library = services.start_task_library(submission_tx, hide_or_show);

  // 14. The update check: a work thread, so that the quit ends a slow server's request.
  if (auto r = spawn_worker("update_check_thread", [ui_tx, ctx, keep] { update_check_thread(ui_tx, *ctx, *keep); });
      !r) {
    debug_log("无法启动线程 update_check_thread: " + r.error().full_text());
  }

  // 15. The rest of the state.
  app->saved_config = config;
  app->config = std::move(config);
  app->cli_sessions = load_cli_sessions();
  app->api_sessions = load_api_sessions();
  TextureBackend& textures = services.textures ? *services.textures : soft_texture_backend();
  app->thumbs = std::make_unique<TextureCache>(textures);
  app->panel.preview_textures = std::make_unique<TextureCache>(textures, PREVIEW_TEXTURE_LIMIT, load_full_image);
  bind_history_services(*app);
  app->toast_at = MonoClock::now();
  return app;
}

bool window_wants_focus(const App& app) {
  return app.history.search_focused || app.file_filter_focused || app.history.settings_open || app.history.tasks_open ||
         app.history.chat_item.has_value() || app.new_task_target.has_value() || app.pending_install.has_value() ||
         app.rules_open || app.pending_import.has_value() || app.broken_key.has_value();
}

namespace {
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
  ImGui::PopStyleVar(3);
}
}  // namespace

void prune_item_state(App& app) {
  std::set<int64_t> ids;
  ids.insert(app.history.ids.begin(), app.history.ids.end());
  for (auto it = app.entries.begin(); it != app.entries.end();) {
    if (ids.count(it->first)) {
      ++it;
      continue;
    }
    // What runs on without the entry stays: its live session, its turn in flight, its
    // run, and the serial that tells its session's late messages from a newer one's.
    EntryState& s = it->second;
    EntryState kept;
    kept.live_session = std::move(s.live_session);
    kept.session_serial = s.session_serial;
    kept.session_model = std::move(s.session_model);
    kept.running_task_name = std::move(s.running_task_name);
    kept.chat_busy = s.chat_busy;
    kept.running_item = s.running_item;
    const bool keep = kept.live_session || kept.session_serial || kept.running_task_name || kept.chat_busy ||
                      kept.running_item || app.history.chat_item == it->first;
    if (!keep) {
      it = app.entries.erase(it);
      continue;
    }
    s = std::move(kept);
    ++it;
  }
  if (app.history.detail_item && !ids.count(*app.history.detail_item)) app.history.detail_item.reset();
  if (auto open = app.history.chat_item; open && !ids.count(*open)) close_detail(app);
  // What the views keep of an entry goes with it.
  const auto listed = [&ids](int64_t id) { return ids.count(id) != 0; };
  app.detail.prune(listed);
  app.chat.prune(listed);
}

void take_submissions(App& app) {
  // A pack already on screen is never swapped: later ones wait in the channel.
  while (install_may_replace(app)) {
    auto sub = app.submission_rx.try_recv();
    if (!sub) break;
    debug_log("任务库提交待确认：" + submission_display_name(*sub) + "（" + std::to_string(sub->pack.tasks.size()) +
              " 个任务 / " + std::to_string(sub->pack.rules.size()) + " 条规则，来源 " + submission_source(*sub) +
              "）");
    if (app.shared->quick_mode.load()) {
      app.shared->quick_mode.store(false);
      app.shared->pending_rule_task.with([](std::optional<std::string>& t) { t.reset(); });
      app.quick_paste_item.reset();
    }
    app.install_skip_rules = install_starts_unlinked(app.saved_config, *sub);
    app.install_choices = MergeChoices{};
    app.install_frames = 0;
    app.pending_install = std::move(*sub);
  }
}

namespace {

// The work area of the monitor under the window's top-left corner, or the fallback.
platform::Rect work_area_of(platform::Window& w, const platform::Rect& r) {
  return w.work_area_at(platform::Point{r.left, r.top}).value_or(FALLBACK_WORK_AREA);
}

// Rectangle `r` of the window with the detail panel's width taken in (panel open) or
// given back (closed); nullopt when `r` already has the width it should have.
std::optional<platform::Rect> fitted_to_detail_panel(App& app, platform::Window& w, const platform::Rect& r,
                                                     float pixels_per_point) {
  const int32_t width = r.right - r.left;
  const platform::Rect work = work_area_of(w, r);
  int32_t new_width = 0;
  if (app.history.detail_open) {
    if (!app.unwidened_width) app.unwidened_width = width;
    new_width = widened_width(*app.unwidened_width, points_to_pixels(12, pixels_per_point), work.right - work.left);
    if (new_width == width) return std::nullopt;
  } else {
    if (!app.unwidened_width) return std::nullopt;
    new_width = *app.unwidened_width;
    app.unwidened_width.reset();
  }
  const int32_t x = clamp_left(r.left, new_width, work.left, work.right);
  return platform::Rect{x, r.top, x + new_width, r.bottom};
}

}  // namespace

void resize_for_detail_panel(App& app, float pixels_per_point) {
  platform::Window* w = app.platform.window;
  if (!w || app.maximized) return;
  auto r = w->rect();
  if (!r) return;
  if (auto fitted = fitted_to_detail_panel(app, *w, *r, pixels_per_point)) w->set_rect(*fitted);
}

void toggle_maximize(App& app, float pixels_per_point) {
  platform::Window* w = app.platform.window;
  if (!w) return;
  if (app.maximized) {
    app.maximized = false;
    // One request, fitted to a panel opened or closed while maximized: the window
    // manager carries out a request some time later, so a rectangle read back now
    // would still be the maximized one (and a second request made from it kept the
    // full height).
    w->set_rect(fitted_to_detail_panel(app, *w, app.restore_rect, pixels_per_point).value_or(app.restore_rect));
    return;
  }
  auto r = w->rect();
  if (r) {
    app.maximized = true;
    app.restore_rect = *r;
  }
  w->set_rect(r ? work_area_of(*w, *r) : FALLBACK_WORK_AREA);
}

namespace {

// The frame's panels, one function each, in the order the frame draws them.

// 13. A top panel, 44 points high, with no margin or fill of its own.
void title_bar_panel(App& app, ImVec2 screen) {
  if (begin_panel("titlebar", ImVec2(0, 0), ImVec2(screen.x, TITLE_BAR_HEIGHT), false)) title_bar_actions(app);
  ImGui::EndChild();
}

// 14. A bottom panel, 50 points high: the search field, its counter and the buttons.
void bottom_bar_panel(App& app, ImVec2 screen) {
  if (begin_panel("bottombar", ImVec2(0, screen.y - BOTTOM_BAR_HEIGHT), ImVec2(screen.x, BOTTOM_BAR_HEIGHT), false)) {
    bottom_panel(app.history, *app.history_services);
  }
  ImGui::EndChild();
}

// 15. The detail panel at the right while it is open; gives its width (0 closed).
float detail_side_panel(App& app, const FrameInput& in, float body_top, float body_height) {
  if (!app.history.detail_open) return 0;
  std::optional<int32_t> restore_width;
  if (app.maximized) restore_width = app.restore_rect.right - app.restore_rect.left;
  float w = detail_panel_width(app.unwidened_width, app.maximized, restore_width, in.screen_width, in.pixels_per_point);
  w = std::min(w, in.screen_width);
  if (begin_panel("detail_panel", ImVec2(in.screen_width - w, body_top), ImVec2(w, body_height), true,
                  ImVec2(14, 10))) {
    // Its collapse button closes the panel.
    bool collapse = false;
    draw_detail_panel(app, app.detail, collapse);
    if (collapse && app.history.detail_open) {
      app.history.detail_open = false;
      close_detail(app);
      resize_for_detail_panel(app, in.pixels_per_point);
    }
  }
  ImGui::EndChild();
  return w;
}

// 16. The keys the hook queued and the window's own, against the list on show.
void navigation_step(App& app) {
  HistoryView& h = app.history;
  NavPassGate gate;
  gate.kb_nav = app.saved_config.kb_nav;
  gate.dialogs_closed = !h.settings_open && !h.tasks_open && !app.rules_open && !app.new_task_target &&
                        !app.pending_import && !h.clear_question;
  gate.text_field_focused = ImGui::GetIO().WantTextInput;
  auto read_window_keys = [](std::vector<NavKey>& out) {
    auto pressed = [](WindowKey k) {
      static constexpr ImGuiKey arrows[] = {ImGuiKey_UpArrow,   ImGuiKey_DownArrow, ImGuiKey_RightArrow,
                                            ImGuiKey_LeftArrow, ImGuiKey_Enter,     ImGuiKey_Escape};
      int i = static_cast<int>(k);
      if (i < 6) return ImGui::IsKeyPressed(ImGui::GetKeyIndex(arrows[i]), false);
      return ImGui::IsKeyPressed('1' + (i - static_cast<int>(WindowKey::Digit1)), false);
    };
    const ImGuiIO& io = ImGui::GetIO();
    read_nav_keys(pressed, io.KeyCtrl, io.KeyShift, out);
  };
  NavPassState st{h.kb_selection, h.scroll_to_selection, h.detail_open, h.detail_item, h.detail_tab, &h.file_filter};
  NavPassActions act;
  act.paste = [&app](int64_t id) {
    // An entry gone since the list was read pastes nothing.
    std::optional<ClipItem> item = find_entry(app.history, *app.shared, id);
    if (!item) return;
    set_toast(app, copy_to_clipboard(*app.shared, *app.platform.clipboard, *app.platform.input, item->kind,
                                     item->content, item->image_path, true, [&app] { app.set_window_visible(false); }));
  };
  act.hide = [&app] { app.set_window_visible(false); };
  act.close_detail = [&app] { app.history_services->close_detail(); };
  act.resize_for_detail_panel = [&app] { app.history_services->resize_for_detail_panel(); };
  navigation_pass(*app.shared, h.ids, gate, read_window_keys, st, act);
}

// 17. The entry list fills what is left.
void central_panel(App& app, float width, float body_top, float body_height) {
  if (begin_panel("central", ImVec2(0, body_top), ImVec2(width, body_height), true)) {
    history_central_panel(app.history, *app.history_services);
  }
  ImGui::EndChild();
}

// 18. The in-window toast, 64 points above the bottom edge.
void toast_window(App& app, ImVec2 screen, FrameRequests& out) {
  const MonoClock::time_point now = MonoClock::now();
  if (!toast_visible(app, now)) return;
  note_toast_drawn(app, now);
  ImGui::SetNextWindowPos(ImVec2(screen.x / 2, screen.y - TOAST_BOTTOM_OFFSET), ImGuiCond_Always, ImVec2(0.5f, 1));
  ImGui::Begin("toast", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav);
  toast_area(app, screen.x);
  // Shown over the windows and dialogs, whichever has the focus.
  ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
  ImGui::End();
  out.repaint_in(TOAST_REPAINT_INTERVAL);
}

// 19. The settings, tasks and rules windows and the dialogs, each while it is open.
void dialog_windows(App& app, ImVec2 screen, FrameRequests& out) {
  if (app.history.tasks_open) {
    const TasksWindowRequests req = tasks_window_frame(app, app);
    if (req.export_tasks) export_tasks(app);
    if (req.import_tasks) import_tasks(app, app);
  }
  if (app.rules_open) rules_window_frame(app, app);
  new_task_dialog_frame(app, app);
  import_dialog_frame(app, app);
  install_dialog_frame(app, app, screen, out);
  key_renew_dialog_frame(app, app);
}

// 20. Runs in progress: the runs of run_task and the chat turns that are not one.
void publish_running_runs(App& app) {
  int64_t chat_turns = 0;
  for (const auto& [id, entry] : app.entries) chat_turns += entry.chat_busy && !entry.running_task_name ? 1 : 0;
  set_running_runs(*app.shared, app.run_count + chat_turns);
}

}  // namespace

void App::update(const FrameInput& in, FrameRequests& out) {
  platform::Window* win = platform.window;
  if (win) win->after_toolkit_calls();
  pixels_per_point = in.pixels_per_point;

  // 1. A close request hides the window; only the tray's quit ends the program.
  if (in.close_requested) {
    out.cancel_close = true;
    set_window_visible(false);
  }

  // 3. Task-library submissions, whatever the window shows.
  take_submissions(*this);

  // Permission promises hold whatever the window shows.
  expire_permission_requests(*this, MonoClock::now());

  bool shown = false;
  {
    std::lock_guard lk(shared->visibility_mu);
    shown = win && win->is_visible();
    shared->visible.store(shown);
  }
  // 4-5. Hidden frame.
  if (!shown) {
    wants_focus = history.search_focused = file_filter_focused = false;
    history.kb_selection.reset();
    pump_events(*this);
    return;
  }

  // 6. Visible frame: focus and style.
  out.visible_frame = true;
  if (shared->nav_opened.exchange(false)) history.kb_selection.reset();
  bool want = window_wants_focus(*this);
  if (want != wants_focus) {
    wants_focus = want;
    win->set_accepts_focus(!shared->no_activate.load() || want, want);
    // A field that takes the focus composes text through the input method.
    if (want) win->use_default_input_method();
  }
  file_filter_focused = false;

  // 7-8.
  pump_events(*this);
  // The balances are asked for once, when the window is first shown.
  if (!first_frame_done) {
    first_frame_done = true;
    refresh_all_balances(*this);
  }

  // 9. The quick popup takes the whole frame while it is up.
  if (shared->quick_mode.load()) {
    begin_whole_window("quick", ImVec2(in.screen_width, in.screen_height));
    quick_popup_frame(*this, in.screen_width, in.screen_height);
    ImGui::End();
    if (panel.window_drag.dragging) out.repaint_in(WINDOW_DRAG_REPAINT_INTERVAL);
    return;
  }

  // 10. Back from the quick popup: the window's old rectangle.
  if (shared->visible.load() && quick_saved_rect) {
    win->set_rect(*quick_saved_rect);
    restore_history_min_size(*this);
    quick_saved_rect.reset();
  }

  // 12.
  if (auto open = history.chat_item; (open && entries[*open].chat_busy) || run_count > 0)
    out.repaint_in(RUN_REPAINT_INTERVAL);

  const ImVec2 screen(in.screen_width, in.screen_height);
  begin_whole_window("root", screen);

  const float body_top = TITLE_BAR_HEIGHT;
  const float body_height = std::max(0.0f, screen.y - TITLE_BAR_HEIGHT - BOTTOM_BAR_HEIGHT);
  title_bar_panel(*this, screen);
  bottom_bar_panel(*this, screen);
  const float detail_width = detail_side_panel(*this, in, body_top, body_height);
  navigation_step(*this);
  central_panel(*this, screen.x - detail_width, body_top, body_height);
  toast_window(*this, screen, out);
  settings_window_frame(*this, *this, screen.x, screen.y, out);
  dialog_windows(*this, screen, out);
  publish_running_runs(*this);

  // 21. Resize grips.
  if (!maximized) resize_grips_frame(*this, in);
  ImGui::End();
  // A menu or tooltip that opened in this frame is measured unseen and shows in the next.
  if (popup_needs_frame()) out.repaint_now = true;
  if (panel.window_drag.dragging) out.repaint_in(WINDOW_DRAG_REPAINT_INTERVAL);
}

}  // namespace vorrel
