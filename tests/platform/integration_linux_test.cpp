// The desktop entries of the Linux backend: quoting, mimeapps.list edits, and the
// files that appear and go with the settings.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/contract/integration_contract.h"
#include "platform/linux/integration_linux.h"
#include "platform/x11/window_x11.h"
#include "support/temp_dir.h"

using namespace vorrel;
using namespace vorrel::platform;
namespace fs = std::filesystem;

// Special characters are escaped twice, once for the quoted argument and once for the string value
// of the entry: a quote becomes two backslashes and a quote, and one backslash becomes four. A
// percent sign is doubled, since a single one starts a field code such as %u. The quotes are there
// even when the path has no spaces.
TEST(DesktopEntry, ExecQuotesTheWholePath) {
  struct Case {
    std::string path, want;
  } cases[] = {
      {"/usr/bin/vorrel", "\"/usr/bin/vorrel\""},
      {"/opt/my apps/vorrel", "\"/opt/my apps/vorrel\""},
      {"/a\"b/v", "\"/a\\\\\"b/v\""},
      {"/a$b`c/v", "\"/a\\\\$b\\\\`c/v\""},
      {"/a\\b/v", "\"/a\\\\\\\\b/v\""},
      {"/100%/v", "\"/100%%/v\""},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::exec_quote(c.path), c.want) << c.path;
}

TEST(DesktopEntry, DefaultHandlerLineInMimeapps) {
  const std::string mime = "x-scheme-handler/vorrel", entry = "vorrel-url-handler.desktop";
  // An empty entry asks for the line to be removed. Otherwise the line is replaced where it
  // stands, added to the existing [Default Applications] group, or put in a new group at the end
  // of the file. Lines of other groups stay as they are, even for the same MIME type.
  struct Case {
    std::string before, entry, after;
  } cases[] = {
      {"", entry, "[Default Applications]\nx-scheme-handler/vorrel=vorrel-url-handler.desktop\n"},
      {"[Default Applications]\ntext/html=firefox.desktop\n", entry,
       "[Default Applications]\ntext/html=firefox.desktop\nx-scheme-handler/vorrel=vorrel-url-handler.desktop\n"},
      {"[Default Applications]\nx-scheme-handler/vorrel=old.desktop\n[Added Associations]\na=b\n", entry,
       "[Default Applications]\nx-scheme-handler/vorrel=vorrel-url-handler.desktop\n[Added Associations]\na=b\n"},
      {"[Added Associations]\na=b\n", entry,
       "[Added Associations]\na=b\n[Default Applications]\nx-scheme-handler/vorrel=vorrel-url-handler.desktop\n"},
      {"[Default Applications]\ntext/html=f.desktop\nx-scheme-handler/vorrel=v.desktop\n", "",
       "[Default Applications]\ntext/html=f.desktop\n"},
      {"[Added Associations]\nx-scheme-handler/vorrel=v.desktop\n", "",
       "[Added Associations]\nx-scheme-handler/vorrel=v.desktop\n"},  // only the default goes
  };
  for (const Case& c : cases) EXPECT_EQ(platform::with_default_handler(c.before, mime, c.entry), c.after) << c.before;
}

