// Vorrel's entry: one instance per user, the shared state, the clipboard listener,
// then one borderless window driven frame by frame.
#include <backends/imgui_impl_glfw.h>
#include <imgui.h>
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "app/model/shared_state.h"
#include "app/model/startup.h"
#include "app/model/window.h"
#include "app/shell/app.h"
#include "app/shell/startup_notices.h"
#include "app/shell/web_host.h"
#include "app/shell/window_frames.h"
#include "app/threads/notify.h"
#include "app/threads/tray.h"
#include "base/log.h"
#include "base/thread.h"
#include "base/trace.h"
#include "clip/clipboard.h"
#include "config/config.h"
#include "config/debug_log.h"
#include "config/paths.h"
#include "db/db.h"
#include "monitor/monitor.h"
#include "platform/desktop.h"
#include "platform/memory.h"
#include "ui/render/soft_renderer.h"
#include "ui/render/textures.h"

namespace vorrel {
namespace {

// Repaint requests of every thread go to the window's event loop.
struct WindowRepaint : GuiContext {
  explicit WindowRepaint(platform::Window& w) : window(w) {}
  void request_repaint() override { window.request_repaint(); }
  platform::Window& window;
};

// ImGui's own copy and paste use the program's clipboard, so that the process has one
// clipboard owner and its own copy is known as such.
struct GuiClipboard {
  platform::Clipboard* clipboard = nullptr;
  SharedState* shared = nullptr;
  std::string last_read;
};

void gui_set_clipboard(void* user, const char* text) {
  auto* g = static_cast<GuiClipboard*>(user);
  if (auto hash = write_clipboard(*g->clipboard, ItemKind::Text, text, std::nullopt)) {
    push_self_copied_hash(*g->shared, std::move(*hash));
  }
}

const char* gui_get_clipboard(void* user) {
  auto* g = static_cast<GuiClipboard*>(user);
  g->last_read = read_clipboard_text(*g->clipboard).value_or(std::string());
  return g->last_read.c_str();
}

// What the start-up thread hands the UI thread; `error` is the fatal error that
// stopped it, empty when all went well.
struct StartupResult {
  std::string error;
  Config config;
  std::shared_ptr<SharedState> shared;
  std::optional<Receiver<ClipContent>> clip_rx;
  RgbaImage icon;
  AppPrelude prelude;
  // The protection key's problem, found at start.
  std::optional<std::string> broken_key;
};

// The start-up steps between the single-instance lock and the window, in their order,
// with the fonts' bake beside them, then the App's window-free work. The zoom goes to the UI thread as soon as the
// settings are read (the window's size needs it).
StartupResult start_services(platform::Platform& p, platform::OwnedPlatform& desktop, std::promise<float>& zoom,
                             float scale) {
  StartupResult out;
  bool zoom_sent = false;
  auto stop = [&](std::string error) {
    out.error = std::move(error);
    if (!zoom_sent) zoom.set_value(1);
    return std::move(out);
  };
  ensure_toast_identity(*p.integration);
  out.broken_key = check_stored_files(*p.secret, data_dir());
  out.config = load_config(*p.secret);
  const float zoom_factor = zoom_from_ui_scale(out.config.ui_scale);
  zoom.set_value(zoom_factor);
  zoom_sent = true;
  // The fonts' bake (the longest step) runs beside the rest, the store's opening and
  // the first page's read included; the first entries' characters it lacks are baked
  // in after (prepare_app).
  const float ppp = scale * zoom_factor;
  Fonts fonts;
  auto bake = spawn_thread("font_bake", [&fonts, ppp] { fonts.setup_detached(ppp); });
  if (!bake) fonts.setup_detached(ppp);
  if (auto r = sync_autostart(*p.integration, out.config.autostart); !r) {
    debug_log("自启项同步失败: " + r.error().full_text());
  }
  if (auto r = sync_url_scheme(*p.integration, out.config.web_install); !r) {
    debug_log("协议注册同步失败: " + r.error().full_text());
  }
  auto db = open_db(data_dir() / "history.db");
  if (!db) return stop("打开数据库失败: " + db.error().full_text());

  auto [clip_tx, clip_rx] = make_clip_channel();
  if (auto r = start_clipboard_monitor(clip_tx, *p.clipboard); r) {
    desktop.adopt(std::move(*r));
  } else {
    return stop(r.error().full_text());
  }
  out.clip_rx.emplace(std::move(clip_rx));
  out.shared = std::make_shared<SharedState>(out.config, std::move(*db));

  auto icon = load_icon(window_icon_png());
  if (!icon) return stop(icon.error().full_text());
  out.icon = std::move(*icon);

  if (bake) bake->join();
  trace_stamp("start_fonts_joined");
  out.prelude = prepare_app(*out.shared->db.lock(), out.config, std::move(fonts), ppp);
  trace_stamp("start_baked");
  return out;
}

// The tray lives on a GTK thread of its own; its menu's choices wait in the menu
// channel until the App's menu thread takes them.
// The tray runs on a thread of its own until `stop`; joined at quit.
Thread start_tray(platform::Platform& p, const std::shared_ptr<SharedState>& shared, std::stop_token stop) {
  if (!p.tray) return {};
  trace_stamp("start_tray");
  auto r = spawn_thread("tray_thread", [tray = p.tray, shared, tx = menu_event_channel().tx, stop] {
    tray_thread(*tray, *shared, tx, stop);
  });
  if (!r) fatal("无法启动线程 tray_thread: " + r.error().full_text());
  return std::move(*r);
}

int run() {
  trace_stamp("start_main");
  platform::tune_allocator();
  set_error_log([](std::string_view e) { debug_log(e); });
  auto desktop = platform::make_platform([](const std::string& e) { debug_log(e); });
  if (!desktop) {
    std::fprintf(stderr, "Vorrel: 无法连接桌面（需要 X11 显示，请设置 DISPLAY）: %s\n",
                 desktop.error().full_text().c_str());
    return 1;
  }
  platform::Platform& p = (*desktop)->services;

  // One instance per user.
  auto held = p.instance->acquire("vorrel", data_dir());
  if (!held) {
    std::string text = "无法获取单实例锁: " + held.error().full_text();
    debug_log(text);
    std::fprintf(stderr, "Vorrel: %s\n", text.c_str());
    return 1;
  }
  if (!*held) {
    p.instance->show_existing_window(MAIN_WINDOW_TITLE);
    return 0;
  }

  // From here on the failures the user must learn of reach the desktop's
  // notifications, and the window's toast once it runs.
  auto notices = std::make_unique<FailureNotices>(p.notify);
  set_failure_reporter(
      [n = notices.get()](const std::string& title, const std::string& text) { n->report(title, text); });
  // Whichever way run() ends, nothing reports to the notices once they are gone.
  struct ReporterCleared {
    ~ReporterCleared() { set_failure_reporter({}); }
  } reporter_cleared;

  // GLFW's start and the window (about a third of the start, mostly the toolkit's own
  // X set-up) are made here while a start-up thread runs the rest in its usual order
  // and reads the first page, with the fonts' bake (the longest step) beside it.
  // The desktop's scale (the setting GLFW reads too) is known without GLFW, so the
  // bake need not wait for GLFW's start.
  const float scale = p.window->content_scale();
  std::promise<float> zoom_promise;
  auto zoom_future = zoom_promise.get_future();
  StartupResult ready;
  auto startup = spawn_thread("startup", [&] { ready = start_services(p, **desktop, zoom_promise, scale); });
  if (!startup) fatal("无法启动线程 startup: " + startup.error().full_text());

  bool glfw_ok = false;
  p.window->toolkit_call([&] { glfw_ok = glfwInit(); });
  trace_stamp("start_glfw");
  const float ppp = scale * zoom_future.get();
  if (!glfw_ok) {
    std::fprintf(stderr, "Vorrel: 无法初始化 GLFW\n");
    return 1;
  }
  // No GL: frames are drawn in software and put on the window by the backend, so no
  // driver loads (Mesa's software one took longer than all the rest of the start
  // and held over 60 MB).
  glfwWindowHint(GLFW_CLIENT_API, GLFW_NO_API);
  glfwWindowHint(GLFW_DECORATED, GLFW_FALSE);
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  glfwWindowHint(GLFW_FOCUS_ON_SHOW, GLFW_FALSE);
  // The window's size at the zoom, no larger than the work area, centred in it.
  const std::optional<platform::Rect> work = p.window->primary_work_area();
  const int32_t full_w = static_cast<int32_t>(std::lround(WINDOW_WIDTH_PT * ppp));
  const int32_t full_h = static_cast<int32_t>(std::lround(WINDOW_HEIGHT_PT * ppp));
  const platform::Rect start_rect =
      work ? initial_window_rect(*work, full_w, full_h) : platform::Rect{0, 0, full_w, full_h};
  GLFWwindow* w = nullptr;
  p.window->toolkit_call([&] {
    w = glfwCreateWindow(start_rect.right - start_rect.left, start_rect.bottom - start_rect.top, MAIN_WINDOW_TITLE,
                         nullptr, nullptr);
  });
  trace_stamp("start_window");
  PixelFrame frame;
  if (w) {
    p.window->attach(w);
    // While the start-up thread finishes, the window's frame memory is made (and its
    // pixel format checked) with a black frame the unmapped window never shows, so
    // that the first frame goes straight to the screen.
    glfwGetFramebufferSize(w, &frame.width, &frame.height);
    frame.pixels.assign(static_cast<size_t>(std::max(frame.width, 0)) * static_cast<size_t>(std::max(frame.height, 0)),
                        0);
    p.window->present(frame.pixels.data(), frame.width, frame.height);
    trace_stamp("start_frame_memory");
  }
  startup->join();
  trace_stamp("start_services");
  // The start-up steps' failures stop the program as they would have where they
  // happened: the window was never shown, so the desktop's notification tells it
  // (after what was reported before it).
  if (!ready.error.empty()) {
    set_failure_reporter({});
    notices.reset();
    if (p.notify) show_toast(*p.notify, STARTUP_FAILED_TITLE, ready.error);
    fatal(ready.error);
  }
  if (!w) {
    std::fprintf(stderr, "Vorrel: 无法创建窗口\n");
    return 1;
  }
  std::shared_ptr<SharedState> shared = ready.shared;
  Config config = std::move(ready.config);
  RgbaImage icon = std::move(ready.icon);

  IMGUI_CHECKVERSION();
  // The context draws with the atlas baked on the start-up thread.
  ImGui::CreateContext(ready.prelude.fonts.atlas());
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  // The loop's input comes from the window's callbacks, installed before ImGui's
  // backend chains its own to them.
  FrameLoop loop;
  watch_window_input(w, loop);
  ImGui_ImplGlfw_InitForOther(w, true);
  init_soft_renderer();
  // The renderer keeps its own one-byte copy of the atlas; the atlas's pixels go.
  upload_soft_font_texture(*io.Fonts);
  io.Fonts->ClearTexData();
  trace_stamp("start_renderer");

  p.window->after_toolkit_calls();
  GLFWimage glfw_icon{static_cast<int>(icon.width), static_cast<int>(icon.height), icon.pixels.data()};
  glfwSetWindowIcon(w, 1, &glfw_icon);
  // Through the backend rather than GLFW: the quick popup lowers this floor for a while.
  p.window->set_min_size(
      std::min(static_cast<int32_t>(WINDOW_MIN_WIDTH_PT * ppp), start_rect.right - start_rect.left),
      std::min(static_cast<int32_t>(WINDOW_MIN_HEIGHT_PT * ppp), start_rect.bottom - start_rect.top));
  if (work) p.window->move_to(platform::Point{start_rect.left, start_rect.top});
  GuiClipboard gui_clip{p.clipboard, shared.get(), {}};
  io.SetClipboardTextFn = gui_set_clipboard;
  io.GetClipboardTextFn = gui_get_clipboard;
  io.ClipboardUserData = &gui_clip;

  auto ctx = std::make_shared<WindowRepaint>(*p.window);
  App::Services services{&p, shared, ctx};
  services.textures = &soft_texture_backend();
  // The tray's quit item (menu_event_thread): the loop ends after this frame.
  services.quit = [ctx, &loop] {
    loop.quit();
    ctx->request_repaint();
  };
  services.start_task_library = [shared, ctx](SubmissionSender submissions, SetWindowVisible show) {
    return start_program_task_library(std::move(submissions), shared, ctx, std::move(show));
  };
  auto app =
      App::create(std::move(services), std::move(config), std::move(*ready.clip_rx), scale, std::move(ready.prelude));
  app->broken_key = std::move(ready.broken_key);
  notices->attach_window(app->ui_tx, ctx);
  trace_stamp("start_gui");

  // Shown at start, like any window, but never taking the focus when so set.
  p.window->set_visible(true, shared->no_activate.load());
  trace_stamp("start_shown");

  // The tray's toolkit starts once the first frame is on the screen (or the window is
  // hidden): while GTK starts, every other thread's X requests wait (see
  // toolkit_call), and loading it takes the CPU for some tens of milliseconds, which
  // would fall right on the way to the first frame.
  std::stop_source tray_stop;
  Thread tray;
  GlfwFrames toolkit(w);
  AppFrames frames(*app, *p.window, frame, [&] { tray = start_tray(p, shared, tray_stop.get_token()); });
  loop.run(toolkit, frames);

  // "退出": the window goes, every thread that serves the whole run is stopped and
  // joined (the tray, the work threads, then the App's own, then the platform's
  // loops), and what the process made in temporary folders is removed with the
  // services that made it.
  p.window->set_visible(false, true);
  tray_stop.request_stop();
  tray.join();
  // Task runs, live sessions with their children, checks of the settings and the
  // shell's waiters end while everything they use is still there. One that does not
  // end in time is logged and left: the process ends at once rather than take the
  // services from under it (the next start clears what it leaves in the folders).
  if (!work_threads().stop_and_join(QUIT_JOIN_BOUND).empty()) {
    debug_log("app quit");
    std::_Exit(0);
  }
  set_failure_reporter({});
  app.reset();
  notices.reset();
  ImGui_ImplGlfw_Shutdown();
  ImGui::DestroyContext();
  desktop->reset();
  // The toolkit last: the window's backend drew into it until it went.
  glfwDestroyWindow(w);
  glfwTerminate();
  debug_log("app quit");
  return 0;
}

}  // namespace
}  // namespace vorrel

int main() { return vorrel::run(); }
