#include "ai/api/http.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <mutex>

namespace vorrel {

namespace {

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool has_control_char(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

struct BodySink {
  std::string* out;
  size_t cap;
  bool over = false;
};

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

std::string size_text(size_t bytes) {
  if (bytes % (size_t{1} << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
  return fmt::format("{} 字节", bytes);
}

struct SList {
  curl_slist* list = nullptr;
  ~SList() { curl_slist_free_all(list); }
  bool add(const std::string& line) {
    auto* next = curl_slist_append(list, line.c_str());
    if (!next) return false;
    list = next;
    return true;
  }
};

}  // namespace

Result<void> validate_request(const HttpRequest& req) {
  std::string_view url = req.url;
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return fail("URL 含有空白或控制字符");
  }
  CURLU* u = curl_url();
  if (!u) return fail("无法解析 URL");
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, req.url.c_str(), 0);
  std::string scheme;
  bool has_host = false;
  if (rc == CURLUE_OK) {
    char* part = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &part, 0) == CURLUE_OK && part) {
      scheme = part;
      curl_free(part);
    }
    part = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK && part) {
      has_host = part[0] != '\0';
      curl_free(part);
    }
  }
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) return fail(Error::with_cause("无法解析 URL", curl_url_strerror(rc)));
  if (scheme != "http" && scheme != "https") return fail("URL 只能使用 http 或 https");
  if (!has_host) return fail("URL 缺少主机名");
  for (const auto& [name, value] : req.headers) {
    if (name.empty() || has_control_char(name) || name.find(':') != std::string::npos) {
      return fail("请求头名称不合法");
    }
    if (has_control_char(value)) return fail(fmt::format("请求头「{}」的值含有换行或控制字符", name));
  }
  return {};
}

HttpClient::HttpClient(IdleConnections idle) : idle_(idle) {
  global_init_once();
  handle_ = curl_easy_init();
}

HttpClient::~HttpClient() {
  if (handle_) curl_easy_cleanup(static_cast<CURL*>(handle_));
}

Result<HttpResponse> HttpClient::send(const HttpRequest& req) {
  if (auto ok = validate_request(req); !ok) return fail(ok.error());
  auto* h = static_cast<CURL*>(handle_);
  if (!h) return fail("无法创建 HTTP 客户端");
  curl_easy_reset(h);

  HttpResponse resp;
  BodySink sink{&resp.body, req.max_body_bytes};
  char errbuf[CURL_ERROR_SIZE] = {0};
  SList headers;
  for (const auto& [name, value] : req.headers) {
    if (!headers.add(name + ": " + value)) return fail("无法构建请求头");
  }
  // curl adds "Expect: 100-continue" to larger POSTs; an empty value removes it.
  if (!headers.add("Expect:")) return fail("无法构建请求头");

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, idle_ == IdleConnections::Close ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  // Local endpoints are never sent through a proxy from the environment.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  if (req.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
  } else if (req.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (!req.body.empty()) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    }
  }

  CURLcode rc = curl_easy_perform(h);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  if (sink.over) {
    return fail(fmt::format("响应体超过 {} 上限", size_text(req.max_body_bytes)));
  }
  if (rc != CURLE_OK && req.tolerate_broken_body &&
      (rc == CURLE_PARTIAL_FILE || rc == CURLE_RECV_ERROR || rc == CURLE_OPERATION_TIMEDOUT)) {
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
    if (resp.status >= 200 && resp.status <= 299) {
      resp.body.clear();
      return resp;
    }
  }
  if (rc != CURLE_OK) {
    Error e(curl_easy_strerror(rc));
    std::string detail = errbuf;
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
    if (!detail.empty() && detail != e.message) e.causes.push_back(detail);
    return fail(std::move(e));
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
  return resp;
}

std::string status_text(long status) {
  const char* phrase = nullptr;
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
