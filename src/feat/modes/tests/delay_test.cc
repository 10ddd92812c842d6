#include <gtest/gtest.h>

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "core-controller/client/tests/scripted-controller.h"
#include "libs/runtime/manual-clock.h"
#include "src/feat/modes/delay-test.h"
#include "src/feat/modes/tests/modes-fixture.h"
#include "src/utils/network/tests/loopback-server.h"

namespace tolvane::feat::modes {
namespace {

using namespace testing;
using core_controller::testing::ScriptedController;
using core_controller::testing::ScriptedReply;
using core_controller::testing::SeenRequest;
using testing_support::SilentServer;
using testing_support::TestPki;

// A TLS server on 127.0.0.1 with the test certificate: it counts the handshakes that completed and
// the application bytes that came over them.
class TlsTarget {
 public:
  explicit TlsTarget(const TestPki& pki) : ctx_(SSL_CTX_new(TLS_server_method())) {
    ::signal(SIGPIPE, SIG_IGN);  // a client that gives up mid-handshake must not end the test
    EXPECT_EQ(SSL_CTX_use_certificate_chain_file(ctx_, (pki.dir / "srv.pem").c_str()), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx_, (pki.dir / "srv.key").c_str(), SSL_FILETYPE_PEM), 1);
    testing_support::LoopbackAddress a("127.0.0.1", 0);
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::bind(listen_, a.get(), a.len), 0);
    EXPECT_EQ(::listen(listen_, 16), 0);
    EXPECT_EQ(::getsockname(listen_, a.get(), &a.len), 0);
    port_ = ntohs(reinterpret_cast<sockaddr_in*>(&a.storage)->sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~TlsTarget() {
    ::shutdown(listen_, SHUT_RDWR);
    thread_.join();
    ::close(listen_);
    SSL_CTX_free(ctx_);
  }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] int handshakes() const { return handshakes_.load(); }
  [[nodiscard]] int app_bytes() const { return app_bytes_.load(); }
  [[nodiscard]] int ended() const { return ended_.load(); }

 private:
  void serve() {
    for (;;) {
      int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      timeval limit{10, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) == 1) {
        ++handshakes_;
        char buf[1024];
        int n = SSL_read(ssl, buf, sizeof buf);  // ends when the client closes
        if (n > 0) app_bytes_ += n;
      }
      SSL_free(ssl);
      ::close(c);
      ++ended_;
    }
  }
  SSL_CTX* ctx_;
  int listen_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<int> handshakes_{0}, app_bytes_{0}, ended_{0};
};

class ProxyModesDelay : public ModesTest {
 protected:
  ProxyModesDelay() { put(home_ / "config.yaml", "mixed-port: 7897\n"); }

  // The settings the probe reads: the system proxy or TUN on, and the mixed port.
  void route(bool proxy, bool tun, std::optional<std::uint16_t> port = std::nullopt) {
    store()->settings()->edit_draft([&](config::IZelto& s) {
      s.enable_system_proxy = proxy;
      s.enable_tun_mode = tun;
      s.zelto_mixed_port = port;
    });
  }
  Result<std::uint32_t> probe(const std::string& url) { return run(delay_.test_delay(url)); }
  const TestPki& pki() {
    if (!pki_) pki_.emplace();
    return *pki_;
  }
  DelayProbe& secure_probe() {
    if (!secure_) secure_.emplace(pki().ca_text());
    return *secure_;
  }

  runtime::ScopedManualClock clock_;  // never moved unless a test says: every measure takes 0 ms
  DelayProbe delay_{"no roots"};      // plain addresses only
  std::optional<TestPki> pki_;
  std::optional<DelayProbe> secure_;
};

