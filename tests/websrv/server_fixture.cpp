/*
 * Starts a real server for a test and builds the raw requests sent to it. The constructor binds
 * before it starts the serving thread, so the port is known as soon as the fixture exists.
 */
#include "websrv/server_fixture.h"

#include <stdexcept>

#include "base/text.h"

namespace vorrel::test {

ServerFixture::ServerFixture(std::chrono::milliseconds read_timeout, std::chrono::milliseconds write_timeout) {
  auto [tx, rx] = make_channel<TaskSubmission>();
  submissions = std::move(rx);
  TaskLibraryServerContext ctx{std::move(tx), program};
  // The test's time stands still at base_ until advance adds to the offset, which is atomic
  // because the server may read it from another thread.
  ctx.now = [this] { return base_ + std::chrono::milliseconds(offset_ms_.load()); };
  ctx.read_timeout = read_timeout;
  ctx.write_timeout = write_timeout;
  server_ = std::make_unique<TaskLibraryServer>(std::move(ctx));
  if (auto bound = server_->bind("127.0.0.1", 0); !bound) throw std::runtime_error(bound.error().full_text());
  thread_ = std::thread([this] { server_->serve(); });
}

ServerFixture::~ServerFixture() {
  // Must come before the join, which would otherwise wait for a loop nobody ends.
  server_->stop();
  thread_.join();
}

std::string ServerFixture::log() const {
  auto p = data.path() / "debug.log";
  return std::filesystem::exists(p) ? read_all(p) : std::string();
}

std::string request(std::string_view method, std::string_view target, const std::vector<std::string>& lines,
                    std::string_view body) {
  std::string out = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  bool framed = false;
  for (const auto& l : lines) {
    out += l + "\r\n";
    auto lower = to_lower_ascii(l);
    if (lower.starts_with("content-length:") || lower.starts_with("transfer-encoding:")) framed = true;
  }
  // A length line given by the caller wins, even a false one, so tests can declare a body that
  // never comes.
  if (!body.empty() && !framed) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n";
  out += body;
  return out;
}

}  // namespace vorrel::test
