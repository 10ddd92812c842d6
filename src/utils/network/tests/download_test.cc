#include "libs/runtime/task.h"
#include "src/utils/network/download.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>

#include <nlohmann/json.hpp>

#include "libs/runtime/runtime.h"
#include "src/utils/network/tests/loopback-server.h"

namespace tolvane::utils::network {
namespace {

using testing_support::ServerProcess;
using testing_support::TestPki;

class Download : public ::testing::Test {
 protected:
  void SetUp() override {
    rt = std::make_shared<runtime::Runtime>(runtime::sizing_for(2));
    // The runtime shared until now is kept, because TearDown has to put it back for the tests that
    // follow in this process.
    previous = runtime::install_shared(rt);
  }
  void TearDown() override {
    // Restored before the shutdown, so the shared slot does not point at a runtime that is
    // stopping.
    runtime::install_shared(previous);
    rt->shutdown();
  }
  template <class T>
  auto run(runtime::Task<T> t) {
    // The test thread blocks until the task ends, so locals that the task or the environment's
    // callbacks refer to are still alive while it runs.
    return runtime::block_on(*rt, std::move(t));
  }
  Result<DownloadResponse> get(DownloadOptions o) { return run(send_request(env_, std::move(o))); }
  std::shared_ptr<runtime::Runtime> rt, previous;
  // The routes and roots the test's requests take.
  NetworkEnvironment env_;
};

nlohmann::json echo(const Result<DownloadResponse>& r) {
  // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value.
  // After a failure the caller gets a null JSON value, and looking up a key in it with [] gives
  // null again, so the comparisons fail too.
  EXPECT_TRUE(r) << (r ? "" : r.error().full());
  return r ? nlohmann::json::parse(r->body) : nlohmann::json();
}

TEST_F(Download, CredentialsBecomeBasicAuthAndLeaveTheUrl) {
  ServerProcess srv;
  // Only the port as text: srv.url() has no place for user info, so the URL is put together by
  // hand below.
  auto base = std::to_string(srv.port());
  struct Row {
    std::string userinfo;
    std::optional<std::string> auth;
  } rows[] = {
      {"us%40er:p%3Ass@", "Basic " + std::string("dXNAZXI6cDpzcw==")},  // us@er:p:ss
      {"user@", "Basic dXNlcjo="},                                     // user:
      {":secret@", std::nullopt},
  };
  // The first row needs the split at the plain ':' to come before decoding: us%40er and p%3Ass
  // become us@er and p:ss, joined as us@er:p:ss. A name without a password keeps its colon; a
  // password without a name sends no header.
  for (const auto& r : rows) {
    auto j = echo(get({"http://" + r.userinfo + "127.0.0.1:" + base + "/echo?x=1"}));
    EXPECT_EQ(j["line"], "GET /echo?x=1 HTTP/1.1") << r.userinfo;
    if (r.auth) EXPECT_EQ(j["headers"]["authorization"], *r.auth);
    else EXPECT_FALSE(j["headers"].contains("authorization"));
    EXPECT_EQ(j["headers"]["user-agent"], "clash-zelto/v2.0.0");
  }
}

TEST_F(Download, UserAgentIsCheckedBeforeConnecting) {
  ServerProcess srv;
  auto j = echo(get({srv.url("/echo"), DownloadProxyMode::Direct, "my-agent/1 \x80ok"}));
  // The server reads header bytes as Latin-1 and reports them as JSON: 0x80 arrives as U+0080.
  EXPECT_EQ(j["headers"]["user-agent"], "my-agent/1 \xC2\x80ok");
  // No server listens on port 9 of 127.0.0.1 either way; the header check fails first.
  auto bad = get({"http://127.0.0.1:9/echo", DownloadProxyMode::Direct, "a\nb"});
  ASSERT_FALSE(bad);
  // The message tells the two failures apart: a refused connection would not mention a header
  // value.
  EXPECT_EQ(bad.error().message(), "failed to parse header value");
}

TEST_F(Download, RoutesThroughMixedPortAndSystemProxy) {
  ServerProcess target, proxy;
  NetworkEnvironment env;
  // Copies the port into the callback, which therefore needs nothing from the proxy object.
  env.mixed_port = [p = proxy.port()]() -> runtime::Task<std::uint16_t> { co_return p; };
  bool enabled = true;
  // Captures by reference, so changing `enabled` further down also reaches the copy of this
  // callback held in env_.
  env.system_proxy = [&]() -> Result<FixedProxy> { return FixedProxy{enabled, "127.0.0.1", proxy.port(), ""}; };
  env_ = env;
  auto via_core = echo(get({target.url("/echo"), DownloadProxyMode::CoreMixedPort}));
  // A client talking to an HTTP proxy puts the whole URL in the request line, while a direct
  // request has only the path. The line alone thus shows which route was taken.
  EXPECT_EQ(via_core["line"], "GET " + target.url("/echo") + " HTTP/1.1");
  auto via_system = echo(get({target.url("/echo"), DownloadProxyMode::SystemProxy}));
  EXPECT_EQ(via_system["line"], "GET " + target.url("/echo") + " HTTP/1.1");
  // A caller with an environment of its own is not routed by this one.
  auto other = echo(run(send_request({}, {target.url("/echo"), DownloadProxyMode::SystemProxy})));
  EXPECT_EQ(other["line"], "GET /echo HTTP/1.1");
  // Switched off, the system proxy route is direct and ignores the environment's proxy variables.
  enabled = false;
  setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
  auto direct = echo(get({target.url("/echo"), DownloadProxyMode::SystemProxy}));
  // Cleared before the check, so the variable does not leak into later tests of this process.
  unsetenv("http_proxy");
  EXPECT_EQ(direct["line"], "GET /echo HTTP/1.1");
}

// A system proxy set by its IPv6 address, with or without brackets, is reached as "[::1]:port".
TEST_F(Download, SystemProxyOnAnIpv6Host) {
  if (testing_support::unused_loopback_port("::1") == 0) GTEST_SKIP() << "no IPv6 loopback here";
  ServerProcess target;
  testing_support::TinyproxyProcess proxy("127.0.0.1", "::1");
  for (std::string host : {"::1", "[::1]"}) {
    NetworkEnvironment env;
    env.system_proxy = [&]() -> Result<FixedProxy> { return FixedProxy{true, host, proxy.port(), ""}; };
    env_ = env;
    auto j = echo(get({target.url("/echo"), DownloadProxyMode::SystemProxy}));
    // tinyproxy adds a Via header to what it forwards, so finding its name proves the request did
    // not go straight to the target.
    EXPECT_NE(j["headers"].value("via", "").find("tinyproxy"), std::string::npos) << host << " " << j.dump();
  }
}

TEST_F(Download, HostPortBracketsIpv6Once) {
  EXPECT_EQ(host_port("127.0.0.1", 7890), "127.0.0.1:7890");
  EXPECT_EQ(host_port("::1", 7890), "[::1]:7890");
  // A host that already has brackets must not get a second pair.
  EXPECT_EQ(host_port("[::1]", 7890), "[::1]:7890");
  EXPECT_EQ(host_port("proxy.lan", 80), "proxy.lan:80");
}

TEST_F(Download, StatusesRedirectsAndCharsets) {
  ServerProcess srv;
  auto nf = get({srv.url("/status/404")});
  // An error status is still a successful Result here; only download_bytes turns it into an error.
  ASSERT_TRUE(nf);
  EXPECT_EQ(nf->status, 404);
  EXPECT_EQ(nf->body, "status body");
  // Ten redirects are the most that are followed: /redirect/10 succeeds and /redirect/11 fails.
  EXPECT_TRUE(get({srv.url("/redirect/10")}));
  auto eleven = get({srv.url("/redirect/11")});
  ASSERT_FALSE(eleven);
  EXPECT_EQ(eleven.error().message(), "Request failed");
  EXPECT_EQ(get({srv.url("/latin1")})->body, "caf\xC3\xA9");
  // Each U+FFFD is EF BF BD in UTF-8, so two were put in. The literal is split because the 'e' of
  // "end" is a hex digit and would be read as part of the \xBD escape.
  EXPECT_EQ(get({srv.url("/badutf8")})->body, "ok\xEF\xBF\xBD\xEF\xBF\xBD" "end");
}

TEST_F(Download, BytesWithLimitAndStatusCheck) {
  ServerProcess srv;
  // The limit is inclusive: 1000 bytes pass a limit of 1000, and 1001 do not.
  auto exact = run(download_bytes(env_, srv.url("/bytes/1000"), DownloadProxyMode::Direct, 20, 1000, false));
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), 1000u);
  auto over = run(download_bytes(env_, srv.url("/bytes/1001"), DownloadProxyMode::Direct, 20, 1000, false));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "response exceeded the 1000 byte limit");
  for (auto [code, text] : {std::pair{404, "request failed with status 404 Not Found"},
                            std::pair{300, "request failed with status 300 Multiple Choices"}}) {
    auto r = run(download_bytes(env_, srv.url("/status/" + std::to_string(code)), DownloadProxyMode::Direct, 20, 1000, false));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), text);
  }
}

