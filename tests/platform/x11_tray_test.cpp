// The tray backend on a private session bus: a small StatusNotifierWatcher of ours
// takes the item's registration, and the test reads the item and its menu over D-Bus
// and clicks menu items the way a tray host does.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "app/tray.h"
#include "base/fs.h"
#include "clip/image.h"
#include "platform/contract/tray_contract.h"
#include "platform/support/child_process.h"
#include "platform/x11/tray_x11.h"

namespace vorrel::platform::x11 {
namespace {

using test::ChildProcess;
using test::wait_until;
using namespace std::chrono_literals;

struct MenuEntry {
  int32_t id = 0;
  std::string label, type;
};

// A private session bus with a StatusNotifierWatcher of ours, and what a tray host
// reads of the item over D-Bus.
class SniHost {
 public:
  static const char* unavailable() {
    return std::getenv("DISPLAY") ? nullptr : "needs an X display (run under scripts/with-xvfb)";
  }

  SniHost() {
    bus_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--print-address=1"}, std::string{}, true);
    if (!wait_until([&] { return bus_->poll_output().find('\n') != std::string::npos; }, 10s)) {
      ADD_FAILURE() << "no session bus";
      return;
    }
    address_ = bus_->output().substr(0, bus_->output().find('\n'));
    setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    watcher_ = std::make_unique<ChildProcess>(std::vector<std::string>{VORREL_SNI_WATCHER}, std::string{}, true);
    if (!wait_until([&] { return watcher_->poll_output().find("ready\n") != std::string::npos; }, 10s)) {
      ADD_FAILURE() << "the watcher did not start";
      return;
    }
    GError* err = nullptr;
    conn_ = g_dbus_connection_new_for_address_sync(address_.c_str(),
                                                   GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                   nullptr, nullptr, &err);
    if (!conn_) ADD_FAILURE() << (err ? err->message : "");
    if (err) g_error_free(err);
  }
  ~SniHost() {
    if (conn_) g_object_unref(conn_);
  }

  std::unique_ptr<Tray> make() { return make_x11_tray(); }

  // The item's bus name and object path, once it registered with the watcher.
  bool item_known() {
    if (!item_name_.empty()) return true;
    if (!watcher_) return false;
    std::istringstream in(watcher_->poll_output());
    std::string word;
    while (in >> word) {
      if (word == "item" && in >> item_name_ >> item_path_) return true;
    }
    item_name_.clear();
    return false;
  }
  bool wait_item() {
    return wait_until([&] { return item_known(); }, 10s);
  }
  std::string watcher_output() { return watcher_ ? watcher_->output() : ""; }

