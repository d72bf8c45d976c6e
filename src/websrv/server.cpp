#include "websrv/server.h"

#include <fmt/format.h>
#include <httplib.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>

#include "base/text.h"
#include "base/thread.h"
#include "config/debug_log.h"
#include "platform/net.h"

namespace vorrel {

namespace {

constexpr std::string_view JSON_CONTENT_TYPE = "application/json; charset=utf-8";
// Connections the system keeps waiting for accept(); they hold no descriptor of ours.
constexpr int LISTEN_BACKLOG = 128;
// What the library parses when an answer is decided before a request was read.
constexpr std::string_view NO_REQUEST = "GET / HTTP/1.1\r\n\r\n";

// A request that has arrived, as the library reads it, and the way to its client with
// a deadline for the answer. The head is given as sent: the library drops headers
// with empty values and percent-decodes the others.
class ArrivedRequest : public httplib::Stream {
 public:
  ArrivedRequest(std::intptr_t sock, std::string_view bytes, platform::SocketDeadline write_deadline, bool interim_sent)
      : sock_(sock), bytes_(bytes), deadline_(write_deadline), interim_sent_(interim_sent) {}

  bool is_readable() const override { return pos_ < bytes_.size(); }
  bool is_writable() const override { return discard_ || platform::wait_socket(sock_, true, deadline_); }
  // What arrived is all there is: the end after it.
  ssize_t read(char* ptr, size_t size) override {
    size_t n = std::min(size, bytes_.size() - pos_);
    std::memcpy(ptr, bytes_.data() + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    if (discard_) return static_cast<ssize_t>(size);
    // A "100 Continue" went out with the head already.
    if (interim_sent_ && std::string_view(ptr, size).starts_with("HTTP/1.1 100 ")) return static_cast<ssize_t>(size);
    return platform::write_socket(sock_, ptr, size, deadline_);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip.clear();
    port = -1;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip.clear();
    port = -1;
  }
  socket_t socket() const override { return static_cast<socket_t>(sock_); }

  // The rest of the exchange goes nowhere: the head was all that could be judged.
  void discard_writes() { discard_ = true; }

 private:
  std::intptr_t sock_;
  std::string_view bytes_;
  size_t pos_ = 0;
  platform::SocketDeadline deadline_;
  bool interim_sent_;
  bool discard_ = false;
};

// The library's request parsing, routing and answers, on requests that have arrived.
class HttpProcessor : public httplib::Server {
 public:
  using httplib::Server::process_request;
  std::intptr_t listening_socket() const { return static_cast<std::intptr_t>(svr_sock_.load()); }
  // The socket is closed here, not by the library.
  std::intptr_t take_listening_socket() { return static_cast<std::intptr_t>(svr_sock_.exchange(INVALID_SOCKET)); }
};

// The first header of that name in the head as sent (names compare case-insensitively),
// its value without the white space around it.
std::optional<std::string_view> header(std::string_view head, std::string_view name) {
  size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos && pos + 2 < head.size()) {
    size_t start = pos + 2;
    size_t end = head.find("\r\n", start);
    if (end == std::string_view::npos || end == start) break;
    auto line = head.substr(start, end - start);
    auto colon = line.find(':');
    if (colon != std::string_view::npos && equals_ignore_ascii_case(line.substr(0, colon), name)) {
      auto value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      return value;
    }
    pos = end;
  }
  return std::nullopt;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::optional<uint64_t> parse_length(std::string_view text) {
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || end != text.data() + text.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) return UINT64_MAX;
  if (ec != std::errc()) return std::nullopt;
  return n;
}

// Sends the answer; a body that cannot be written is logged.
void respond_logged(httplib::Response& res, HttpAnswer answer) {
  res.status = answer.status;
  for (auto& [name, value] : answer.headers) {
    if (name != "Content-Type") res.set_header(name, value);
  }
  // Written through a provider because that reports a failed write (and keeps the
  // library from compressing or slicing the body).
  auto body = std::make_shared<std::string>(std::move(answer.body));
  res.set_content_provider(body->size(), std::string(JSON_CONTENT_TYPE),
                           [body](size_t offset, size_t length, httplib::DataSink& sink) {
                             errno = 0;
                             if (sink.write(body->data() + offset, length)) return true;
                             int err = errno;
                             debug_log(fmt::format("任务库服务响应失败：{}", err ? errno_text(err) : "写入超时"));
                             return false;
                           });
}

}  // namespace

struct TaskLibraryServer::Impl : RequestHandler {
  TaskLibraryServerContext ctx;
  HttpProcessor http;
  std::intptr_t listener = -1;
  uint16_t port = 0;
  // stop() may come from another thread before the listener exists: it is kept, and
  // a listener made later is stopped at once.
  std::mutex stop_mu;
  bool stopped = false;
  SubmissionTimes submission_times;

