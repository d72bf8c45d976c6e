#pragma once
// Recording fakes of the desktop services, for tests of the portable code.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/fake/keyhook_fake.h"
#include "platform/file_dialog.h"
#include "platform/hotkeys.h"
#include "platform/instance.h"
#include "platform/integration.h"
#include "platform/shell.h"
#include "platform/tray.h"
#include "platform/window.h"

namespace vorrel::platform::fake {

// A window on a scriptable desktop: visibility, position, focus and the calls made.
struct FakeWindow : Window {
  void attach(GLFWwindow* w) override { attached = w; }
  void present(const uint32_t* pixels, int32_t width, int32_t height) override {
    if (!pixels || width <= 0 || height <= 0) return;
    std::lock_guard lk(mu);
    frame.assign(pixels, pixels + static_cast<size_t>(width) * static_cast<size_t>(height));
    frame_width = width;
    frame_height = height;
    ++presents;
  }
  void request_repaint() override { ++repaints; }
  void request_repaint_after(std::chrono::milliseconds d) override {
    std::lock_guard lk(mu);
    delayed_repaints.push_back(d);
  }
  void set_visible(bool v, bool na) override {
    std::lock_guard lk(mu);
    visible = v;
    visibility_calls.emplace_back(v, na);
  }
  bool is_visible() override {
    std::lock_guard lk(mu);
    return visible;
  }
  void set_accepts_focus(bool accepts, bool take_now) override {
    std::lock_guard lk(mu);
    accepts_focus = accepts;
    focus_calls.emplace_back(accepts, take_now);
  }
  void use_default_input_method() override { ++default_input_methods; }
  std::optional<Rect> rect() override {
    std::lock_guard lk(mu);
    return window_rect;
  }
  void move_to(Point p) override {
    std::lock_guard lk(mu);
    if (!window_rect) return;
    int32_t w = window_rect->right - window_rect->left, h = window_rect->bottom - window_rect->top;
    window_rect = Rect{p.x, p.y, p.x + w, p.y + h};
  }
  void set_rect(Rect r) override {
    std::lock_guard lk(mu);
    if (r.right <= r.left || r.bottom <= r.top) return;
    rect_requests.push_back(r);
    if (!manager_delays) window_rect = r;
  }
  // With `manager_delays`: the window manager carries out the requests made so far.
  void carry_out_requests() {
    std::lock_guard lk(mu);
    if (!rect_requests.empty()) window_rect = rect_requests.back();
  }
  void set_min_size(int32_t width, int32_t height) override {
    std::lock_guard lk(mu);
    min_size = {width, height};
  }
  std::optional<Rect> work_area_at(Point) override {
    std::lock_guard lk(mu);
    return work_area;
  }
  std::optional<Rect> primary_work_area() override {
    std::lock_guard lk(mu);
    return work_area;
  }
  float content_scale() override { return scale; }
  void begin_move_drag() override { ++move_drags; }
  void begin_resize(ResizeDirection d) override {
    std::lock_guard lk(mu);
    resizes.push_back(d);
  }
  void after_toolkit_calls() override {}
  uint64_t foreground_window() override { return foreground; }
  uint64_t native_id() override { return own_id; }