  GVariant* call(const std::string& path, const char* iface, const char* method, GVariant* args) {
    if (!conn_) return nullptr;
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(conn_, item_name_.c_str(), path.c_str(), iface, method, args, nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    if (!r) ADD_FAILURE() << method << ": " << (err ? err->message : "");
    if (err) g_error_free(err);
    return r;
  }

  std::string item_property(const char* name) {
    GVariant* r = call(item_path_, "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
    if (!r) return {};
    GVariant* inner = nullptr;
    g_variant_get(r, "(v)", &inner);
    std::string out =
        g_variant_is_of_type(inner, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(inner, G_VARIANT_TYPE_OBJECT_PATH)
            ? g_variant_get_string(inner, nullptr)
            : "";
    g_variant_unref(inner);
    g_variant_unref(r);
    return out;
  }

  std::vector<MenuEntry> menu_layout() {
    std::vector<MenuEntry> out;
    GVariant* r = call(item_property("Menu"), "com.canonical.dbusmenu", "GetLayout",
                       g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    if (!r) return out;
    GVariant* layout = g_variant_get_child_value(r, 1);
    GVariant* children = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      MenuEntry e;
      GVariant* props = nullptr;
      g_variant_get(child, "(i@a{sv}@av)", &e.id, &props, nullptr);
      const gchar* s = nullptr;
      if (g_variant_lookup(props, "label", "&s", &s)) e.label = s;
      if (g_variant_lookup(props, "type", "&s", &s)) e.type = s;
      bool visible = true;
      gboolean b = TRUE;
      if (g_variant_lookup(props, "visible", "b", &b)) visible = b;
      if (visible) out.push_back(e);
      g_variant_unref(props);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(r);
    return out;
  }

  void click(int32_t id) {
    GVariant* r = call(item_property("Menu"), "com.canonical.dbusmenu", "Event",
                       g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
    if (r) g_variant_unref(r);
  }

  // What the contract asks of a backend.
  std::vector<std::string> menu_texts() {
    std::vector<std::string> out;
    if (!item_known()) return out;
    for (const auto& e : menu_layout()) out.push_back(e.type == "separator" ? "" : e.label);
    return out;
  }
  void choose(size_t index) {
    auto menu = menu_layout();
    if (index < menu.size()) click(menu[index].id);
  }
  std::optional<TrayIcon> shown_icon() {
    if (!item_known()) return std::nullopt;
    auto png = read_file(std::filesystem::path(item_property("IconThemePath")) / (item_property("IconName") + ".png"));
    if (!png) return std::nullopt;
    auto img = decode_image(*png);
    if (!img) return std::nullopt;
    return TrayIcon{img->width, img->height, std::move(img->pixels)};
  }

 private:
  std::unique_ptr<ChildProcess> bus_, watcher_;
  std::string address_, item_name_, item_path_;
  GDBusConnection* conn_ = nullptr;
};

}  // namespace
}  // namespace vorrel::platform::x11

namespace vorrel::platform::contract {
INSTANTIATE_TYPED_TEST_SUITE_P(X11, TrayContract, x11::SniHost);
}  // namespace vorrel::platform::contract

namespace vorrel::platform::x11 {
namespace {

using contract::TrayThread;

class X11TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* why = SniHost::unavailable()) GTEST_FAIL() << why;
    host_ = std::make_unique<SniHost>();
  }
  void TearDown() override { tray_.reset(); }

  std::string item_property(const char* name) { return host_->item_property(name); }
  std::vector<MenuEntry> menu_layout() { return host_->menu_layout(); }
  void click(int32_t id) { host_->click(id); }

  std::vector<std::string> chosen() {
    std::lock_guard lk(mu_);
    return chosen_;
  }

  void start_tray(const TrayIcon& icon) {
    tray_ = std::make_unique<TrayThread>(make_x11_tray());
    auto made = tray_->call([&](Tray& t) {
      return t.create(icon, TRAY_TOOLTIP, tray_menu(true), [this](const std::string& id) {
        std::lock_guard lk(mu_);
        chosen_.push_back(id);
      });
    });
    ASSERT_TRUE(made) << made.error().full_text();
    ASSERT_TRUE(host_->wait_item()) << host_->watcher_output();
  }

  std::unique_ptr<SniHost> host_;
  std::unique_ptr<TrayThread> tray_;
  std::mutex mu_;
  std::vector<std::string> chosen_;
};

// The width and height in a PNG file's header; none when it is not a PNG.
std::optional<std::pair<uint32_t, uint32_t>> png_size(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string head(24, '\0');
  if (!in.read(head.data(), 24) || head.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return std::nullopt;
  auto be32 = [&](size_t at) {
    return uint32_t(uint8_t(head[at])) << 24 | uint32_t(uint8_t(head[at + 1])) << 16 |
           uint32_t(uint8_t(head[at + 2])) << 8 | uint8_t(head[at + 3]);
  };
  return std::pair{be32(16), be32(20)};
}

TEST_F(X11TrayTest, TheItemShowsItsIconTitleAndMenuOverDBus) {
  start_tray(tray_icon_frame(0));
  EXPECT_EQ(item_property("Id"), "vorrel");
  EXPECT_EQ(item_property("Title"), "Vorrel — 剪贴板 AI 增强");
  EXPECT_EQ(item_property("Status"), "Active");
  std::filesystem::path dir = item_property("IconThemePath");
  std::string icon = item_property("IconName");
  EXPECT_EQ(png_size(dir / (icon + ".png")), (std::pair<uint32_t, uint32_t>{32, 32}));

  auto menu = menu_layout();
  ASSERT_EQ(menu.size(), 4u);
  EXPECT_EQ(menu[0].label, "显示主窗口  (Ctrl+Shift+V)");
  EXPECT_EQ(menu[1].label, "暂停监听剪贴板");
  EXPECT_EQ(menu[2].type, "separator");
  EXPECT_EQ(menu[3].label, "退出");

  // A new picture becomes a new icon name in the same folder; a picture seen before
  // keeps its file.
  ASSERT_TRUE(tray_->call([](Tray& t) { return t.set_icon(paused_tray_icon()); }));
  EXPECT_TRUE(wait_until([&] { return item_property("IconName") != icon; }));
  std::string paused = item_property("IconName");
  EXPECT_EQ(png_size(dir / (paused + ".png")), (std::pair<uint32_t, uint32_t>{32, 32}));
  ASSERT_TRUE(tray_->call([](Tray& t) { return t.set_icon(tray_icon_frame(0)); }));
  EXPECT_TRUE(wait_until([&] { return item_property("IconName") == icon; }));
  EXPECT_FALSE(tray_->call([](Tray& t) { return t.set_icon(TrayIcon{32, 32, {1, 2, 3}}); }));

  // The icon folder goes with the tray.
  tray_.reset();
  EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST_F(X11TrayTest, ClickedItemsReachTheHandlerAndTextsFollow) {
  start_tray(tray_icon_frame(0));
  auto menu = menu_layout();
  ASSERT_EQ(menu.size(), 4u);
  click(menu[1].id);
  ASSERT_TRUE(wait_until([&] { return chosen().size() == 1; }));
  EXPECT_EQ(chosen()[0], "vorrel.monitor");

  ASSERT_TRUE(tray_->call([](Tray& t) { return t.set_menu_text(MENU_MONITOR, MENU_TEXT_RESUME); }));
  EXPECT_TRUE(wait_until([&] {
    auto m = menu_layout();
    return m.size() == 4 && m[1].label == "恢复监听剪贴板";
  }));
  EXPECT_FALSE(tray_->call([](Tray& t) { return t.set_menu_text("vorrel.none", "x"); }));

  click(menu[3].id);
  click(menu[0].id);
  ASSERT_TRUE(wait_until([&] { return chosen().size() == 3; }));
  EXPECT_EQ(chosen(), (std::vector<std::string>{"vorrel.monitor", "vorrel.quit", "vorrel.show"}));
}

}  // namespace
}  // namespace vorrel::platform::x11