TEST(DesktopEntry, AutostartAndHandlerFilesFollowTheFlags) {
  // Must come before anything that looks up a folder: it moves HOME to a temporary place and
  // clears the XDG data and config folders, so the files land in the default places below and not
  // in the user's own.
  test::TempDataDir data;
  platform::LinuxIntegration integration("/opt/Vorrel app/vorrel");
  const fs::path autostart = data.home() / ".config" / "autostart" / "Vorrel.desktop";
  const fs::path handler = data.home() / ".local" / "share" / "applications" / platform::URL_HANDLER_ENTRY;
  const fs::path mimeapps = data.home() / ".config" / "mimeapps.list";

  ASSERT_TRUE(integration.set_autostart(false)) << "off with nothing there succeeds";
  EXPECT_FALSE(fs::exists(autostart));
  ASSERT_TRUE(integration.set_autostart(true));
  ASSERT_TRUE(integration.set_autostart(true)) << "twice rewrites the same entry";
  // The newline right after the closing quote shows that the autostart entry passes no arguments.
  EXPECT_NE(test::read_all(autostart).find("Exec=\"/opt/Vorrel app/vorrel\"\n"), std::string::npos);
  ASSERT_TRUE(integration.set_autostart(false));
  EXPECT_FALSE(fs::exists(autostart));

  // Another type's default is there beforehand, to show that registering and unregistering leave
  // it alone.
  test::write_all(mimeapps, "[Default Applications]\ntext/html=firefox.desktop\n");
  ASSERT_TRUE(integration.set_url_scheme(true));
  std::string entry = test::read_all(handler);
  // %u is where the desktop puts the URL being opened, so it stands outside the quotes.
  EXPECT_NE(entry.find("Exec=\"/opt/Vorrel app/vorrel\" %u\n"), std::string::npos);
  EXPECT_NE(entry.find("MimeType=x-scheme-handler/vorrel;\n"), std::string::npos);
  EXPECT_NE(test::read_all(mimeapps).find("x-scheme-handler/vorrel=vorrel-url-handler.desktop"), std::string::npos);
  // Switching off has to undo both halves, the entry file and its line in mimeapps.list, which
  // then reads exactly as it did before.
  ASSERT_TRUE(integration.set_url_scheme(false));
  EXPECT_FALSE(fs::exists(handler));
  EXPECT_EQ(test::read_all(mimeapps), "[Default Applications]\ntext/html=firefox.desktop\n");
  ASSERT_TRUE(integration.set_url_scheme(false)) << "off when never registered succeeds";

  // The program's own entry is made once and then left as it is.
  const fs::path identity = data.home() / ".local" / "share" / "applications" / "Vorrel.desktop";
  ASSERT_TRUE(integration.ensure_app_identity());
  // The content is changed to something the program would not write, so a second write would show.
  test::write_all(identity, "[Desktop Entry]\nExec=/old/place\n");
  ASSERT_TRUE(integration.ensure_app_identity());
  EXPECT_EQ(test::read_all(identity), "[Desktop Entry]\nExec=/old/place\n");
}

namespace vorrel::platform::contract {
namespace {

// The entries in a home of the test's own; on is what a freedesktop desktop reads.
struct LinuxIntegrationBackend {
  static const char* unavailable() { return nullptr; }
  std::unique_ptr<Integration> make() { return std::make_unique<LinuxIntegration>("/usr/bin/vorrel"); }
  // The state is read from the files rather than from the object, so it also holds across several
  // objects made over the same home.
  bool autostart_on() { return fs::exists(data.home() / ".config" / "autostart" / "Vorrel.desktop"); }
  // Both halves are needed: the entry file that names the program and the line that makes it the
  // default. The list is read only once it is known to exist.
  bool url_scheme_on() {
    const fs::path mimeapps = data.home() / ".config" / "mimeapps.list";
    return fs::exists(data.home() / ".local" / "share" / "applications" / URL_HANDLER_ENTRY) && fs::exists(mimeapps) &&
           test::read_all(mimeapps).find("x-scheme-handler/vorrel=vorrel-url-handler.desktop") != std::string::npos;
  }
  bool identity_known() { return fs::exists(data.home() / ".local" / "share" / "applications" / "Vorrel.desktop"); }
  // Lives as long as the backend, so every object from make() works in the same temporary home,
  // which goes with it.
  test::TempDataDir data;
};

INSTANTIATE_TYPED_TEST_SUITE_P(Linux, IntegrationContract, LinuxIntegrationBackend);

}  // namespace
}  // namespace vorrel::platform::contract