  std::mutex mu;
  GLFWwindow* attached = nullptr;
  // The last frame presented, and how many were.
  std::vector<uint32_t> frame;
  int32_t frame_width = 0, frame_height = 0;
  int presents = 0;
  std::atomic<int> repaints{0};
  std::atomic<int> move_drags{0};
  std::atomic<int> default_input_methods{0};
  bool visible = false;
  bool accepts_focus = true;
  std::vector<std::pair<bool, bool>> visibility_calls, focus_calls;
  std::vector<ResizeDirection> resizes;
  std::vector<std::chrono::milliseconds> delayed_repaints;
  std::optional<Rect> window_rect = Rect{0, 0, 612, 780};
  // Every set_rect, in order. A real window manager carries one out some time after
  // the request; with `manager_delays` so does this one (at carry_out_requests), so
  // rect() still answers the old rectangle meanwhile.
  std::vector<Rect> rect_requests;
  bool manager_delays = false;
  std::pair<int32_t, int32_t> min_size{0, 0};
  std::optional<Rect> work_area = Rect{0, 0, 1920, 1040};
  float scale = 1;
  std::atomic<uint64_t> foreground{0};
  std::atomic<uint64_t> own_id{0};
};

// Hotkeys on a scripted desktop: `taken` holds the combinations other clients own,
// press() types a combination (an event only when registered), and the loop delivers
// queued events until stop().
struct FakeHotkeys : Hotkeys {
  Result<void> register_hotkey(uint32_t id, uint32_t modifiers, char key) override {
    std::lock_guard lk(mu);
    if (taken.count({modifiers, key})) return fail("热键已被占用");
    registered.push_back({id, modifiers, key});
    return {};
  }
  void unregister_hotkey(uint32_t id) override {
    std::lock_guard lk(mu);
    std::erase_if(registered, [&](const Registered& r) { return r.id == id; });
  }
  Result<void> run_event_loop(const std::function<void(HotkeyEvent)>& on_event) override {
    std::unique_lock lk(mu);
    for (;;) {
      cv.wait(lk, [&] { return !events.empty() || stopped; });
      if (events.empty()) return {};
      HotkeyEvent e = events.front();
      events.pop_front();
      lk.unlock();
      on_event(e);
      lk.lock();
    }
  }
  void stop() override {
    std::lock_guard lk(mu);
    stopped = true;
    cv.notify_all();
  }
  // The user presses and releases the combination; only a registered one is seen.
  void press(uint32_t modifiers, char key) {
    std::lock_guard lk(mu);
    for (const Registered& r : registered) {
      if (r.modifiers != modifiers || r.key != key) continue;
      events.push_back({r.id, true});
      events.push_back({r.id, false});
      cv.notify_all();
    }
  }
  void queue(HotkeyEvent e) {
    std::lock_guard lk(mu);
    events.push_back(e);
    cv.notify_all();
  }
  struct Registered {
    uint32_t id;
    uint32_t modifiers;
    char key;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Registered> registered;
  std::set<std::pair<uint32_t, char>> taken;
  std::deque<HotkeyEvent> events;
  bool stopped = false;
};

// A tray whose menu choices are queued by the test and delivered by pump() or wait().
struct FakeTray : Tray {
  Result<void> create(const TrayIcon& icon, const std::string& tip, const std::vector<TrayMenuItem>& items,
                      std::function<void(const std::string&)> on_menu) override {
    std::lock_guard lk(mu);
    if (fail_create) return fail("托盘不可用");
    if (created) return fail("托盘图标已创建");
    if (auto r = check_icon(icon); !r) return r;
    icons = {icon};
    tooltip = tip;
    menu = items;
    menu_handler = std::move(on_menu);
    created = true;
    return {};
  }
  void pump() override {
    std::deque<std::string> ids;
    std::function<void(const std::string&)> handler;
    {
      std::lock_guard lk(mu);
      ids.swap(chosen);
      handler = menu_handler;
      ++pumps;
    }
    for (const auto& id : ids) handler(id);
  }
  void wait(std::optional<std::chrono::milliseconds> timeout) override {
    {
      std::unique_lock lk(mu);
      ++waits;
      last_timeout = timeout;
      auto ready = [&] { return woken || !chosen.empty(); };
      if (timeout) {
        wake_cv.wait_for(lk, *timeout, ready);
      } else {
        wake_cv.wait(lk, ready);
      }
      woken = false;
    }
    pump();
  }
  void wake() override {
    std::lock_guard lk(mu);
    woken = true;
    wake_cv.notify_all();
  }
  Result<void> set_icon(const TrayIcon& icon) override {
    std::lock_guard lk(mu);
    if (!created) return fail("托盘图标未创建");
    if (auto r = check_icon(icon); !r) return r;
    icons.push_back(icon);
    return {};
  }
  Result<void> set_menu_text(const std::string& id, const std::string& text) override {
    std::lock_guard lk(mu);
    auto it = std::find_if(menu.begin(), menu.end(), [&](const TrayMenuItem& m) { return !id.empty() && m.id == id; });
    if (it == menu.end()) return fail("没有这个菜单项: " + id);
    it->text = text;
    return {};
  }
  static Result<void> check_icon(const TrayIcon& icon) {
    if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != size_t{icon.width} * icon.height * 4) {
      return fail("托盘图标的像素数据不完整");
    }
    return {};
  }
  void choose(std::string id) {
    std::lock_guard lk(mu);
    chosen.push_back(std::move(id));
    wake_cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable wake_cv;
  bool woken = false;
  int waits = 0;
  std::optional<std::chrono::milliseconds> last_timeout;  // of the last wait()
  bool fail_create = false;
  bool created = false;
  std::vector<TrayIcon> icons;  // the created icon, then each change
  std::string tooltip;
  std::vector<TrayMenuItem> menu;
  std::function<void(const std::string&)> menu_handler;
  std::deque<std::string> chosen;
  int pumps = 0;
};

// The instance locks of one machine, shared by the fake instances of its processes.
struct FakeLocks {
  std::mutex mu;
  std::set<std::string> held;
};

// One process's instance: a name it acquired is held by it until it goes; the
// running copy's windows are the titles in `windows`.
struct FakeInstance : Instance {
  explicit FakeInstance(std::shared_ptr<FakeLocks> machine = std::make_shared<FakeLocks>())
      : locks(std::move(machine)) {}
  ~FakeInstance() override {
    std::lock_guard lk(locks->mu);
    for (const auto& n : mine) locks->held.erase(n);
  }
  Result<bool> acquire(const std::string& name, const std::filesystem::path&) override {
    std::lock_guard lk(locks->mu);
    if (!locks->held.insert(name).second) return false;
    mine.push_back(name);
    return true;
  }
  bool show_existing_window(const std::string& title) override {
    std::lock_guard lk(mu);
    shown.push_back(title);
    return windows.count(title) > 0;
  }
  std::shared_ptr<FakeLocks> locks;
  std::vector<std::string> mine;
  std::mutex mu;
  std::set<std::string> windows;
  std::vector<std::string> shown;
};

struct FakeIntegration : Integration {
  Result<void> set_autostart(bool on) override {
    if (fail_calls) return fail("注册失败");
    autostart = on;
    return {};
  }
  Result<void> set_url_scheme(bool on) override {
    if (fail_calls) return fail("注册失败");
    url_scheme = on;
    return {};
  }
  Result<void> ensure_app_identity() override {
    identity = true;
    return {};
  }
  bool autostart = false, url_scheme = false, identity = false, fail_calls = false;
};

struct FakeShell : Shell {
  Result<void> open(const std::string& target) override {
    std::lock_guard lk(mu);
    opened.push_back(target);
    return {};
  }
  Result<void> reveal(const std::filesystem::path& file) override {
    std::lock_guard lk(mu);
    revealed.push_back(file);
    return {};
  }
  std::mutex mu;
  std::vector<std::string> opened;
  std::vector<std::filesystem::path> revealed;
};

// Dialogs a test answers: each call takes the next queued answer (a path the user
// picked or typed, none for a cancel, an error for a dialog that could not be shown);
// with none queued the user cancels. Every call is recorded.
struct FakeFileDialog : FileDialog {
  enum class Kind { Open, Save };
  struct Call {
    Kind kind;
    FileDialogOptions options;
  };
  FileChoice open_file(const FileDialogOptions& options) override { return next(Kind::Open, options); }
  FileChoice save_file(const FileDialogOptions& options) override {
    auto got = next(Kind::Save, options);
    if (got && *got) return with_filter_extension(**got, options.filter);
    return got;
  }
  void answer(FileChoice a) {
    std::lock_guard lk(mu);
    answers.push_back(std::move(a));
  }
  std::vector<Call> made() {
    std::lock_guard lk(mu);
    return calls;
  }
  std::mutex mu;
  std::deque<FileChoice> answers;
  std::vector<Call> calls;

 private:
  FileChoice next(Kind kind, const FileDialogOptions& options) {
    std::lock_guard lk(mu);
    calls.push_back({kind, options});
    if (answers.empty()) return std::nullopt;
    FileChoice a = std::move(answers.front());
    answers.pop_front();
    return a;
  }
};

}  // namespace vorrel::platform::fake
