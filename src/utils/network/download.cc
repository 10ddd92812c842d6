#include "src/utils/network/download.h"

#include <curl/curl.h>
#include <iconv.h>

#include <algorithm>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "libs/base/ascii.h"
#include "libs/base/utf8.h"
#include "libs/runtime/task.h"
#include "src/utils/network/curl-easy.h"
#include "libs/curl/curl-reactor.h"
#include "src/utils/text/percent.h"

namespace tolvane::utils::network {
namespace {

namespace text = utils::text;

// Header values may hold any byte but controls other than TAB and DEL.
Status check_header_value(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != 0x09) || c == 0x7F) return fail("failed to parse header value");
  return {};
}

std::string base64(std::string_view in) {
  static constexpr char tbl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += tbl[v >> 18];
    out += tbl[(v >> 12) & 63];
    out += tbl[(v >> 6) & 63];
    out += tbl[v & 63];
  }
  if (i + 1 == in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += tbl[v >> 18];
    out += tbl[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += tbl[v >> 18];
    out += tbl[(v >> 12) & 63];
    out += tbl[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Percent-decoding as UTF-8 with invalid sequences replaced.
std::string percent_decode(std::string_view s) { return utf8_lossy(text::percent_decode_bytes(s)); }

// The body as text in the charset the Content-Type names (UTF-8 when it names none); valid UTF-8
// is handed on as it is, without a copy.
std::string decode_body(std::string raw, const std::optional<std::string>& content_type) {
  std::string charset = "utf-8";
  if (content_type) {
    auto lower = ascii_lower(*content_type);
    if (auto p = lower.find("charset="); p != std::string::npos) {
      auto v = lower.substr(p + 8);
      if (auto semi = v.find(';'); semi != std::string::npos) v.resize(semi);
      v.erase(std::remove_if(v.begin(), v.end(), [](char c) { return c == '"' || c == '\'' || c == ' '; }), v.end());
      if (!v.empty()) charset = v;
    }
  }
  if (charset == "utf-8" || charset == "utf8") return valid_utf8(raw) ? std::move(raw) : utf8_lossy(raw);
  iconv_t cd = iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return utf8_lossy(raw);
  std::string out;
  char* inp = raw.data();
  std::size_t inleft = raw.size();
  char buf[4096];
  while (inleft > 0) {
    char* outp = buf;
    std::size_t outleft = sizeof buf;
    std::size_t r = iconv(cd, &inp, &inleft, &outp, &outleft);
    out.append(buf, static_cast<std::size_t>(outp - buf));
    if (r == static_cast<std::size_t>(-1)) {
      if (errno == E2BIG) continue;
      // An undecodable byte is replaced and skipped.
      out += "\xEF\xBF\xBD";
      ++inp;
      --inleft;
    }
  }
  iconv_close(cd);
  return out;
}

struct Transfer {
  ResponseHead head;
  std::string body;
  std::optional<std::uint64_t> max_bytes;
  bool over_limit = false;
  bool sized = false;  // the body's first bytes have been met: its declared length is read
  bool status_refused = false;  // download_bytes: stop before the body when the status is not 2xx
  bool check_status = false;
  long status = 0;
  CURL* easy = nullptr;
};

// The most a body is given before its first byte, whatever its declared length: a subscription's
// bound. Larger buffers grow from there, each past the size the allocator maps on its own.
constexpr std::uint64_t kReserveAtMost = std::uint64_t{64} << 20;

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<Transfer*>(user)->head.read_line(std::string_view(data, size * n), true);
  return size * n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (t->check_status) {
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code < 200 || code > 299) {
      t->status_refused = true;
      t->status = code;
      return 0;
    }
  }
  std::size_t len = size * n;
  if (!t->sized) {
    t->sized = true;
    // The declared length sizes the buffer once, so a big body is not copied at every doubling;
    // an uncoded one that declares more than the bound is refused before a byte of it is held.
    curl_off_t declared = -1;
    curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
    bool coded = false;
    for (const auto& [k, v] : t->head.headers)
      if (ascii_iequals(k, "content-encoding") && !ascii_iequals(v, "identity")) coded = true;
    const bool exact = declared > 0 && !coded;
    if (exact && t->max_bytes && static_cast<std::uint64_t>(declared) > *t->max_bytes) {
      t->over_limit = true;
      return 0;
    }
    // A body of unknown size gets the bound at once: the pages are the system's until written, no
    // doubling copies the body, and the freed buffer goes straight back instead of into the heap.
    std::uint64_t room = t->max_bytes ? std::min(*t->max_bytes, kReserveAtMost) : 0;
    if (exact) room = std::min(static_cast<std::uint64_t>(declared), t->max_bytes ? *t->max_bytes : kReserveAtMost);
    if (room > 0) t->body.reserve(static_cast<std::size_t>(room));
  }
  if (t->max_bytes && t->body.size() + len > *t->max_bytes) {
    t->over_limit = true;
    return 0;
  }
  t->body.append(data, len);
  return len;
}

std::string over_limit_text(std::uint64_t max_bytes) {
  return "response exceeded the " + std::to_string(max_bytes) + " byte limit";
}

// The context rule for send and read failures: the legacy-TLS text goes on top when it applies.
Error transfer_error(std::string library_text, std::string_view context) {
  Error e(std::move(library_text));
  e.context(std::string(context));
  if (is_legacy_tls_error(e))
    e.context("Subscription server uses legacy TLS; only TLS 1.2/1.3 is supported. TLS 1.0/1.1 is insecure");
  return e;
}

struct Performed {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// One request's handle and everything its options and callbacks point into. It lives as long as
// the reactor holds the handle, which may be longer than the task that started the request.
struct Request {
  Request() = default;
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  ~Request() {
    if (easy) curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
  }
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  Transfer transfer;
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::string static_pem;
  curl_blob roots{};
};

// The handle for one GET with the given configuration, every option checked.
Result<std::shared_ptr<Request>> prepare(const NetworkEnvironment& env, const HttpClientConfig& cfg,
                                         const std::string& url,
                                         const std::vector<std::pair<std::string, std::string>>& request_headers,
                                         std::optional<std::uint64_t> max_bytes, bool check_status) {
  init_curl_once();
  auto req = std::make_shared<Request>();
  req->easy = curl_easy_init();
  if (!req->easy) return fail("failed to create the HTTP client");
  CURL* easy = req->easy;
  Transfer& t = req->transfer;
  t.easy = easy;
  t.max_bytes = max_bytes;
  t.check_status = check_status;
  OptionSetter opt(easy);
  for (const auto& [k, v] : cfg.default_headers) {
    if (ascii_iequals(k, "user-agent")) TVN_SET_OPTION(opt, CURLOPT_USERAGENT, v.c_str());
    else TVN_TRY(append_header(req->headers, k + ": " + v));
  }
  for (const auto& [k, v] : request_headers) TVN_TRY(append_header(req->headers, k + ": " + v));

  TVN_SET_OPTION(opt, CURLOPT_URL, url.c_str());
  TVN_SET_OPTION(opt, CURLOPT_HTTPGET, 1L);
  TVN_SET_OPTION(opt, CURLOPT_ERRORBUFFER, req->errbuf);
  TVN_SET_OPTION(opt, CURLOPT_NOSIGNAL, 1L);
  TVN_SET_OPTION(opt, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  TVN_SET_OPTION(opt, CURLOPT_FOLLOWLOCATION, 1L);
  TVN_SET_OPTION(opt, CURLOPT_MAXREDIRS, 10L);
  TVN_SET_OPTION(opt, CURLOPT_FORBID_REUSE, 1L);
  TVN_SET_OPTION(opt, CURLOPT_FRESH_CONNECT, 1L);
  TVN_SET_OPTION(opt, CURLOPT_TCP_KEEPALIVE, 1L);
  TVN_SET_OPTION(opt, CURLOPT_TCP_KEEPIDLE, 60L);
  TVN_SET_OPTION(opt, CURLOPT_TCP_KEEPINTVL, 60L);
  TVN_SET_OPTION(opt, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  TVN_SET_OPTION(opt, CURLOPT_ACCEPT_ENCODING, "");
  const char* protocols = cfg.https_only ? "https" : "http,https";
  TVN_SET_OPTION(opt, CURLOPT_PROTOCOLS_STR, protocols);
  TVN_SET_OPTION(opt, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  TVN_SET_OPTION(opt, CURLOPT_PROXY, cfg.proxy_url ? cfg.proxy_url->c_str() : "");
  // A tunnel's own "200 Connection established" is not the server's answer.
  TVN_SET_OPTION(opt, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (cfg.use_static_roots) {
    req->static_pem = env.static_roots_pem.empty() ? std::string(builtin_roots_pem()) : env.static_roots_pem;
    req->roots.data = req->static_pem.data();
    req->roots.len = req->static_pem.size();
    req->roots.flags = CURL_BLOB_NOCOPY;
    TVN_SET_OPTION(opt, CURLOPT_CAINFO_BLOB, &req->roots);
  } else {
    TVN_SET_OPTION(opt, CURLOPT_CAINFO, env.platform_ca_file.c_str());
  }
  TVN_SET_OPTION(opt, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  if (cfg.accept_invalid_certs) {
    TVN_SET_OPTION(opt, CURLOPT_SSL_VERIFYPEER, 0L);
    TVN_SET_OPTION(opt, CURLOPT_SSL_VERIFYHOST, 0L);
    TVN_SET_OPTION(opt, CURLOPT_PROXY_SSL_VERIFYPEER, 0L);
    TVN_SET_OPTION(opt, CURLOPT_PROXY_SSL_VERIFYHOST, 0L);
  }
  if (cfg.timeout_secs) {
    TVN_SET_OPTION(opt, CURLOPT_CONNECTTIMEOUT, static_cast<long>(*cfg.connect_timeout_secs()));
    TVN_SET_OPTION(opt, CURLOPT_TIMEOUT, static_cast<long>(*cfg.timeout_secs));
  }
  TVN_SET_OPTION(opt, CURLOPT_HTTPHEADER, req->headers);
  TVN_SET_OPTION(opt, CURLOPT_HEADERFUNCTION, on_header);
  TVN_SET_OPTION(opt, CURLOPT_HEADERDATA, &t);
  TVN_SET_OPTION(opt, CURLOPT_WRITEFUNCTION, on_body);
  TVN_SET_OPTION(opt, CURLOPT_WRITEDATA, &t);
  TVN_TRY(std::move(opt).status());
  return req;
}

// What a finished transfer gives: the response, or the failure in the download's own terms.
Result<Performed> outcome(Request& req, CURLcode rc) {
  Transfer& t = req.transfer;
  long status = 0;
  curl_easy_getinfo(req.easy, CURLINFO_RESPONSE_CODE, &status);
  if (t.status_refused)
    return fail("request failed with status " + std::to_string(t.status) + " " +
                std::string(reason_phrase(static_cast<unsigned>(t.status))));
  if (t.over_limit) return fail(over_limit_text(*t.max_bytes));
  if (rc != CURLE_OK) {
    std::string text = req.errbuf[0] ? req.errbuf : curl_easy_strerror(rc);
    // Once the final response's headers are in, the request has been answered: what fails after
    // that (a stall, a cut connection, a bad encoding) is a failure to read its body.
    bool during_body = t.head.headers_done && rc != CURLE_TOO_MANY_REDIRECTS;
    return std::unexpected(transfer_error(std::move(text), during_body ? "Failed to read response body" : "Request failed"));
  }
  if (t.check_status && (status < 200 || status > 299))
    return fail("request failed with status " + std::to_string(status) + " " +
                std::string(reason_phrase(static_cast<unsigned>(status))));
  return Performed{status, std::move(t.head.headers), std::move(t.body)};
}

// One GET on libcurl with the given configuration, driven on the reactor.
runtime::Task<Result<Performed>> perform(NetworkEnvironment env, HttpClientConfig cfg, std::string url,
                                         std::vector<std::pair<std::string, std::string>> request_headers,
                                         std::optional<std::uint64_t> max_bytes, bool check_status) {
  auto req = prepare(env, cfg, url, request_headers, max_bytes, check_status);
  if (!req) co_return std::unexpected(std::move(req).error());
  std::shared_ptr<Request> held = std::move(*req);
  auto op = curl::perform_on_reactor(held->easy, held);
  auto rc = co_await std::move(op);
  if (!rc) co_return std::unexpected(std::move(rc).error());
  Result<Performed> out = outcome(*held, *rc);
  // A refused body is freed now, not when the reactor lets go of the request.
  if (!out) std::string().swap(held->transfer.body);
  co_return out;
}

// The URL without user information, and the Basic credentials it carried.
struct StrippedUrl {
  std::string url;
  std::optional<std::string> authorization;
};

Result<StrippedUrl> strip_credentials(const std::string& text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return fail(parsed.error().message());
  boost::urls::url u(*parsed);
  StrippedUrl out;
  if (u.has_userinfo()) {
    std::string user(u.encoded_user());
    std::string pass(u.encoded_password());
    if (!user.empty()) {
      out.authorization = "Basic " + base64(percent_decode(user) + ":" + percent_decode(pass));
      TVN_TRY(check_header_value(*out.authorization));
    }
    u.remove_userinfo();
  }
  out.url = std::string(u.buffer());
  return out;
}

}  // namespace

std::optional<std::string> DownloadResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (ascii_iequals(k, name)) return v;
  return std::nullopt;
}

std::string host_port(std::string_view host, std::uint16_t port) {
  std::string h(host);
  if (h.find(':') != std::string::npos && !(h.starts_with("[") && h.ends_with("]"))) h = "[" + h + "]";
  return h + ":" + std::to_string(port);
}

std::optional<std::uint64_t> HttpClientConfig::connect_timeout_secs() const {
  if (!timeout_secs) return std::nullopt;
  return std::min<std::uint64_t>(*timeout_secs, 30);
}

Result<HttpClientConfig> build_configured_client(std::optional<std::string> proxy_url,
                                                  std::vector<std::pair<std::string, std::string>> headers,
                                                  bool accept_invalid_certs, std::optional<std::uint64_t> timeout_secs,
                                                  bool use_static_roots) {
  if (proxy_url) {
    auto parsed = boost::urls::parse_uri(*proxy_url);
    if (!parsed) return fail("builder error: invalid proxy URL: " + parsed.error().message());
  }
  for (const auto& [k, v] : headers) TVN_TRY(check_header_value(v));
  if (timeout_secs) timeout_secs = std::min(*timeout_secs, kMaxTimeoutSecs);
  return HttpClientConfig{std::move(proxy_url), std::move(headers), accept_invalid_certs, timeout_secs, use_static_roots};
}

runtime::Task<Result<HttpClientConfig>> build_http_client(NetworkEnvironment env, DownloadOptions options) {
  std::optional<std::string> proxy;
  switch (options.proxy_mode) {
    case DownloadProxyMode::Direct: break;
    case DownloadProxyMode::CoreMixedPort: {
      std::uint16_t port = 7897;
      if (env.mixed_port) {
        auto op = env.mixed_port();
        port = co_await std::move(op);
      }
      proxy = "http://" + host_port("127.0.0.1", port);
      break;
    }
    case DownloadProxyMode::SystemProxy:
      if (env.system_proxy) {
        auto read = env.system_proxy();
        if (read && read->enable) proxy = "http://" + host_port(read->host, read->port);
      }
      break;
  }
  std::vector<std::pair<std::string, std::string>> headers{
      {"User-Agent", options.user_agent ? *options.user_agent : std::string(kDefaultUserAgent)}};
  auto cfg = build_configured_client(std::move(proxy), std::move(headers), options.accept_invalid_certs,
                                     options.timeout_secs, options.use_static_roots);
  if (cfg) cfg->https_only = options.https_only;
  co_return cfg;
}

runtime::Task<Result<DownloadResponse>> send_request(NetworkEnvironment env, DownloadOptions options) {
  auto stripped = strip_credentials(options.url);
  if (!stripped) co_return std::unexpected(std::move(stripped).error());
  auto cfg_op = build_http_client(env, options);
  auto cfg = co_await std::move(cfg_op);
  if (!cfg) co_return std::unexpected(std::move(cfg).error());
  std::vector<std::pair<std::string, std::string>> request_headers;
  if (stripped->authorization) request_headers.emplace_back("Authorization", *stripped->authorization);
  auto op = perform(std::move(env), std::move(*cfg), stripped->url, std::move(request_headers), options.max_bytes, false);
  auto done = co_await std::move(op);
  if (!done) co_return std::unexpected(std::move(done).error());
  DownloadResponse resp;
  resp.status = static_cast<std::uint16_t>(done->status);
  resp.headers = std::move(done->headers);
  // A body may be megabytes in a legacy charset: its decoding is blocking work, and the job owns
  // what it reads.
  auto decode = runtime::spawn_blocking([raw = std::move(done->body), type = resp.header("content-type")]() mutable {
    return decode_body(std::move(raw), type);
  });
  auto decoded = co_await std::move(decode);
  if (!decoded) co_return std::unexpected(std::move(decoded).error());
  if (options.max_bytes && decoded->size() > *options.max_bytes) co_return fail(over_limit_text(*options.max_bytes));
  resp.body = std::move(*decoded);
  co_return resp;
}

runtime::Task<Result<DownloadResponse>> fetch_with_tls_fallback(NetworkEnvironment env, DownloadOptions options) {
  options.use_static_roots = false;
  auto first_op = send_request(env, options);
  auto first = co_await std::move(first_op);
  if (first) co_return first;
  if (options.accept_invalid_certs || !is_tls_error(first.error())) co_return first;
  options.use_static_roots = true;
  auto second_op = send_request(std::move(env), options);
  auto second = co_await std::move(second_op);
  if (second) co_return second;
  co_return std::unexpected(
      std::move(second).error().context("static webpki roots fallback failed after platform TLS verifier failed"));
}

runtime::Task<Result<std::vector<std::uint8_t>>> download_bytes(NetworkEnvironment env, std::string url,
                                                                DownloadProxyMode proxy_mode,
                                                                std::optional<std::uint64_t> timeout_secs,
                                                                std::uint64_t max_bytes, bool use_static_roots,
                                                                bool https_only) {
  DownloadOptions options{url, proxy_mode, std::nullopt, false, timeout_secs, use_static_roots, https_only};
  auto cfg_op = build_http_client(env, options);
  auto cfg = co_await std::move(cfg_op);
  if (!cfg) co_return std::unexpected(std::move(cfg).error());
  auto op = perform(std::move(env), std::move(*cfg), url, {}, max_bytes, true);
  auto done = co_await std::move(op);
  if (!done) co_return std::unexpected(std::move(done).error());
  co_return std::vector<std::uint8_t>(done->body.begin(), done->body.end());
}

bool is_legacy_tls_error(const Error& error) {
  for (const auto& m : error.chain()) {
    auto l = ascii_lower(m);
    if (l.find("protocolversion") != std::string::npos || l.find("protocol version") != std::string::npos) return true;
  }
  return false;
}

bool is_tls_error(const Error& error) {
  if (is_legacy_tls_error(error)) return false;
  static constexpr std::string_view words[] = {"certificate", "cert",  "tls", "ssl",    "openssl",      "openssl",
                                               "revocation",  "ocsp",  "crl", "issuer", "unknownissuer"};
  for (const auto& m : error.chain()) {
    auto l = ascii_lower(m);
    for (auto w : words)
      if (l.find(w) != std::string::npos) return true;
  }
  return false;
}

}  // namespace tolvane::utils::network
