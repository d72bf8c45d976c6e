// The running program's task-library server held by a crowd of idle connections:
// requests are still answered, a copied picture is still stored, and the program's
// descriptors and memory stay where they were.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

#include "base/fs.h"
#include "clip/image.h"
#include "platform/support/child_process.h"
#include "smoke/settings_file.h"
#include "smoke/smoke_fixture.h"
#include "support/resident.h"
#include "websrv/connections.h"
#include "websrv/raw_http.h"

using namespace vorrel;
using namespace vorrel::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr uint16_t PORT = 8996;

int count_images(const fs::path& db_file) {
  sqlite3* db = nullptr;
  int n = -1;
  if (sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 1000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM items WHERE kind = 'image'", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      n = sqlite3_column_int(st, 0);
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return n;
}

// The connections to the port that the process holds open: its socket descriptors
// whose local end is 127.0.0.1:PORT, the listening one aside.
size_t connections_held(int pid) {
  std::set<std::string> inodes;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end; it.increment(ec)) {
    auto target = fs::read_symlink(it->path(), ec).string();
    if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  char local[32];
  std::snprintf(local, sizeof(local), "0100007F:%04X", PORT);
  size_t n = 0;
  std::ifstream tcp("/proc/" + std::to_string(pid) + "/net/tcp");
  std::string line;
  std::getline(tcp, line);  // the column names
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local_address, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local_address >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    n += local_address == local && state != "0A" && inodes.contains(inode);
  }
  return n;
}

// A picture of about 200 KB that compresses badly, different for each `seed`.
std::string noisy_png(uint32_t seed) {
  RgbaImage img{256, 256, {}};
  img.pixels.resize(static_cast<size_t>(img.width) * img.height * 4);
  uint32_t x = seed;
  for (size_t i = 0; i < img.pixels.size(); ++i) {
    x = x * 1664525u + 1013904223u;
    img.pixels[i] = (i % 4 == 3) ? 255 : static_cast<uint8_t>(x >> 24);
  }
  return encode_png(img).value_or(std::string());
}

struct ServerSmoke : SmokeFixture<false> {
  // The program, once its server listens on the fixed port. Another program on the
  // machine (another test's) may hold the port for a while: the program logs that and
  // runs without the server, so it is started again until the port is its own.
  std::unique_ptr<ChildProcess> start_listening() {
    std::unique_ptr<ChildProcess> program;
    const fs::path log = data.path() / "debug.log";
    bool listening = wait_until(
        [&] {
          std::error_code ec;
          fs::remove(log, ec);
          program = start_program(VORREL_BINARY);
          std::string text;
          bool told = wait_until(
              [&] {
                text = fs::exists(log) ? read_all(log) : std::string();
                return text.find("任务库服务已监听") != std::string::npos ||
                       text.find("任务库服务启动失败") != std::string::npos;
              },
              LONG_WAIT);
          if (told && text.find("任务库服务已监听 http://127.0.0.1:8996") != std::string::npos) return true;
          program->stop();
          return false;
        },
        LONG_WAIT);
    return listening ? std::move(program) : nullptr;
  }
};

}  // namespace

TEST_F(ServerSmoke, TwoThousandIdleConnectionsLeaveAnswersCaptureDescriptorsAndMemoryAlone) {
  constexpr size_t IDLE = 2000;
  write_settings(data.path(), [](Config& c) { c.web_install = true; });
  // The program runs with the usual desktop limit of 1024 descriptors, which 2000
  // connections would use up were they all taken; this process needs more.
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  rlimit usual = limit;
  usual.rlim_cur = std::min<rlim_t>(limit.rlim_cur, 1024);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &usual), 0);
  auto vorrel = start_listening();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  if (!vorrel) GTEST_SKIP() << "port 8996 stayed held by another program";
  ASSERT_TRUE(allow_descriptors(IDLE + 512)) << "the test holds more descriptors than the system allows";
  const std::string ping = "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1:8996\r\n\r\n";
  const fs::path db = data.path() / "history.db";
  // A first picture, once the tray (the last thing to start) is up: what storing a
  // picture takes is in place before the program's memory is measured.
  auto copy_picture = [&](uint32_t seed, int count) {
    const fs::path png = data.path() / ("picture-" + std::to_string(seed) + ".png");
    EXPECT_TRUE(write_file(png, noisy_png(seed)));
    auto start = std::chrono::steady_clock::now();
    ChildProcess xclip({"xclip", "-quiet", "-selection", "clipboard", "-t", "image/png", "-i", png.string()});
    bool stored = wait_until([&] { return count_images(db) == count; }, LONG_WAIT);
    EXPECT_TRUE(stored) << "the copied picture is stored";
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  };
  ASSERT_TRUE(wait_until(
      [&] { return read_all(data.path() / "debug.log").find("tray icon built") != std::string::npos; }, LONG_WAIT));
  auto alone_ms = copy_picture(1, 1);
  auto first = test::exchange(PORT, ping);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 200);
  const long rss_before = rss_kib(vorrel->pid());

  std::vector<std::unique_ptr<RawConnection>> idle;
  for (size_t i = 0; i < IDLE; ++i) {
    idle.push_back(
        std::make_unique<RawConnection>(PORT, "127.0.0.1", ("127.0.0." + std::to_string(1 + i % 10)).c_str()));
    ASSERT_TRUE(idle.back()->connected()) << i;
  }
  auto start = std::chrono::steady_clock::now();
  auto reply = test::exchange(PORT, ping);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_LT(took, 3s);
  EXPECT_LE(connections_held(vorrel->pid()), MAX_CONNECTIONS);
  const long rss_held = rss_kib(vorrel->pid());

  auto crowded_ms = copy_picture(2, 2);
  std::cout << "picture stored " << alone_ms.count() << " ms after its copy alone, " << crowded_ms.count()
            << " ms with " << IDLE << " idle connections held; the program has " << open_descriptors(vorrel->pid())
            << " descriptors\n";
  const long rss_after = rss_kib(vorrel->pid());
  std::cout << "RSS " << rss_before << " KiB before the connections, " << rss_held << " KiB with them held, "
            << rss_after << " KiB after the second picture\n";
  EXPECT_LE(connections_held(vorrel->pid()), MAX_CONNECTIONS);
  // Thousands of connections held would take tens of MiB; what the program settles to
  // after the first picture (the list's search thread reading its rows) and what a
  // second picture keeps (its thumbnail, the list's row) are far less.
  EXPECT_LT(rss_held - rss_before, 8 * 1024) << "RSS " << rss_before << " -> " << rss_held << " KiB";
  EXPECT_LT(rss_after - rss_before, 8 * 1024) << "RSS " << rss_before << " -> " << rss_after << " KiB";
  EXPECT_EQ(read_all(data.path() / "debug.log").find("失败"), std::string::npos) << read_all(data.path() / "debug.log");
  vorrel->stop();
}