  // The request being answered: its head as sent, whether only the head has arrived,
  // and its stream.
  std::string_view head;
  bool head_only = false;
  ArrivedRequest* stream = nullptr;
  // A submission that passed every check before its body; its body comes next.
  struct Pending {
    std::optional<std::string> origin;
    std::string rate_key;
    BodyFraming framing;
  };
  std::optional<Pending> pending;
  // An answer decided before a request could be read.
  std::optional<HttpAnswer> refusal;

  explicit Impl(TaskLibraryServerContext c) : ctx(std::move(c)) {
    http.set_socket_options([](auto s) { platform::set_exclusive_listen_options(s); });
    http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      auto answer = refusal ? std::move(refusal) : handle_task_library_request(const_cast<httplib::Request&>(req));
      if (!answer) return httplib::Server::HandlerResponse::Unhandled;
      respond_logged(res, std::move(*answer));
      return httplib::Server::HandlerResponse::Handled;
    });
    // Only submissions that passed the checks get here, whatever their path decodes to.
    http.Post(R"([\s\S]*)",
              [this](const httplib::Request&, httplib::Response& res, const httplib::ContentReader& reader) {
                if (head_only) {
                  stream->discard_writes();
                  return;
                }
                respond_logged(res, read_submission(reader));
              });
    // The library's own refusals (a malformed request line or header) get a JSON body too.
    http.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
      if (res.has_header("Content-Type")) return httplib::Server::HandlerResponse::Unhandled;
      respond_logged(res, json_response(res.status, error_body("请求格式不正确"), std::nullopt));
      return httplib::Server::HandlerResponse::Handled;
    }));
  }

  ~Impl() override {
    if (auto s = http.take_listening_socket(); s != static_cast<std::intptr_t>(INVALID_SOCKET)) {
      platform::close_connection(s);
    }
  }

  void process(std::intptr_t socket, std::string_view bytes, size_t head_size, bool only_head) {
    head = bytes.substr(0, head_size);
    head_only = only_head;
    pending.reset();
    ArrivedRequest s(socket, only_head ? head : bytes, MonoClock::now() + ctx.write_timeout, !only_head);
    stream = &s;
    bool closed = false;
    http.process_request(s, true, closed, nullptr);
    stream = nullptr;
    head = {};
  }

  std::optional<BodyFraming> answer_head(std::intptr_t socket, std::string_view h) override {
    process(socket, h, h.size(), true);
    if (!pending) return std::nullopt;
    // Judged again with the body: another submission may have come first.
    auto framing = pending->framing;
    pending.reset();
    return framing;
  }

  void answer_request(std::intptr_t socket, std::string_view bytes, size_t head_size) override {
    process(socket, bytes, head_size, false);
  }

  void answer_refusal(std::intptr_t socket, Refusal why) override {
    switch (why) {
      case Refusal::head_too_large:
        refusal = json_response(431, error_body("请求头过大"), std::nullopt);
        break;
      case Refusal::timed_out:
        refusal = json_response(408, error_body("请求超时"), std::nullopt);
        break;
      case Refusal::too_many_connections:
        refusal = json_response(503, error_body("连接过多，请稍后再试"), std::nullopt);
        break;
    }
    process(socket, NO_REQUEST, NO_REQUEST.size(), false);
    refusal.reset();
  }

  // Everything up to the body. None when the body is to be read next.
  std::optional<HttpAnswer> handle_task_library_request(httplib::Request& req) {
    // A Range header would make the library answer with a slice of the body.
    req.ranges.clear();
    auto origin = header(head, "Origin");
    auto host = header(head, "Host");
    auto path = target_path(req.target);
    bool known = path == "/api/ping" || path == "/api/tasks";
    bool origin_ok = origin_allowed(origin, ctx.site_origin);
    bool host_ok = host_allowed(host, port);
    std::optional<std::string> cors;
    if (origin && origin_ok) cors = std::string(*origin);

    if (req.method == "OPTIONS") {
      if (known && origin_ok && host_ok) return json_response(200, "{}", cors);
      debug_log(fmt::format("任务库服务拒绝预检：path={} origin={} host_ok={}", path, debug_form(origin), host_ok));
      return json_response(403, error_body("来源不允许"), cors);
    }
    if (!host_ok) {
      debug_log(fmt::format("任务库服务拒绝请求：Host 不合法 {}", debug_form(host)));
      return json_response(403, error_body("Host 不合法"), std::nullopt);
    }
    if (!origin_ok) {
      debug_log(fmt::format("任务库服务拒绝来源：{}", debug_form(origin)));
      return json_response(403, error_body("来源不允许"), std::nullopt);
    }
    if (req.method == "GET" && path == "/api/ping") {
      return json_response(
          200, fmt::format(R"({{"app":"vorrel","version":"1.0.0","accepting":{}}})", ctx.host->accepting_submissions()),
          cors);
    }
    if (req.method == "POST" && path == "/api/tasks") return handle_task_submission(origin, cors);
    return json_response(404, error_body("没有这个接口"), cors);
  }

  std::optional<HttpAnswer> handle_task_submission(std::optional<std::string_view> origin,
                                                   const std::optional<std::string>& cors) {
    if (!ctx.host->accepting_submissions()) return json_response(403, error_body("已在 Vorrel 设置里关闭接收"), cors);
    auto type = header(head, "Content-Type");
    if (!type || !starts_with(to_lower_ascii(*type), "application/json") || !header(head, "x-vorrel")) {
      return json_response(415, error_body("需要 application/json 与 X-Vorrel 头"), cors);
    }
    auto declared = header(head, "Content-Length");
    std::optional<uint64_t> length;
    if (declared) {
      length = parse_length(*declared);
      if (!length) return body_read_failed(fmt::format("Content-Length 不是数字：{}", debug_form(declared)), cors);
      if (*length > MAX_SUBMISSION_BYTES) return json_response(413, error_body("提交内容过大"), cors);
    }
    std::string key = rate_key(origin);
    if (!submission_times.allows(key, ctx.now())) {
      debug_log(fmt::format("任务库服务限流：{}", key));
      return json_response(429, error_body("提交过于频繁，请稍候"), cors);
    }
    std::optional<std::string> received;
    if (origin) received = std::string(*origin);
    auto encoding = header(head, "Transfer-Encoding");
    BodyFraming framing{length, encoding && equals_ignore_ascii_case(*encoding, "chunked")};
    // Without a length or chunks a request has no body: nothing to wait for.
    if (!framing.length && !framing.chunked) return accept_submission(Pending{received, key, framing}, "");
    pending = Pending{received, key, framing};
    return std::nullopt;
  }

  HttpAnswer read_submission(const httplib::ContentReader& reader) {
    if (!pending) return json_response(404, error_body("没有这个接口"), std::nullopt);
    Pending p = std::move(*pending);
    pending.reset();
    std::string body;
    bool too_large = false;
    bool complete = reader([&](const char* data, size_t n) {
      body.append(data, std::min(n, MAX_SUBMISSION_BYTES + 1 - body.size()));
      too_large = body.size() > MAX_SUBMISSION_BYTES;
      return !too_large;
    });
    if (too_large) return json_response(413, error_body("提交内容过大"), p.origin);
    if (!complete) return body_read_failed(fmt::format("连接在 {} 字节后中断或超时", body.size()), p.origin);
    return accept_submission(std::move(p), body);
  }

  HttpAnswer body_read_failed(const std::string& why, const std::optional<std::string>& cors) {
    auto answer = json_response(400, error_body("请求体读取失败"), cors);
    debug_log(fmt::format("任务库服务读取请求体失败：{}", why));
    return answer;
  }

  HttpAnswer accept_submission(Pending p, std::string_view body) {
    auto pack = parse_library_file(body);
    if (!pack) {
      auto text = pack.error().full_text();
      debug_log(fmt::format("任务库服务解析失败：{}", text));
      return json_response(400, error_body(text), p.origin);
    }
    if (pack->tasks.size() > MAX_SUBMISSION_ENTRIES || pack->rules.size() > MAX_SUBMISSION_ENTRIES) {
      return json_response(400, error_body("条目过多"), p.origin);
    }
    submission_times.record(p.rate_key, ctx.now());
    size_t tasks = pack->tasks.size();
    size_t rules = pack->rules.size();
    debug_log(fmt::format("任务库提交：来源 {}，{} 个任务 / {} 条规则，等待用户确认",
                          p.origin ? *p.origin : std::string(LOCAL_SOURCE_LABEL), tasks, rules));
    auto answer = json_response(202, fmt::format(R"({{"ok":true,"tasks":{},"rules":{},"pending":true}})", tasks, rules),
                                p.origin);
    ctx.host->show_window();
    ctx.submissions.send(TaskSubmission{p.origin.value_or(""), std::move(*pack)});
    // The frame that takes the submission may already have run when the window showed.
    ctx.host->request_repaint();
    return answer;
  }
};