TEST_F(Download, StalledServerIsCutOffByTheRequestTimeLimit) {
  ServerProcess srv;
  // Silent before its headers, the request failed; after them, reading the body did.
  struct Row {
    const char* path;
    const char* context;
  } rows[] = {{"/stall-head", "Request failed"}, {"/stall", "Failed to read response body"}};
  for (const auto& r : rows) {
    DownloadOptions o{.url = srv.url(r.path)};
    o.timeout_secs = 1;
    auto got = get(o);
    ASSERT_FALSE(got) << r.path;
    // Two entries, the context and the root cause, so the time-out itself is not hidden behind the
    // general message.
    EXPECT_EQ(got.error().chain().size(), 2u) << got.error().full();
    EXPECT_EQ(got.error().message(), r.context) << got.error().full();
    EXPECT_NE(got.error().root_cause().find("timed out"), std::string::npos) << got.error().full();
  }
}

TEST_F(Download, TimeLimits) {
  auto cfg = build_configured_client(std::nullopt, {}, false, 20, false);
  EXPECT_EQ(cfg->connect_timeout_secs(), 20u);
  cfg = build_configured_client(std::nullopt, {}, false, 300, false);
  // The connect limit follows the request limit up to a cap of 30: 20 stays 20, 300 becomes 30,
  // and no request limit means no connect limit.
  EXPECT_EQ(cfg->connect_timeout_secs(), 30u);
  EXPECT_EQ(build_configured_client(std::nullopt, {}, false, std::nullopt, false)->connect_timeout_secs(), std::nullopt);
}

