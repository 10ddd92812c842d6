/*
 * Sends the streaming checks' HTTP requests with libcurl, through the local proxy port.
 * `build_unlock_http_client` asks for the port, creates a fresh cookie store and returns a client
 * that holds both. For each request the client fills an UnlockTransfer, awaits it on the curl
 * reactor and turns the curl code plus what the callbacks recorded into a response or an error.
 * The callbacks write only to their own transfer; the cookie store is the state that transfers of
 * one client share, behind mutexes. A transfer holds a reference to the store, so the store
 * outlives every handle that uses it.
 */
#include "src/utils/network/unlock-client.h"

#include <curl/curl.h>

#include <array>
#include <mutex>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "libs/curl/curl-reactor.h"
#include "libs/encoding/web-decode.h"
#include "libs/runtime/task.h"
#include "src/utils/network/curl-easy.h"
#include "src/utils/network/download.h"

namespace tolvane::utils::network {
namespace {

using media_unlock::BodyRead;
using media_unlock::CheckRequest;
using media_unlock::CheckResponse;

// The cookie store of one client, shared by its transfers on whatever threads they run.
class CookieShare {
 public:
  CookieShare() = default;
  // The pointer is null when `create` failed at `curl_share_init`. Easy handles must be gone by
  // now, since libcurl refuses to free a share that is still in use.
  ~CookieShare() {
    if (share_) curl_share_cleanup(share_);
  }
  CookieShare(const CookieShare&) = delete;
  CookieShare& operator=(const CookieShare&) = delete;

  // The object is put on the heap before setup because its address goes to libcurl as the
  // callbacks' user data, so it must not move afterwards. On failure the shared pointer frees
  // whatever was created.
  static Result<std::shared_ptr<CookieShare>> create() {
    init_curl_once();
    auto share = std::make_shared<CookieShare>();
    share->share_ = curl_share_init();
    if (!share->share_) return fail("failed to create the cookie store");
    CURLSH* sh = share->share_;
    // The lock callbacks are in place before cookies are shared. Only cookies are: connections,
    // DNS results and TLS sessions stay out of the share.
    bool set = curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, &CookieShare::lock) == CURLSHE_OK &&
               curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, &CookieShare::unlock) == CURLSHE_OK &&
               curl_share_setopt(sh, CURLSHOPT_USERDATA, share.get()) == CURLSHE_OK &&
               curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE) == CURLSHE_OK;
    if (!set) return fail("failed to set up the cookie store");
    return share;
  }

  [[nodiscard]] CURLSH* get() const { return share_; }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    // One mutex for each kind of data, indexed by libcurl's own enum. The access mode is ignored,
    // so readers exclude each other as well.
    static_cast<CookieShare*>(self)->locks_.at(static_cast<std::size_t>(data)).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<CookieShare*>(self)->locks_.at(static_cast<std::size_t>(data)).unlock();
  }

  CURLSH* share_ = nullptr;
  // CURL_LOCK_DATA_LAST is one past the highest kind, so every valid kind has its slot.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
};

// One request's handle and everything its options and callbacks point into; it lives as long as
// the reactor holds the handle. The handle is cleaned up before the share it uses.
struct UnlockTransfer {
  UnlockTransfer() = default;
  UnlockTransfer(const UnlockTransfer&) = delete;
  UnlockTransfer& operator=(const UnlockTransfer&) = delete;
  // The handle goes first because it still points to the header list. The `share` member is
  // released after this body, when the handle no longer uses it.
  ~UnlockTransfer() {
    if (easy) curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
  }

  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::shared_ptr<CookieShare> share;
  // libcurl does not copy the data given to CURLOPT_POSTFIELDS, so the bytes have to stay here
  // until the transfer ends.
  std::string request_body;
  bool following = true;
  bool read_none = false;
  // Both early stops in `on_body` reach the caller as CURLE_WRITE_ERROR. This flag marks the
  // wanted one, and `over_limit` marks the failure.
  bool released_unread = false;
  bool over_limit = false;
  ResponseHead head;
  std::string body;
  // Starts empty, so `outcome` can tell when libcurl left no message and use the general text for
  // the code instead.
  char errbuf[CURL_ERROR_SIZE] = {0};
};