// The autostart folder lies under .config, so a plain file of that name keeps it from being
// created, whatever rights the user running the test has.
TEST(DesktopEntry, UnwritableFolderGivesTheError) {
  test::TempDataDir data;
  // A file where the folder should be.
  test::write_all(data.home() / ".config", "not a folder");
  platform::LinuxIntegration integration("/usr/bin/vorrel");
  auto r = integration.set_autostart(true);
  ASSERT_FALSE(r);
  // The message says what the program was doing; the reason it failed is kept apart, in the
  // causes.
  EXPECT_EQ(r.error().message, "写入启动项失败");
  EXPECT_FALSE(r.error().causes.empty());
}

// The scale the program sizes its window and fonts by, read before GLFW starts, is the
// one GLFW reads from the same resource: Xft.dpi over 96.
TEST(ContentScale, XftDpiOverNinetySixElseOne) {
  // 144 / 96 gives 1.5 and 192 / 96 gives 2. A missing string, a missing Xft.dpi line, text that
  // is no number and a negative value all fall back to 1, so a caller never gets a zero or
  // negative scale from them.
  struct Case {
    const char* resources;
    float want;
  } cases[] = {
      {nullptr, 1},           {"", 1},
      {"Xft.dpi:\t96\n", 1},  {"Xft.antialias:\t1\nXft.dpi:\t144\nXft.hinting:\t1\n", 1.5f},
      {"Xft.dpi: 192\n", 2},  {"*background: black\n", 1},
      {"Xft.dpi:\tabc\n", 1}, {"Xft.dpi:\t-96\n", 1},
  };
  for (const Case& c : cases) {
    // The resources may be null, which can't be streamed as text, so the message uses a word in
    // its place.
    EXPECT_FLOAT_EQ(x11::content_scale_from_resources(c.resources), c.want) << (c.resources ? c.resources : "none");
  }
}

TEST(WorkArea, MonitorUnderThePointClippedByTheDesktopWorkArea) {
  using x11::work_area_for_point;
  // Rectangles are left, top, right and bottom edges, not sizes: the second monitor runs from x
  // 1920 to 3840 and is 1920 wide.
  std::vector<Rect> two = {{0, 0, 1920, 1080}, {1920, 0, 3840, 1080}};
  Rect desk{0, 30, 3840, 1080};  // a 30-pixel panel along the top
  // The monitor is picked first and then cut by the desktop's work area: for (2000, 500) the
  // second monitor loses its top 30 pixels. With no desktop area the whole monitor is used, with
  // no monitors the desktop area alone, and a desktop area that misses the monitor is ignored
  // rather than giving an empty rectangle.
  struct Case {
    std::vector<Rect> monitors;
    std::optional<Rect> desk;
    Point p;
    std::optional<Rect> want;
  } cases[] = {
      {two, desk, {100, 100}, Rect{0, 30, 1920, 1080}},
      {two, desk, {2000, 500}, Rect{1920, 30, 3840, 1080}},
      {two, std::nullopt, {2000, 500}, Rect{1920, 0, 3840, 1080}},
      {two, desk, {5000, 500}, Rect{1920, 30, 3840, 1080}},  // off every monitor: the nearest
      {two, desk, {-10, 5}, Rect{0, 30, 1920, 1080}},
      {{}, desk, {5, 5}, desk},
      {{{0, 0, 1920, 1080}}, Rect{4000, 0, 5000, 100}, {5, 5}, Rect{0, 0, 1920, 1080}},  // no overlap: the monitor
  };
  for (const Case& c : cases) {
    auto got = work_area_for_point(c.monitors, c.desk, c.p);
    // Has to stop the test on a mismatch, because the edges below are read from both values.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->left, c.want->left) << c.p.x;
    EXPECT_EQ(got->top, c.want->top) << c.p.x;
    EXPECT_EQ(got->right, c.want->right) << c.p.x;
    EXPECT_EQ(got->bottom, c.want->bottom) << c.p.x;
  }
}