TaskLibraryServer::TaskLibraryServer(TaskLibraryServerContext context)
    : impl_(std::make_unique<Impl>(std::move(context))) {}

TaskLibraryServer::~TaskLibraryServer() = default;

Result<void> TaskLibraryServer::bind(const std::string& address, uint16_t port) {
  errno = 0;
  int bound = port == 0 ? impl_->http.bind_to_any_port(address) : (impl_->http.bind_to_port(address, port) ? port : -1);
  if (bound <= 0) {
    int err = errno;
    return fail(err ? errno_text(err) : std::string("无法监听该地址"));
  }
  const std::intptr_t listener = impl_->http.listening_socket();
  if (!platform::prepare_listener(listener, LISTEN_BACKLOG)) return fail(errno_text(errno));
  std::lock_guard lk(impl_->stop_mu);
  impl_->listener = listener;
  impl_->port = static_cast<uint16_t>(bound);
  if (impl_->stopped) platform::stop_listener(listener);
  return {};
}

uint16_t TaskLibraryServer::port() const { return impl_->port; }

void TaskLibraryServer::serve() {
  ConnectionLoop loop(impl_->listener, *impl_, ConnectionLimits{impl_->ctx.read_timeout});
  loop.run();
}

void TaskLibraryServer::stop() {
  std::lock_guard lk(impl_->stop_mu);
  impl_->stopped = true;
  if (impl_->listener >= 0) platform::stop_listener(impl_->listener);
}

