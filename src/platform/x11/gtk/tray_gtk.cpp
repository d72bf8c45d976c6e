// The tray of the GTK module.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/process_folders.h"
#include "platform/x11/gtk/gtk_home_gtk.h"
#include "platform/x11/gtk/gtk_module.h"

namespace vorrel::platform::x11 {

namespace {

namespace fs = std::filesystem;

// The icon files' own folder (the indicator hands the tray host an icon name and a
// folder, never pixels). It goes with the tray; one a tray that was never destroyed
// left behind goes at the next start.
constexpr const char* ICON_DIR_PREFIX = "vorrel-tray";

class GtkTray : public Tray {
 public:
  explicit GtkTray(ToolkitRunner toolkit_start) : toolkit_start_(std::move(toolkit_start)) {}
  ~GtkTray() override {
    if (indicator_) {
      std::lock_guard lk(gtk_home().mu);
      gtk_home().tray_loop = false;
      g_object_unref(indicator_);
    }
    if (bus_) g_object_unref(bus_);
    if (!icon_dir_.empty()) {
      std::error_code ec;
      fs::remove_all(icon_dir_, ec);
    }
  }

  Result<void> create(const TrayIcon& icon, const std::string& tooltip, const std::vector<TrayMenuItem>& menu,
                      std::function<void(const std::string& id)> on_menu) override {
    if (indicator_) return fail("托盘图标已创建");
    // A file dialog that runs GTK on its caller's thread ends first; from here on
    // GTK runs on this one.
    GtkHome& home = gtk_home();
    std::unique_lock lk(home.mu);
    home.cv.wait(lk, [&] { return !home.dialog_loop; });
    const bool ok = start_gtk(toolkit_start_);
    if (!ok) return fail("无法初始化 GTK");

    if (icon_dir_.empty()) {  // kept from a create that failed later
      auto dir = make_process_folder(process_folder_base(), ICON_DIR_PREFIX);
      if (!dir) return fail(Error::wrap("无法创建托盘图标目录", dir.error()));
      icon_dir_ = *dir;
    }
    auto name = icon_file(icon);
    if (!name) return fail(name.error());

    // The indicator asks for the session bus and, at the same time, watches for the
    // tray host's watcher; it exports itself only if the bus arrived first, else the
    // item never registers and stays invisible. While the shared connection is still
    // being set up both requests wait on it and either may finish first. With the
    // connection made here, the indicator's request finishes without touching the
    // bus, the watcher's answer still needs a round trip. Without a session bus the
    // indicator falls back to an embedded tray icon on its own.
    GError* bus_err = nullptr;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &bus_err);
    if (bus_) {
      // The tray is optional: a session bus that goes away must not end the program.
      g_dbus_connection_set_exit_on_close(bus_, FALSE);
    } else if (bus_err) {
      g_error_free(bus_err);
    }

    on_menu_ = std::move(on_menu);
    GtkWidget* gmenu = gtk_menu_new();
    for (const auto& item : menu) {
      GtkWidget* w = item.id.empty() ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.text.c_str());
      if (!item.id.empty()) {
        ids_.push_back(std::make_unique<ItemRef>(ItemRef{this, item.id}));
        g_signal_connect(w, "activate", G_CALLBACK(&GtkTray::on_activate), ids_.back().get());
        items_[item.id] = GTK_MENU_ITEM(w);
      }
      gtk_widget_show(w);
      gtk_menu_shell_append(GTK_MENU_SHELL(gmenu), w);
    }
    indicator_ = app_indicator_new("vorrel", name->c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!indicator_) {
      gtk_widget_destroy(gmenu);
      return fail("无法创建托盘图标");
    }
    app_indicator_set_icon_theme_path(indicator_, icon_dir_.c_str());
    app_indicator_set_icon_full(indicator_, name->c_str(), tooltip.c_str());
    app_indicator_set_title(indicator_, tooltip.c_str());
    app_indicator_set_menu(indicator_, GTK_MENU(gmenu));
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    title_ = tooltip;
    home.tray_loop = true;
    return {};
  }

  void pump() override {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }

  void wait(std::optional<std::chrono::milliseconds> timeout) override {
    GSource* timer = nullptr;
    if (timeout) {
      timer = g_timeout_source_new(static_cast<guint>(std::clamp<int64_t>(timeout->count(), 0, G_MAXUINT)));
      g_source_set_callback(timer, &GtkTray::once, nullptr, nullptr);
      g_source_attach(timer, nullptr);
    }
    g_main_context_iteration(nullptr, TRUE);
    if (timer) {
      g_source_destroy(timer);
      g_source_unref(timer);
    }
    pump();
  }

  // An idle source rather than a bare context wake-up: it stays queued until the
  // owner's next iteration, so a wake between two waits is never lost. It holds no
  // pointer to the tray and may outlive it.
  void wake() override { g_idle_add(&GtkTray::once, nullptr); }

  Result<void> set_icon(const TrayIcon& icon) override {
    if (!indicator_) return fail("托盘图标未创建");
    auto name = icon_file(icon);
    if (!name) return fail(name.error());
    app_indicator_set_icon_full(indicator_, name->c_str(), title_.c_str());
    return {};
  }

  Result<void> set_menu_text(const std::string& id, const std::string& text) override {
    auto it = items_.find(id);
    if (it == items_.end()) return fail("没有这个菜单项: " + id);
    gtk_menu_item_set_label(it->second, text.c_str());
    return {};
  }

 private:
  struct ItemRef {
    GtkTray* tray;
    std::string id;
  };

  static gboolean once(gpointer) { return G_SOURCE_REMOVE; }

  static void on_activate(GtkMenuItem*, gpointer data) {
    auto* ref = static_cast<ItemRef*>(data);
    if (ref->tray->on_menu_) ref->tray->on_menu_(ref->id);
  }

  // The name of a PNG file in the icon folder holding `icon`; each distinct picture
  // is written once (the busy animation cycles through the same few).
  Result<std::string> icon_file(const TrayIcon& icon) {
    for (size_t i = 0; i < written_.size(); ++i) {
      if (written_[i] == icon) return "vorrel-" + std::to_string(i);
    }
    if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != size_t{icon.width} * icon.height * 4) {
      return fail("托盘图标的像素数据不完整");
    }
    std::string name = "vorrel-" + std::to_string(written_.size());
    GdkPixbuf* pb =
        gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                 static_cast<int>(icon.height), static_cast<int>(icon.width * 4), nullptr, nullptr);
    if (!pb) return fail("无法生成托盘图标");
    GError* err = nullptr;
    std::string path = (icon_dir_ / (name + ".png")).string();
    bool saved = gdk_pixbuf_save(pb, path.c_str(), "png", &err, nullptr);
    g_object_unref(pb);
    if (!saved) {
      Error e = Error::with_cause("无法写入托盘图标", err ? err->message : "?");
      if (err) g_error_free(err);
      return fail(e);
    }
    written_.push_back(icon);
    return name;
  }

  ToolkitRunner toolkit_start_;
  AppIndicator* indicator_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  fs::path icon_dir_;
  std::string title_;
  std::vector<TrayIcon> written_;
  std::function<void(const std::string&)> on_menu_;
  std::vector<std::unique_ptr<ItemRef>> ids_;
  std::map<std::string, GtkMenuItem*> items_;
};

}  // namespace

std::unique_ptr<Tray> make_gtk_tray(ToolkitRunner toolkit_start) {
  return std::make_unique<GtkTray>(std::move(toolkit_start));
}

}  // namespace vorrel::platform::x11