// libcurl calls this once for each complete header line. Returning the full size accepts the line;
// any other count would abort the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<UnlockTransfer*>(user);
  t->head.read_line(std::string_view(data, size * n), t->following);
  return size * n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<UnlockTransfer*>(user);
  if (t->read_none && t->head.headers_done) {
    // The answer's head is all a status probe wants: stop here, which closes the connection.
    t->released_unread = true;
    return 0;
  }
  // Tested before appending, so the buffer never grows past the limit. With 8388600 bytes held, a
  // piece of 8 still fits and a piece of 9 stops the transfer.
  if (t->body.size() + size * n > kMaxCheckPageBytes) {
    t->over_limit = true;
    return 0;
  }
  t->body.append(data, size * n);
  return size * n;
}

class UnlockHttpClient final : public media_unlock::CheckClient {
 public:
  UnlockHttpClient(media_unlock::UnlockEndpoints endpoints, std::string proxy, std::string ca_file,
                   std::shared_ptr<CookieShare> share)
      : CheckClient(std::move(endpoints)), proxy_(std::move(proxy)), ca_file_(std::move(ca_file)), share_(std::move(share)) {}

 protected:
  runtime::Task<Result<CheckResponse>> perform(CheckRequest request) override {
    auto prepared = prepare(request);
    if (!prepared) co_return std::unexpected(std::move(prepared).error());
    std::shared_ptr<UnlockTransfer> held = std::move(*prepared);
    // The reactor gets its own reference to the transfer, so the buffers stay valid for as long as
    // it uses the handle, even if this coroutine is gone.
    auto op = curl::perform_on_reactor(held->easy, held);
    auto rc = co_await std::move(op);
    // Two levels of failure: here the reactor could not run the transfer at all, while a curl code
    // that reports a failed transfer is left to `outcome`.
    if (!rc) co_return std::unexpected(std::move(rc).error());
    co_return outcome(*held, *rc, request);
  }