size_t TaskLibraryServer::rate_table_size() const { return impl_->submission_times.size(); }

void serve_task_library(TaskLibraryServer& server, const std::string& address, uint16_t port,
                        const std::string& site_origin) {
  if (auto bound = server.bind(address, port); !bound) {
    debug_log(fmt::format("任务库服务启动失败（端口 {} 可能被占用）：{}", port, bound.error().full_text()));
    return;
  }
  debug_log(
      fmt::format("任务库服务已监听 http://{}:{}（允许来源：{} + 本机回环地址）", address, server.port(), site_origin));
  server.serve();
  debug_log("任务库服务已退出");
}

TaskLibraryThread::~TaskLibraryThread() {
  if (server_) server_->stop();
  thread_.join();
}

Result<std::unique_ptr<TaskLibraryThread>> start_task_library_server(SubmissionSender submissions,
                                                                     std::shared_ptr<TaskLibraryHost> host,
                                                                     std::string address, uint16_t port,
                                                                     std::string site_origin) {
  TaskLibraryServerContext context{std::move(submissions), std::move(host), site_origin};
  auto running = std::unique_ptr<TaskLibraryThread>(new TaskLibraryThread());
  running->server_ = std::make_shared<TaskLibraryServer>(std::move(context));
  auto started = spawn_thread("task_library_server_thread",
                              [server = running->server_, address = std::move(address), port,
                               site = std::move(site_origin)] { serve_task_library(*server, address, port, site); });
  if (!started) return fail(started.error());
  running->thread_ = std::move(*started);
  return running;
}

}  // namespace vorrel