// Neither the system proxy nor TUN: straight to the target, with the root path whatever the
// address's own, and the core's mixed port sees nothing although the core runs. The probe ends
// within the same millisecond, which counts as 1.
TEST_F(ProxyModesDelay, DirectWhenTheSystemProxyAndTunAreOff) {
  start_core();
  auto target = ScriptedController::on_tcp([](const SeenRequest&) { return core_controller::testing::reply(200, "ok"); });
  route(false, false, core_mixed_port());
  auto delay = probe(fmt::format("http://127.0.0.1:{}/a/b?c=d", target->port()));
  ASSERT_TRUE(delay.has_value()) << delay.error().full();
  EXPECT_EQ(*delay, 1u);
  ASSERT_EQ(target->seen().size(), 1u);
  const SeenRequest seen = target->seen()[0];
  EXPECT_EQ(seen.method + " " + seen.target, "HEAD /");
  EXPECT_EQ(seen.headers, (std::vector<std::pair<std::string, std::string>>{{"Host", "127.0.0.1"}, {"Connection", "close"}}));
  EXPECT_TRUE(mixed_heads().empty());
}

// With the system proxy, and with TUN, a plain address goes to the core's mixed port as given.
TEST_F(ProxyModesDelay, PlainAddressThroughTheCoreGoesAsGiven) {
  start_core();
  auto target = ScriptedController::on_tcp([](const SeenRequest&) { return core_controller::testing::reply(200, "ok"); });
  const std::string url = fmt::format("http://127.0.0.1:{}/a/b?c=d", target->port());
  const std::vector<std::string> head{"HEAD " + url + " HTTP/1.1", "Host: 127.0.0.1", "Connection: close"};
  route(true, false, core_mixed_port());
  EXPECT_EQ(probe(url), Result<std::uint32_t>(1u));
  route(false, true, core_mixed_port());
  EXPECT_EQ(probe(url), Result<std::uint32_t>(1u));
  EXPECT_EQ(mixed_heads(), (std::vector<std::vector<std::string>>{head, head}));
  EXPECT_TRUE(eventually([&] { return target->seen().size() == 2; }));
}

// A secure address with an explicit port through the core: one CONNECT for that port, then the
// handshake with the target through the tunnel, and no request over TLS.
TEST_F(ProxyModesDelay, SecureAddressThroughTheCoreTunnelsAndOnlyShakesHands) {
  start_core();
  TlsTarget target(pki());
  route(true, false, core_mixed_port());
  const std::string authority = fmt::format("127.0.0.1:{}", target.port());
  auto delay = run(secure_probe().test_delay("https://" + authority + "/path?q=1"));
  ASSERT_TRUE(delay.has_value()) << delay.error().full();
  EXPECT_EQ(*delay, 1u);
  EXPECT_EQ(mixed_heads(), (std::vector<std::vector<std::string>>{{"CONNECT " + authority + " HTTP/1.1", "Host: " + authority}}));
  ASSERT_TRUE(eventually([&] { return target.ended() == 1; }));
  EXPECT_EQ(target.handshakes(), 1);
  EXPECT_EQ(target.app_bytes(), 0);
}

// Directly, the target's certificate is checked against the probe's own roots: the test CA passes,
// the system's public roots do not know it.
TEST_F(ProxyModesDelay, SecureAddressDirectlyIsVerifiedAgainstTheProbesRoots) {
  TlsTarget target(pki());
  route(false, false);
  const std::string url = fmt::format("https://127.0.0.1:{}/", target.port());
  EXPECT_EQ(run(secure_probe().test_delay(url)), Result<std::uint32_t>(1u));
  const std::string system_roots = test_support::read_file("/etc/ssl/certs/ca-certificates.crt");
  if (system_roots.empty()) GTEST_SKIP() << "no system roots on this machine";
  DelayProbe public_roots(system_roots);
  auto refused = run(public_roots.test_delay(url));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("certificate"), std::string::npos) << refused.error().message();
}