// A setting the HTTP library refuses fails the request with the setting named instead of sending it
// without (the server would have seen no User-Agent at all); a time limit beyond the longest the
// library takes is clamped to it instead of silently becoming no limit.
class ReviewCurlOptions : public Download {};

TEST_F(ReviewCurlOptions, RefusedSettingsFailAndLongTimeLimitsAreClamped) {
  ServerProcess srv;
  const std::string huge(9'000'000, 'a');  // past the library's limit for one text
  struct Refused {
    DownloadOptions options;
    std::string text;
  } refused[] = {
      {{srv.url("/echo"), DownloadProxyMode::Direct, huge}, "failed to set CURLOPT_USERAGENT on the HTTP client"},
      {{srv.url("/echo?q=" + huge)}, "failed to set CURLOPT_URL on the HTTP client"},
  };
  for (auto& r : refused) {
    auto got = get(r.options);
    ASSERT_FALSE(got) << r.text;
    EXPECT_TRUE(got.error().message().starts_with(r.text + ": ")) << got.error().full();
    // One entry means no "Request failed" context was added: the setting was refused before
    // anything was sent.
    EXPECT_EQ(got.error().chain().size(), 1u) << got.error().full();
  }

  for (std::uint64_t t : {kMaxTimeoutSecs, kMaxTimeoutSecs + 1, std::uint64_t{4'000'000'000},
                          std::numeric_limits<std::uint64_t>::max()}) {
    auto cfg = build_configured_client(std::nullopt, {}, false, t, false);
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->timeout_secs, kMaxTimeoutSecs) << t;
    EXPECT_EQ(cfg->connect_timeout_secs(), 30u) << t;
    DownloadOptions o{srv.url("/echo")};
    o.timeout_secs = t;
    EXPECT_EQ(echo(get(o))["line"], "GET /echo HTTP/1.1") << t;
  }
  // Just below the cap a value passes unchanged, so the clamp does not round ordinary limits.
  EXPECT_EQ(build_configured_client(std::nullopt, {}, false, 2'147'482, false)->timeout_secs, 2'147'482u);
}

