/*
 * Sends blocking HTTP requests through a libcurl that is loaded when first needed and reached
 * through a table of function pointers. A client owns one easy handle for the options of a request
 * and one multi handle that drives it and keeps its connections. Sending checks the request,
 * resets the easy handle, sets its options afresh and runs the transfer until it ends or a stop
 * wakes it. The outcome is then sorted into a body over the cap, a tolerated broken body, a
 * transport error or a response. The pointers curl is given lead to locals of the send, so they
 * must outlive the transfer.
 */
#include "ai/api/http.h"

// Calls go through the table below; the compile-time option checks are macros around
// the named functions.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <fmt/format.h>

#include <mutex>

#include "base/log.h"
#include "base/thread.h"
#include "platform/library.h"

namespace vorrel {

namespace {

// libcurl with its TLS, proxy-authentication and protocol libraries is loaded by the
// first request instead of before the program starts.
struct Curl {
  decltype(&curl_global_init) global_init;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_reset) easy_reset;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
  decltype(&curl_url) url;
  decltype(&curl_url_set) url_set;
  decltype(&curl_url_get) url_get;
  decltype(&curl_url_cleanup) url_cleanup;
  decltype(&curl_url_strerror) url_strerror;
  decltype(&curl_free) free;
  decltype(&curl_multi_init) multi_init;
  decltype(&curl_multi_cleanup) multi_cleanup;
  decltype(&curl_multi_add_handle) multi_add_handle;
  decltype(&curl_multi_remove_handle) multi_remove_handle;
  decltype(&curl_multi_perform) multi_perform;
  decltype(&curl_multi_poll) multi_poll;
  decltype(&curl_multi_wakeup) multi_wakeup;
  decltype(&curl_multi_info_read) multi_info_read;
  decltype(&curl_multi_strerror) multi_strerror;
};

// Either the whole table is filled or an error is returned, so code that holds a Curl may call its
// members without testing them.
Result<Curl> load_curl() {
  auto lib = platform::load_curl_library();
  if (!lib) return fail(lib.error());
  Curl c{};
  // Names and targets pair up by position. The names are plain strings, so the compiler cannot
  // notice a swap, which would put one function behind another's type. A new function needs a
  // field, a name and a target at the same place in both lists.
  auto found =
      lib->symbols({"curl_global_init",
                    "curl_easy_init",
                    "curl_easy_cleanup",
                    "curl_easy_reset",
                    "curl_easy_setopt",
                    "curl_easy_getinfo",
                    "curl_easy_strerror",
                    "curl_slist_append",
                    "curl_slist_free_all",
                    "curl_url",
                    "curl_url_set",
                    "curl_url_get",
                    "curl_url_cleanup",
                    "curl_url_strerror",
                    "curl_free",
                    "curl_multi_init",
                    "curl_multi_cleanup",
                    "curl_multi_add_handle",
                    "curl_multi_remove_handle",
                    "curl_multi_perform",
                    "curl_multi_poll",
                    "curl_multi_wakeup",
                    "curl_multi_info_read",
                    "curl_multi_strerror"},
                   c.global_init, c.easy_init, c.easy_cleanup, c.easy_reset, c.easy_setopt, c.easy_getinfo,
                   c.easy_strerror, c.slist_append, c.slist_free_all, c.url, c.url_set, c.url_get, c.url_cleanup,
                   c.url_strerror, c.free, c.multi_init, c.multi_cleanup, c.multi_add_handle, c.multi_remove_handle,
                   c.multi_perform, c.multi_poll, c.multi_wakeup, c.multi_info_read, c.multi_strerror);
  if (!found) return fail(found.error());
  // Global set-up has to come before the first handle is made. It runs inside the initialiser of
  // the static in curl(), so it happens once and no two first requests can race in it.
  c.global_init(CURL_GLOBAL_DEFAULT);
  return c;
}

// The loaded library, or why it is missing (logged once; each request fails with it).
const Result<Curl>& curl() {
  // A function-local static is initialised once even when several threads arrive together; the
  // others wait for it. A failure is kept as well, so a missing library is not looked for again
  // while the program runs.
  static const Result<Curl> loaded = [] {
    auto c = load_curl();
    if (!c) log_error("HTTP 客户端不可用: " + c.error().full_text());
    return c;
  }();
  return loaded;
}

// The bytes are read as unsigned, so those of UTF-8 text (0x80 and up) pass instead of comparing
// as negative numbers. A tab (0x09) counts as a control character too.
bool has_control_char(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// What write_body gets as its user pointer. The flag `over` lets send tell a body stopped at the
// cap from any other write error, as curl reports both with the same code.
struct BodySink {
  std::string* out;
  size_t cap;
  bool over = false;
};

// The cap is tested before the chunk is appended, so the body never grows past it, and a body of
// exactly the cap is accepted. With a cap of 10 and 8 bytes held, a chunk of 2 is kept, while a
// chunk of 3 sets `over` and ends the transfer.
size_t write_body(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  size_t len = size * n;
  if (sink->out->size() + len > sink->cap) {
    sink->over = true;
    return 0;  // makes curl stop with CURLE_WRITE_ERROR
  }
  sink->out->append(data, len);
  return len;
}

// Whole mebibytes are shortened and everything else is given in bytes: 33554432 gives "32 MiB",
// 1500 gives "1500 字节".
std::string size_text(size_t bytes) {
  if (bytes % (size_t{1} << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
  return fmt::format("{} 字节", bytes);
}

// Owns the header lines of one request and frees them on every return path. curl keeps only the
// pointer, so the object must live until the transfer is over.
struct SList {
  const Curl& c;
  curl_slist* list = nullptr;
  ~SList() { c.slist_free_all(list); }
  bool add(const std::string& line) {
    // A failed append returns null and leaves the old list intact. Keeping `list` unchanged then
    // lets the destructor still free the lines added so far.
    auto* next = c.slist_append(list, line.c_str());
    if (!next) return false;
    list = next;
    return true;
  }
};

// Runs the transfer to its end, or to the first stop of `stop` or of the calling
// thread's set: the curl code of the transfer, or HTTP_STOPPED.
Result<CURLcode> perform(const Curl& c, CURLM* m, CURL* h, const std::stop_token& stop) {
  const std::stop_token quit = this_thread_stop_token();
  // A wake-up made while nobody polls is kept for the next poll, so none is lost.
  auto wake = [&c, m] { c.multi_wakeup(m); };
  // If a stop was already requested, the callback runs here at once. Its destructor waits for a
  // callback running on another thread, so no wake-up can touch the multi handle after this
  // function has returned.
  std::stop_callback on_stop(stop, wake);
  std::stop_callback on_quit(quit, wake);
  auto stopped = [&] { return stop.stop_requested() || quit.stop_requested(); };
  // Tested after the callbacks are registered: an earlier stop is seen here and a later one wakes
  // the poll, with no gap between. The easy handle is not attached yet, so nothing has to be
  // undone.
  if (stopped()) return fail(std::string(HTTP_STOPPED));
  if (CURLMcode mc = c.multi_add_handle(m, h); mc != CURLM_OK) return fail(c.multi_strerror(mc));
  Result<CURLcode> out = CURLE_OK;
  // Each round moves whatever data is ready without blocking, then sleeps in the poll until there
  // is network activity, a timer or a wake-up.
  for (;;) {
    int running = 0;
    CURLMcode mc = c.multi_perform(m, &running);
    if (mc == CURLM_OK && running == 0) {
      int left = 0;
      // multi_perform's own code speaks for the multi handle only; the result of the transfer
      // arrives as a message. It is copied before the handle is removed, because removal
      // invalidates the message.
      while (CURLMsg* msg = c.multi_info_read(m, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) out = msg->data.result;
      }
      break;
    }
    // Completion is tested first, so a transfer that finished in this round keeps its result even
    // if a stop came in meanwhile.
    if (mc == CURLM_OK && stopped()) {
      out = fail(std::string(HTTP_STOPPED));
      break;
    }
    // The poll's time-out only bounds one wait: curl's own (the request's time-out
    // among them) end it sooner.
    if (mc == CURLM_OK) mc = c.multi_poll(m, nullptr, 0, 1000, nullptr);
    // Catches a failure of either call: an error from multi_perform skips the stop test and the
    // poll and ends here.
    if (mc != CURLM_OK) {
      out = fail(c.multi_strerror(mc));
      break;
    }
  }
  // Every way out of the loop passes here. Removing the handle cuts off an unfinished transfer and
  // frees it for the next send; a handle still attached would be refused by multi_add_handle.
  c.multi_remove_handle(m, h);
  return out;
}

}  // namespace

Result<void> validate_request(const HttpRequest& req) {
  std::string_view url = req.url;
  // Stricter than has_control_char, since a space is refused as well. Bytes from 0x80 up pass this
  // test and are left to curl's parser.
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return fail("URL 含有空白或控制字符");
  }
  const auto& loaded = curl();
  if (!loaded) return fail(loaded.error());
  const Curl& c = *loaded;
  CURLU* u = c.url();
  if (!u) return fail("无法解析 URL");
  // With no flags set curl does not guess a missing scheme, so "host/v1" is an error here instead
  // of being taken as http.
  CURLUcode rc = c.url_set(u, CURLUPART_URL, req.url.c_str(), 0);
  std::string scheme;
  bool has_host = false;
  if (rc == CURLUE_OK) {
    char* part = nullptr;
    // Each part is a string allocated by curl, so it is copied and then freed with curl's own
    // function. Nothing returns between the parse and url_cleanup, which keeps the URL handle from
    // leaking.
    if (c.url_get(u, CURLUPART_SCHEME, &part, 0) == CURLUE_OK && part) {
      scheme = part;
      c.free(part);
    }
    part = nullptr;
    if (c.url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK && part) {
      has_host = part[0] != '\0';
      c.free(part);
    }
  }
  c.url_cleanup(u);
  if (rc != CURLUE_OK) return fail(Error::with_cause("无法解析 URL", c.url_strerror(rc)));
  if (scheme != "http" && scheme != "https") return fail("URL 只能使用 http 或 https");
  if (!has_host) return fail("URL 缺少主机名");
  for (const auto& [name, value] : req.headers) {
    // A colon would end the name early: the name "X:Y" with the value "v" gives the line "X:Y: v",
    // which a server reads as header X with the value "Y: v".
    if (name.empty() || has_control_char(name) || name.find(':') != std::string::npos) {
      return fail("请求头名称不合法");
    }
    if (has_control_char(value)) return fail(fmt::format("请求头「{}」的值含有换行或控制字符", name));
  }
  return {};
}

// A constructor cannot return an error, so a failed load or creation leaves null handles, and the
// failure surfaces in send.
HttpClient::HttpClient(IdleConnections idle) : idle_(idle) {
  if (const auto& c = curl()) {
    handle_ = c->easy_init();
    multi_ = c->multi_init();
  }
}

// A non-null handle proves that the library was loaded, so curl() can be dereferenced without a
// test. The easy handle is already detached, as perform removes it before returning.
HttpClient::~HttpClient() {
  if (multi_) curl()->multi_cleanup(static_cast<CURLM*>(multi_));
  if (handle_) curl()->easy_cleanup(static_cast<CURL*>(handle_));
}

Result<HttpResponse> HttpClient::send(const HttpRequest& req) {
  if (auto ok = validate_request(req); !ok) return fail(ok.error());
  auto* h = static_cast<CURL*>(handle_);
  auto* m = static_cast<CURLM*>(multi_);
  if (!h || !m) {
    if (!curl()) return fail(curl().error());
    return fail("无法创建 HTTP 客户端");
  }
  const Curl& c = *curl();
  // Clears the options of the previous request, such as its method, body pointer and custom verb,
  // which would otherwise carry over. Open connections survive, because the multi handle holds
  // them.
  c.easy_reset(h);

  HttpResponse resp;
  BodySink sink{&resp.body, req.max_body_bytes};
  char errbuf[CURL_ERROR_SIZE] = {0};
  SList headers{c};
  for (const auto& [name, value] : req.headers) {
    if (!headers.add(name + ": " + value)) return fail("无法构建请求头");
  }
  // curl adds "Expect: 100-continue" to larger POSTs; an empty value removes it.
  if (!headers.add("Expect:")) return fail("无法构建请求头");

  c.easy_setopt(h, CURLOPT_URL, req.url.c_str());
  c.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  c.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  c.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  c.easy_setopt(h, CURLOPT_FORBID_REUSE, idle_ == IdleConnections::Close ? 1L : 0L);
  // The bound covers the whole transfer, from connecting to the last byte of the body. curl takes
  // 0 as no time-out at all, so a caller that wants a bound must pass at least 1 ms.
  c.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  c.easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  c.easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
  c.easy_setopt(h, CURLOPT_WRITEFUNCTION, write_body);
  c.easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  // Local endpoints are never sent through a proxy from the environment.
  c.easy_setopt(h, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  // curl does not copy the body, so `req.body` must stay unchanged until the transfer ends. The
  // explicit size lets it hold zero bytes and makes an empty POST valid. A GET enters neither
  // branch, and its body is not sent.
  if (req.method == "POST") {
    c.easy_setopt(h, CURLOPT_POST, 1L);
    c.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    c.easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
  } else if (req.method != "GET") {
    // This replaces only the verb on the request line; setting the post fields is what makes curl
    // send a body under it.
    c.easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (!req.body.empty()) {
      c.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      c.easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    }
  }

  auto performed = perform(c, m, h, req.stop);
  // The handle outlives `errbuf`, so the pointer is taken back here. The text already written
  // stays readable for the error below.
  c.easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  if (!performed) return fail(performed.error());
  const CURLcode rc = *performed;
  // Tested before the curl code, which would only say that writing failed. A body over the cap is
  // therefore an error even when broken bodies are tolerated.
  if (sink.over) {
    return fail(fmt::format("响应体超过 {} 上限", size_text(req.max_body_bytes)));
  }
  // A 200 whose connection drops halfway gives status 200 and an empty body, so a caller never
  // sees half a reply. If the time-out strikes before any status line, the status is 0 and the
  // error below is returned, as it is for a broken 500.
  if (rc != CURLE_OK && req.tolerate_broken_body &&
      (rc == CURLE_PARTIAL_FILE || rc == CURLE_RECV_ERROR || rc == CURLE_OPERATION_TIMEDOUT)) {
    c.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
    if (resp.status >= 200 && resp.status <= 299) {
      resp.body.clear();
      return resp;
    }
  }
  // curl's general description becomes the message, and the details from the error buffer become a
  // cause unless they merely repeat it.
  if (rc != CURLE_OK) {
    Error e(c.easy_strerror(rc));
    std::string detail = errbuf;
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
    if (!detail.empty() && detail != e.message) e.causes.push_back(detail);
    return fail(std::move(e));
  }
  // Any reply that arrived whole is a success here, a 404 or 500 included; judging the status is
  // left to the caller.
  c.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
  return resp;
}

std::string status_text(long status) {
  const char* phrase = nullptr;
  // The phrase comes from this table and not from the reply, so the text is the same over HTTP/2,
  // which carries no phrase. A status such as 599 falls to the default and is shown as "599".
  switch (status) {
    case 100:
      phrase = "Continue";
      break;
    case 101:
      phrase = "Switching Protocols";
      break;
    case 102:
      phrase = "Processing";
      break;
    case 103:
      phrase = "Early Hints";
      break;
    case 200:
      phrase = "OK";
      break;
    case 201:
      phrase = "Created";
      break;
    case 202:
      phrase = "Accepted";
      break;
    case 203:
      phrase = "Non Authoritative Information";
      break;
    case 204:
      phrase = "No Content";
      break;
    case 205:
      phrase = "Reset Content";
      break;
    case 206:
      phrase = "Partial Content";
      break;
    case 207:
      phrase = "Multi-Status";
      break;
    case 208:
      phrase = "Already Reported";
      break;
    case 226:
      phrase = "IM Used";
      break;
    case 300:
      phrase = "Multiple Choices";
      break;
    case 301:
      phrase = "Moved Permanently";
      break;
    case 302:
      phrase = "Found";
      break;
    case 303:
      phrase = "See Other";
      break;
    case 304:
      phrase = "Not Modified";
      break;
    case 305:
      phrase = "Use Proxy";
      break;
    case 307:
      phrase = "Temporary Redirect";
      break;
    case 308:
      phrase = "Permanent Redirect";
      break;
    case 400:
      phrase = "Bad Request";
      break;
    case 401:
      phrase = "Unauthorized";
      break;
    case 402:
      phrase = "Payment Required";
      break;
    case 403:
      phrase = "Forbidden";
      break;
    case 404:
      phrase = "Not Found";
      break;
    case 405:
      phrase = "Method Not Allowed";
      break;
    case 406:
      phrase = "Not Acceptable";
      break;
    case 407:
      phrase = "Proxy Authentication Required";
      break;
    case 408:
      phrase = "Request Timeout";
      break;
    case 409:
      phrase = "Conflict";
      break;
    case 410:
      phrase = "Gone";
      break;
    case 411:
      phrase = "Length Required";
      break;
    case 412:
      phrase = "Precondition Failed";
      break;
    case 413:
      phrase = "Payload Too Large";
      break;
    case 414:
      phrase = "URI Too Long";
      break;
    case 415:
      phrase = "Unsupported Media Type";
      break;
    case 416:
      phrase = "Range Not Satisfiable";
      break;
    case 417:
      phrase = "Expectation Failed";
      break;
    case 418:
      phrase = "I'm a teapot";
      break;
    case 421:
      phrase = "Misdirected Request";
      break;
    case 422:
      phrase = "Unprocessable Entity";
      break;
    case 423:
      phrase = "Locked";
      break;
    case 424:
      phrase = "Failed Dependency";
      break;
    case 426:
      phrase = "Upgrade Required";
      break;
    case 428:
      phrase = "Precondition Required";
      break;
    case 429:
      phrase = "Too Many Requests";
      break;
    case 431:
      phrase = "Request Header Fields Too Large";
      break;
    case 451:
      phrase = "Unavailable For Legal Reasons";
      break;
    case 500:
      phrase = "Internal Server Error";
      break;
    case 501:
      phrase = "Not Implemented";
      break;
    case 502:
      phrase = "Bad Gateway";
      break;
    case 503:
      phrase = "Service Unavailable";
      break;
    case 504:
      phrase = "Gateway Timeout";
      break;
    case 505:
      phrase = "HTTP Version Not Supported";
      break;
    case 506:
      phrase = "Variant Also Negotiates";
      break;
    case 507:
      phrase = "Insufficient Storage";
      break;
    case 508:
      phrase = "Loop Detected";
      break;
    case 510:
      phrase = "Not Extended";
      break;
    case 511:
      phrase = "Network Authentication Required";
      break;
    default:
      break;
  }
  if (!phrase) return fmt::format("{}", status);
  return fmt::format("{} {}", status, phrase);
}

}  // namespace vorrel