// What the proxy answers to CONNECT: "200" nowhere (a 407, or nothing) fails the probe; "200" anywhere
// passes the check; a bracketed IPv6 host cannot name the TLS server.
TEST_F(ProxyModesDelay, ProxyAnswersToConnect) {
  std::mutex mu;
  std::string answer;
  auto proxy = ScriptedController::on_tcp([&](const SeenRequest&) {
    std::lock_guard lock(mu);
    return ScriptedReply{answer};
  });
  route(true, false, proxy->port());
  struct Row {
    const char* answer;
    const char* url;
    std::optional<std::string> error;  // none: past the check, the handshake fails on the closed tunnel
  };
  for (const Row& row : {
           Row{"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", "https://127.0.0.1:8443/", "Proxy CONNECT failed"},
           Row{"", "https://127.0.0.1:8443/", "Proxy CONNECT failed"},
           Row{"HTTP/1.1 407 see 200\r\n\r\n", "https://127.0.0.1:8443/", std::nullopt},
           Row{"HTTP/1.1 200 Connection established\r\n\r\n", "https://[::1]:8443/", "Invalid DNS name: [::1]"},
       }) {
    SCOPED_TRACE(row.answer);
    {
      std::lock_guard lock(mu);
      answer = row.answer;
    }
    auto delay = run(secure_probe().test_delay(row.url));
    ASSERT_FALSE(delay.has_value());
    if (row.error) EXPECT_EQ(delay.error().message(), *row.error);
    else EXPECT_NE(delay.error().message(), "Proxy CONNECT failed");
  }
  ASSERT_EQ(proxy->seen().size(), 4u);
  EXPECT_EQ(proxy->seen()[3].method + " " + proxy->seen()[3].target, "CONNECT [::1]:8443");
  EXPECT_EQ(proxy->seen()[3].header("Host"), "[::1]:8443");
}

// Addresses refused before any connection: a line break, a space or another control character can
// never reach a request line; no host; no parse.
TEST_F(ProxyModesDelay, AddressesRefusedBeforeAnyConnection) {
  auto target = ScriptedController::on_tcp([](const SeenRequest&) { return core_controller::testing::reply(200, "ok"); });
  route(false, false);
  const std::string authority = fmt::format("127.0.0.1:{}", target->port());
  struct Row {
    std::string url;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"http://" + authority + "/a\r\nX-Injected: 1", "Invalid URL: control character or space"},
      {"http://" + authority + "/a b", "Invalid URL: control character or space"},
      {"http://" + authority + "/\t", "Invalid URL: control character or space"},
      {"http://" + authority + "/\x7f", "Invalid URL: control character or space"},
      {"http:///no-host", "Invalid URL: no host"},
      {"mailto:someone@example.test", "Invalid URL: no host"},
  };
  for (const auto& row : rows) {
    auto delay = probe(row.url);
    ASSERT_FALSE(delay.has_value()) << row.url;
    EXPECT_EQ(delay.error().message(), row.error) << row.url;
  }
  EXPECT_FALSE(probe("//" + authority + "/").has_value());
  // Each probe that connects has sent its request before it returns.
  EXPECT_TRUE(target->seen().empty());
  EXPECT_EQ(probe("http://" + authority + "/ok"), Result<std::uint32_t>(1u));
  EXPECT_EQ(target->seen().size(), 1u);
}

// A target that takes the connection and never answers: 10000 once 10 s have passed, and the
// probe's connection is closed.
TEST_F(ProxyModesDelay, SilentTargetGives10000AndItsConnectionCloses) {
  SilentServer target;
  route(false, false);
  auto pending = runtime::spawn(*rt_, delay_.test_delay(target.url("/stall")));
  ASSERT_TRUE(target.wait_accepted(1));
  ASSERT_TRUE(clock_->wait_for_timers(1));
  clock_->advance(std::chrono::seconds(9));
  EXPECT_FALSE(pending.is_finished());
  clock_->advance(std::chrono::seconds(1));
  EXPECT_EQ(run(pending.join()), Result<std::uint32_t>(kNoAnswerDelay));
  EXPECT_TRUE(target.wait_closed(1));
}

TEST(ProxyModesDelayNames, DnsNamesTheTlsClientCanUse) {
  for (const char* good : {"example.test", "a-b.example.test.", "x_y.test", "localhost", "1.example"})
    EXPECT_TRUE(valid_dns_name(good)) << good;
  for (const char* bad : {"[::1]", "", ".", "-a.test", "a-.test", "a..test", "exa mple.test", "ex%41.test"})
    EXPECT_FALSE(valid_dns_name(bad)) << bad;
  EXPECT_FALSE(valid_dns_name(std::string(64, 'a') + ".test"));
  EXPECT_TRUE(valid_dns_name(std::string(63, 'a') + ".test"));
}

}  // namespace
}  // namespace tolvane::feat::modes
