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

#include "app/threads/tray.h"
#include "base/fs.h"
#include "clip/image.h"
#include "platform/contract/tray_contract.h"
#include "platform/support/child_process.h"
#include "platform/support/sni_host.h"
#include "platform/x11/tray_x11.h"
#include "support/temp_dir.h"

namespace vorrel::platform::x11 {
namespace {

using test::ChildProcess;
using test::MenuEntry;
using test::wait_until;
using namespace std::chrono_literals;

// The X11 tray backend on the private bus.
class SniHost : public test::SniHost {
 public:
  std::unique_ptr<Tray> make() { return make_x11_tray(); }
  std::optional<TrayIcon> shown_icon() {
    if (!item_known()) return std::nullopt;
    auto png = read_file(std::filesystem::path(item_property("IconThemePath")) / (item_property("IconName") + ".png"));
    if (!png) return std::nullopt;
    auto img = decode_image(*png);
    if (!img) return std::nullopt;
    return TrayIcon{img->width, img->height, std::move(img->pixels)};
  }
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

// Every start made a folder for the icons and none went away with a tray that was never
// destroyed: a tray's folder carries its process, goes with the tray, and the folders
// of processes that ended go at the next start.
TEST_F(X11TrayTest, TheIconFolderGoesWithTheTrayAndLeftoversOfEndedProcessesAtTheNextStart) {
  test::TempDir runtime;
  setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  int dead = 0;
  {
    ChildProcess child({"true"});
    ASSERT_EQ(child.wait(), 0);
    dead = child.pid();
  }
  const auto left = runtime.path() / ("vorrel-tray-" + std::to_string(dead) + "-Ab12Cd");
  std::filesystem::create_directory(left);
  test::write_all(left / "vorrel-0.png", "old");

  start_tray(tray_icon_frame(0));
  std::filesystem::path dir = item_property("IconThemePath");
  EXPECT_EQ(dir.parent_path(), runtime.path());
  EXPECT_TRUE(dir.filename().string().starts_with("vorrel-tray-" + std::to_string(getpid()) + "-")) << dir;
  EXPECT_FALSE(std::filesystem::exists(left));

  tray_.reset();
  EXPECT_TRUE(std::filesystem::is_empty(runtime.path()));
  unsetenv("XDG_RUNTIME_DIR");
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
