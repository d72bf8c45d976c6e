// A real headless Chromium on a page of a loopback origin talks to the server with
// fetch: the ping, then a pack with its CORS preflight; a page on a loopback origin
// the server refuses sees both fetches rejected.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "base/text.h"
#include "platform/support/child_process.h"
#include "support/temp_dir.h"
#include "websrv/server_fixture.h"

using namespace vorrel;
using namespace vorrel::test;

namespace {

// Serves the task-library page on one loopback address for the life of the object.
class PageServer {
 public:
  PageServer(const std::string& address, std::string page) : page_(std::move(page)) {
    http_.Get("/", [this](const httplib::Request&, httplib::Response& res) { res.set_content(page_, "text/html"); });
    port_ = http_.bind_to_any_port(address);
    thread_ = std::thread([this] { http_.listen_after_bind(); });
  }
  ~PageServer() {
    http_.stop();
    thread_.join();
  }
  int port() const { return port_; }

 private:
  std::string page_;
  httplib::Server http_;
  int port_ = -1;
  std::thread thread_;
};

TEST(TaskLibraryBrowser, PageOnALoopbackOriginPingsAndPostsARefusedOriginIsRejected) {
  ServerFixture server;
  const std::string page = read_all(VORREL_BROWSER_DIR "/page.html");
  PageServer allowed("127.0.0.1", page);
  PageServer refused("127.0.0.2", page);  // loopback too, but not a name the server allows
  ASSERT_GT(allowed.port(), 0);
  ASSERT_GT(refused.port(), 0);
  const std::string query = "/?server=http://127.0.0.1:" + std::to_string(server.port());
  const std::string allowed_origin = "http://127.0.0.1:" + std::to_string(allowed.port());
  const std::string refused_origin = "http://127.0.0.2:" + std::to_string(refused.port());

  TempDir profile;
  ChildProcess driver({"node", VORREL_BROWSER_DIR "/drive.cjs", VORREL_PLAYWRIGHT_CORE, profile.path().string(),
                       allowed_origin + query, refused_origin + query},
                      "", true);
  ASSERT_TRUE(driver.started());
  auto status = driver.wait(std::chrono::seconds(100));
  ASSERT_TRUE(status) << "the browser did not finish";
  ASSERT_EQ(*status, 0) << driver.output();

  std::vector<nlohmann::json> pages;
  for (const auto& line : split_lines(driver.output())) {
    if (!line.empty()) pages.push_back(nlohmann::json::parse(line));
  }
  ASSERT_EQ(pages.size(), 2u) << driver.output();

  const auto& ok = pages[0]["result"];
  EXPECT_EQ(ok["ping"]["status"], 200) << ok.dump();
  EXPECT_EQ(ok["ping"]["body"], nlohmann::json::parse(R"({"app":"vorrel","version":"1.0.0","accepting":true})"));
  EXPECT_EQ(ok["post"]["status"], 202) << ok.dump();
  EXPECT_EQ(ok["post"]["body"], nlohmann::json::parse(R"({"ok":true,"tasks":1,"rules":1,"pending":true})"));

  const auto& bad = pages[1]["result"];
  EXPECT_TRUE(bad["ping"].contains("error")) << bad.dump();
  EXPECT_TRUE(bad["post"].contains("error")) << bad.dump();

  auto subs = server.submissions.drain();
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_EQ(subs[0].origin, allowed_origin);
  EXPECT_EQ(subs[0].pack.name, "浏览器包");
  ASSERT_EQ(subs[0].pack.tasks.size(), 1u);
  EXPECT_EQ(subs[0].pack.tasks[0].prompt, "总结：{content}");
  EXPECT_EQ(server.program->shown.load(), 1);
  auto log = server.log();
  EXPECT_NE(log.find("任务库服务拒绝来源：Some(\"" + refused_origin + "\")"), std::string::npos) << log;
  EXPECT_NE(log.find("任务库服务拒绝预检：path=/api/tasks origin=Some(\"" + refused_origin + "\") host_ok=true"),
            std::string::npos)
      << log;
}

}  // namespace