 private:
  Result<std::shared_ptr<UnlockTransfer>> prepare(const CheckRequest& request) const {
    // An address that does not parse as absolute with a host is never sent.
    auto parsed = boost::urls::parse_absolute_uri(request.url);
    if (!parsed || !parsed->has_authority() || parsed->host().empty())
      return fail("invalid URL: " + request.url);
    auto t = std::make_shared<UnlockTransfer>();
    t->share = share_;
    t->following = request.follow_redirects;
    t->read_none = request.read == BodyRead::None;
    // From here on each early return is covered: the destructor of `t` frees the handle and any
    // headers added so far.
    t->easy = curl_easy_init();
    if (!t->easy) return fail("failed to create the HTTP request");
    CURL* easy = t->easy;
    OptionSetter opt(easy);
    for (const auto& [k, v] : request.headers) TVN_TRY(append_header(t->headers, k + ": " + v));
    TVN_SET_OPTION(opt, CURLOPT_URL, request.url.c_str());
    if (request.method == "GET") {
      TVN_SET_OPTION(opt, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
      TVN_SET_OPTION(opt, CURLOPT_NOBODY, 1L);
    } else {
      // This replaces only the method word. A POST gets its body from the POSTFIELDS options
      // below.
      TVN_SET_OPTION(opt, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (request.body) {
      t->request_body = *request.body;
      TVN_SET_OPTION(opt, CURLOPT_POSTFIELDS, t->request_body.c_str());
      // The explicit size keeps a body with zero bytes in it from being cut at the first one.
      TVN_SET_OPTION(opt, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->request_body.size()));
    }
    TVN_SET_OPTION(opt, CURLOPT_ERRORBUFFER, t->errbuf);
    // Keeps libcurl from using signals for timeouts, which is not sound in a program with several
    // threads.
    TVN_SET_OPTION(opt, CURLOPT_NOSIGNAL, 1L);
    TVN_SET_OPTION(opt, CURLOPT_USERAGENT, kUnlockUserAgent.data());
    TVN_SET_OPTION(opt, CURLOPT_PROXY, proxy_.c_str());
    // A tunnel's own "200 Connection established" is not the server's answer.
    TVN_SET_OPTION(opt, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    TVN_SET_OPTION(opt, CURLOPT_SHARE, share_->get());
    TVN_SET_OPTION(opt, CURLOPT_COOKIEFILE, "");  // the cookie engine on, starting from nothing
    TVN_SET_OPTION(opt, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
    TVN_SET_OPTION(opt, CURLOPT_MAXREDIRS, 10L);
    // Limits both the first address and redirect targets, so a Location header cannot lead to
    // another scheme such as file:.
    TVN_SET_OPTION(opt, CURLOPT_PROTOCOLS_STR, "http,https");
    TVN_SET_OPTION(opt, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    TVN_SET_OPTION(opt, CURLOPT_TCP_KEEPALIVE, 1L);
    TVN_SET_OPTION(opt, CURLOPT_TCP_KEEPIDLE, 60L);
    TVN_SET_OPTION(opt, CURLOPT_TCP_KEEPINTVL, 60L);
    TVN_SET_OPTION(opt, CURLOPT_CAINFO, ca_file_.c_str());
    // Clears any certificate directory built into libcurl, which leaves the file above as the one
    // source of roots.
    TVN_SET_OPTION(opt, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    // Set after the last append, because the list has no head to pass until its first entry
    // exists. With no headers the pointer is null, which libcurl accepts.
    TVN_SET_OPTION(opt, CURLOPT_HTTPHEADER, t->headers);
    TVN_SET_OPTION(opt, CURLOPT_HEADERFUNCTION, on_header);
    TVN_SET_OPTION(opt, CURLOPT_HEADERDATA, t.get());
    TVN_SET_OPTION(opt, CURLOPT_WRITEFUNCTION, on_body);
    TVN_SET_OPTION(opt, CURLOPT_WRITEDATA, t.get());
    TVN_TRY(std::move(opt).status());
    return t;
  }

  // Sorts a finished transfer into three results: no usable answer, an answer whose body was lost,
  // or a full response.
  static Result<CheckResponse> outcome(UnlockTransfer& t, CURLcode rc, const CheckRequest& request) {
    bool body_failed = false;
    // A status probe stopped by `on_body` ends in a write error too, but it has what it came for
    // and goes on as a success.
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.released_unread)) {
      std::string text = t.over_limit ? fmt::format("the page exceeded the {} byte limit", kMaxCheckPageBytes)
                                      : std::string(t.errbuf[0] ? t.errbuf : curl_easy_strerror(rc));
      // Too many redirects is named separately because heads have been received by then, and it
      // would otherwise pass for a broken body.
      if (!t.head.headers_done || rc == CURLE_TOO_MANY_REDIRECTS) return fail("request failed: " + text);
      // With `keep_unread` the caller still gets status, address and headers, and `body_read` set
      // to false tells it that the body is missing.
      if (!request.keep_unread)
        return std::unexpected(Error(ErrorKind::Incomplete, "failed to read the response body: " + text));
      body_failed = true;
    }
    CheckResponse out;
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    out.status = static_cast<std::uint16_t>(status);
    char* final_url = nullptr;
    // The string belongs to the handle, so it is copied while the transfer is still alive.
    if (curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &final_url) == CURLE_OK && final_url) out.final_url = final_url;
    // Moved before the body is handled, because the charset lookup below reads `out`.
    out.headers = std::move(t.head.headers);
    if (body_failed) {
      out.body_read = false;
      return out;
    }
    switch (request.read) {
      case BodyRead::Text: {
        std::optional<std::string> charset;
        if (auto type = out.header("content-type")) charset = encoding::content_type_charset(*type);
        out.body = encoding::web_decode(t.body, charset);
        break;
      }
      case BodyRead::Bytes: out.body = std::move(t.body); break;
      case BodyRead::None: break;
    }
    return out;
  }

  std::string proxy_;
  std::string ca_file_;
  std::shared_ptr<CookieShare> share_;
};

}  // namespace

runtime::Task<Result<std::shared_ptr<media_unlock::CheckClient>>> build_unlock_http_client(
    NetworkEnvironment env, media_unlock::UnlockEndpoints endpoints) {
  // Used only when the environment has no `mixed_port` callback; otherwise the callback's answer
  // replaces it.
  std::uint16_t port = 7897;
  if (env.mixed_port) {
    auto op = env.mixed_port();
    port = co_await std::move(op);
  }
  std::string proxy = "http://" + host_port("127.0.0.1", port);
  if (auto parsed = boost::urls::parse_absolute_uri(proxy); !parsed)
    co_return fail("创建代理失败: " + parsed.error().message());
  // One store for each build, which keeps the cookies of two clients apart while requests of the
  // same client share theirs.
  auto share = CookieShare::create();
  if (!share) co_return fail("创建HTTP客户端失败: " + share.error().message());
  co_return std::make_shared<UnlockHttpClient>(std::move(endpoints), std::move(proxy), env.platform_ca_file,
                                               std::move(*share));
}

}  // namespace tolvane::utils::network