TEST_F(Download, TlsVerificationAndTheBuiltInRootsFallback) {
  TestPki pki;
  ServerProcess srv(pki.server_args());
  auto url = srv.url("/echo", "https");
  NetworkEnvironment env;
  env.platform_ca_file = pki.ca();
  env_ = env;
  EXPECT_TRUE(get({url}));

  // The platform store does not know the test CA; the fallback roots do.
  env.platform_ca_file = "/dev/null";
  env.static_roots_pem = pki.ca_text();
  env_ = env;
  // A plain send_request makes no second attempt, so the platform store's refusal shows as it is.
  auto first = get({url});
  ASSERT_FALSE(first);
  EXPECT_TRUE(is_tls_error(first.error())) << first.error().full();
  EXPECT_TRUE(run(fetch_with_tls_fallback(env_, {url})));

  // Neither trusts it: the second attempt's error with the fallback's context.
  env.static_roots_pem = "";
  env_ = env;
  auto both = run(fetch_with_tls_fallback(env_, {url}));
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().message(), "static webpki roots fallback failed after platform TLS verifier failed");
  // The failed attempt's own context stays in the chain under the fallback message.
  EXPECT_EQ(both.error().chain()[1], "Request failed");

  // Accepting invalid certificates switches verification off, and there is no second attempt.
  DownloadOptions lax{url};
  lax.accept_invalid_certs = true;
  EXPECT_TRUE(run(fetch_with_tls_fallback(env_, lax)));
}

TEST_F(Download, LegacyTlsServerGetsTheExplanationAndNoRetry) {
  TestPki pki;
  // The lambda runs on the spot, so the longer argument list exists before the server process
  // starts.
  ServerProcess srv([&] {
    auto a = pki.server_args();
    a.push_back("--max-tls");
    a.push_back("1.1");
    return a;
  }());
  NetworkEnvironment env;
  env.platform_ca_file = pki.ca();
  env_ = env;
  auto r = run(fetch_with_tls_fallback(env_, {srv.url("/echo", "https")}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Subscription server uses legacy TLS; only TLS 1.2/1.3 is supported. TLS 1.0/1.1 is insecure")
      << r.error().full();
  // Directly below the explanation comes the first attempt's context, with no fallback message
  // between them.
  EXPECT_EQ(r.error().chain()[1], "Request failed");
}

TEST(DownloadErrors, Classification) {
  struct Row {
    std::vector<std::string> chain;
    bool legacy, tls;
  } rows[] = {
      {{"Request failed", "error:0A00042E:SSL routines::tlsv1 alert protocol version"}, true, false},
      {{"Request failed", "received fatal alert: ProtocolVersion"}, true, false},
      {{"Request failed", "SSL certificate problem: unable to get local issuer certificate"}, false, true},
      {{"Request failed", "Could not resolve host: example"}, false, false},
      {{"Request failed", "invalid peer certificate: UnknownIssuer"}, false, true},
  };
  for (const auto& r : rows) {
    Error e(r.chain.back());
    // The chain is listed outermost first but built from the inside: the last text makes the error
    // and the others are wrapped around it in reverse.
    for (auto it = r.chain.rbegin() + 1; it != r.chain.rend(); ++it) e.context(*it);
    EXPECT_EQ(is_legacy_tls_error(e), r.legacy) << e.full();
    EXPECT_EQ(is_tls_error(e), r.tls) << e.full();
  }
  EXPECT_EQ(reason_phrase(404), "Not Found");
  EXPECT_EQ(reason_phrase(299), "<unknown status code>");
}

TEST(DownloadRoots, BuiltInSetIsCompiledIn) {
  auto pem = builtin_roots_pem();
  std::size_t n = 0;
  // The marker occurs once in each PEM block, so the number of hits is the number of certificates.
  // Searching on from p + 1 steps past the hit just counted.
  for (auto p = pem.find("BEGIN CERTIFICATE"); p != std::string_view::npos; p = pem.find("BEGIN CERTIFICATE", p + 1)) ++n;
  EXPECT_GT(n, 100u);
}

}  // namespace
}  // namespace tolvane::utils::network
