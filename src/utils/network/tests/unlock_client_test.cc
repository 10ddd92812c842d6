// The streaming checks' client and checks through a stub that is proxy and origin at once, and
// through the stand-in core's mixed port.
#include "src/utils/network/unlock-client.h"

#include <gtest/gtest.h>

#include "libs/media-unlock/checks.h"
#include "libs/media-unlock/page.h"
#include "libs/media-unlock/region.h"
#include "libs/media-unlock/runner.h"
#include "libs/runtime/manual-clock.h"
#include "libs/runtime/runtime.h"
#include "libs/runtime/task.h"
#include "libs/test-support/clock-waits.h"
#include "src/utils/network/download.h"
#include "src/utils/network/tests/loopback-server.h"
#include "src/utils/network/tests/standin-core.h"
#include "src/utils/network/tests/unlock-check-test.h"
#include "src/utils/network/tests/unlock-stub.h"

namespace tolvane::utils::network {
namespace {

using namespace std::chrono_literals;
using media_unlock::BodyRead;
using media_unlock::CheckClient;
using media_unlock::CheckRequest;
using media_unlock::normalize_region;
using media_unlock::UnlockItem;
using testing_support::UnlockStub;
using Route = UnlockStub::Route;

// Builds clients inside each test rather than one for the fixture, so that a test can compare two
// clients or point one at a port where nothing listens.
class MediaUnlockClient : public ::testing::Test {
 protected:
  // The runtime is also installed as the shared one, and the one it replaces is kept for TearDown
  // to put back.
  void SetUp() override {
    rt_ = std::make_shared<runtime::Runtime>(runtime::sizing_for(4));
    previous_ = runtime::install_shared(rt_);
  }
  // The earlier runtime is restored before this one shuts down, so the shared slot never refers to
  // a runtime that has stopped.
  void TearDown() override {
    runtime::install_shared(previous_);
    rt_->shutdown();
  }
  template <class T>
  auto run(runtime::Task<T> t) {
    // Blocks the test thread until the task ends. A request that the stub holds must be spawned
    // instead, or nothing would be left to advance the clock.
    return runtime::block_on(*rt_, std::move(t));
  }
  // A client whose mixed port is `port`, trusting `ca` (the system bundle when empty).
  std::shared_ptr<CheckClient> client(std::uint16_t port, std::string ca = "") {
    NetworkEnvironment env;
    // A coroutine lambda reads its captures through the lambda object, so that object must outlive
    // the task. It does: `build_unlock_http_client` takes the environment by value and awaits the
    // port while it still owns it.
    env.mixed_port = [port]() -> runtime::Task<std::uint16_t> { co_return port; };
    if (!ca.empty()) env.platform_ca_file = ca;
    auto built = run(build_unlock_http_client(env, stub_endpoints()));
    EXPECT_TRUE(built) << (built ? "" : built.error().full());
    // A failed build is recorded by the EXPECT above and returned as null, so a test can stop with
    // ASSERT_TRUE before it dereferences the client.
    return built ? *built : nullptr;
  }
  Result<media_unlock::CheckResponse> send(CheckClient& c, CheckRequest r) { return run(c.send(std::move(r))); }
  UnlockItem check(runtime::Task<UnlockItem> (*fn)(CheckClient&), CheckClient& c) { return run(fn(c)).value(); }

  std::shared_ptr<runtime::Runtime> rt_, previous_;
};

// The svc.test names need no DNS: the client hands the full address to the proxy, and the stub
// answers for it. Each `send` blocks until it is done, so `seen` is in the order of the calls.
TEST_F(MediaUnlockClient, EveryRequestGoesThroughTheProxyAndCookiesStayWithTheirClient) {
  UnlockStub stub;
  stub.route("http://svc.test/set", Route{200, {{"Set-Cookie", "sid=abc; Path=/"}}, "set"});
  stub.route("http://svc.test/next", Route{200, {}, "next"});
  auto first = client(stub.port());
  auto second = client(stub.port());
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(send(*first, CheckRequest::get("http://svc.test/set")));
  ASSERT_TRUE(send(*first, CheckRequest::get("http://svc.test/next")));
  ASSERT_TRUE(send(*second, CheckRequest::get("http://svc.test/next")));
  auto seen = stub.requests();
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& r : seen) EXPECT_EQ(r.header("User-Agent"), std::string(kUnlockUserAgent));
  EXPECT_EQ(seen[0].header("Cookie"), std::nullopt);
  EXPECT_EQ(seen[1].header("Cookie"), "sid=abc");
  EXPECT_EQ(seen[2].header("Cookie"), std::nullopt);  // another client, another store
}

TEST_F(MediaUnlockClient, RedirectsFinalAddressBodiesAndMethods) {
  UnlockStub stub;
  stub.route("http://svc.test/a", Route{302, {{"Location", "http://svc.test/b"}}, ""});
  stub.route("http://svc.test/b", Route{200, {{"X-Seen", "1"}}, "done"});
  // Redirects to itself, so the client gives up at its limit of ten redirects.
  stub.route("http://svc.test/loop", Route{302, {{"Location", "http://svc.test/loop"}}, ""});
  // Byte E9 is é in ISO-8859-1. A text read turns it into the two UTF-8 bytes C3 A9, while a byte
  // read hands it over unchanged.
  stub.route("http://svc.test/latin", Route{200, {{"Content-Type", "text/html; charset=ISO-8859-1"}}, "caf\xE9"});
  stub.route("http://svc.test/big", Route{200, {}, std::string(1 << 20, 'x')});
  // The last flag cuts the body off before its end: the head arrives whole, but the transfer
  // fails.
  stub.route("http://svc.test/short", Route{200, {}, "part", false, true});
  stub.route("http://svc.test/post", Route{201, {}, "made"});
  auto c = client(stub.port());
  ASSERT_TRUE(c);

  auto followed = send(*c, CheckRequest::get("http://svc.test/a"));
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->final_url, "http://svc.test/b");
  EXPECT_EQ(followed->header("x-seen"), "1");
  EXPECT_EQ(followed->body, "done");
  CheckRequest stay = CheckRequest::get("http://svc.test/a");
  // The same address as above, now answered by the 302 itself: the final address stays /a and the
  // target is only in the Location header.
  stay.follow_redirects = false;
  auto stayed = send(*c, stay);
  ASSERT_TRUE(stayed);
  EXPECT_EQ(stayed->status, 302);
  EXPECT_EQ(stayed->final_url, "http://svc.test/a");
  EXPECT_EQ(stayed->header("Location"), "http://svc.test/b");
  auto loop = send(*c, CheckRequest::get("http://svc.test/loop"));
  ASSERT_FALSE(loop);
  // A redirect loop does deliver complete heads, yet it must count as a failed request and not as
  // a body that broke off.
  EXPECT_FALSE(loop.error().is(ErrorKind::Incomplete));

  EXPECT_EQ(send(*c, CheckRequest::get("http://svc.test/latin"))->body, "café");
  CheckRequest bytes = CheckRequest::get("http://svc.test/latin");
  bytes.read = BodyRead::Bytes;
  EXPECT_EQ(send(*c, bytes)->body, "caf\xE9");
  CheckRequest head = CheckRequest::get("http://svc.test/big");
  // Only the head is wanted, so the client stops at the first piece of the 1 MiB body. That
  // deliberate stop must come back as a success with an empty body.
  head.read = BodyRead::None;
  auto probed = send(*c, head);
  ASSERT_TRUE(probed) << probed.error().full();
  EXPECT_EQ(probed->status, 200);
  EXPECT_EQ(probed->body, "");
  auto cut = send(*c, CheckRequest::get("http://svc.test/short"));
  ASSERT_FALSE(cut);
  // Incomplete tells a caller that the server did answer and only the body was lost.
  EXPECT_TRUE(cut.error().is(ErrorKind::Incomplete)) << cut.error().full();

  CheckRequest post = CheckRequest::get("http://svc.test/post");
  // `get` is only the starting point: method, headers and body are replaced field by field before
  // sending.
  post.method = "POST";
  post.headers = {{"Content-Type", "application/json"}};
  post.body = R"({"a":1})";
  EXPECT_EQ(send(*c, post)->status, 201);
  auto seen = stub.requests();
  EXPECT_EQ(seen.back().method, "POST");
  EXPECT_EQ(seen.back().body, R"({"a":1})");
  EXPECT_EQ(seen.back().header("Content-Type"), "application/json");
}

// A page past the check's limit is a failure to read it, not a body held whole.
TEST_F(MediaUnlockClient, AuditPagesAreBounded) {
  // The limit is inclusive: 8388608 bytes are read whole, and 8388609 fail.
  UnlockStub stub;
  stub.route("http://svc.test/huge", Route{200, {}, std::string(kMaxCheckPageBytes + 1, 'x')});
  stub.route("http://svc.test/edge", Route{200, {}, std::string(kMaxCheckPageBytes, 'x')});
  auto c = client(stub.port());
  ASSERT_TRUE(c);
  auto huge = send(*c, CheckRequest::get("http://svc.test/huge"));
  ASSERT_FALSE(huge);
  EXPECT_NE(huge.error().full().find("the page exceeded the 8388608 byte limit"), std::string::npos) << huge.error().full();
  auto edge = send(*c, CheckRequest::get("http://svc.test/edge"));
  ASSERT_TRUE(edge) << edge.error().full();
  EXPECT_EQ(edge->body.size(), kMaxCheckPageBytes);
}

TEST_F(MediaUnlockClient, NoAnswerIsAbsentAndABadAddressIsNeverSent) {
  UnlockStub stub;
  // Nothing listens on this port, so the proxy connection fails before any response head. That is
  // why the error is not Incomplete, and why both page helpers give nullopt instead of a text or
  // region.
  auto nowhere = client(testing_support::unused_loopback_port());
  ASSERT_TRUE(nowhere);
  auto refused = send(*nowhere, CheckRequest::get("http://svc.test/"));
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().is(ErrorKind::Incomplete));
  EXPECT_EQ(run(media_unlock::fetch_page_text(*nowhere, "http://svc.test/")), std::nullopt);
  EXPECT_EQ(run(media_unlock::fetch_trace_region(*nowhere, "http://svc.test/cdn-cgi/trace")), std::nullopt);

  auto c = client(stub.port());
  // Both are turned away before a handle is created: the first has no scheme, and the second has
  // an authority with an empty host. The list of addresses at the end confirms that the stub saw
  // neither.
  EXPECT_FALSE(send(*c, CheckRequest::get("not a url")));
  EXPECT_FALSE(send(*c, CheckRequest::get("http:///path")));
  // A 404 page is read like any other.
  EXPECT_EQ(run(media_unlock::fetch_page_text(*c, "http://svc.test/missing")), "no route for http://svc.test/missing");
  ASSERT_EQ(stub.urls(), std::vector<std::string>{"http://svc.test/missing"});
}

TEST_F(MediaUnlockClient, ARequestLimitOnTheProcessClockReleasesTheConnection) {
  // Installed before the client is built and the request starts, so the five seconds run on this
  // clock and the test does not wait in real time.
  runtime::ScopedManualClock clock;
  UnlockStub stub;
  stub.route("http://svc.test/slow", Route{200, {}, "late", true});
  auto c = client(stub.port());
  CheckRequest slow = CheckRequest::get("http://svc.test/slow");
  slow.limit = 5s;
  auto pending = runtime::spawn(*rt_, c->send(slow));
  // First the request has to be held at the stub, then its timer has to be registered. Advancing
  // earlier could miss the timer and leave `join` waiting.
  ASSERT_TRUE(stub.wait_in_flight(1));
  ASSERT_TRUE(test_support::timers_settle_at(*clock, 1));
  clock->advance(5s);
  auto result = run(pending.join());
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is(ErrorKind::Timeout));
  // A timeout result alone is not enough: the stub must also see its connection closed, or
  // abandoned requests would go on holding connections.
  EXPECT_TRUE(stub.wait_dropped(1));
}

TEST_F(MediaUnlockClient, HttpsThroughTheTunnelWithTheTrustedRoots) {
  // The certificate is issued for bilibili.test, the host of the https endpoint below, and the
  // stub presents it inside the proxy tunnel.
  testing_support::StubPki pki({"bilibili.test"});
  UnlockStub stub(&pki);
  stub.route("https://bilibili.test" + std::string(media_unlock::kBilibiliMainlandPath), Route{200, {}, R"({"code":0})"});
  NetworkEnvironment env;
  env.mixed_port = [port = stub.port()]() -> runtime::Task<std::uint16_t> { co_return port; };
  env.platform_ca_file = pki.ca();
  media_unlock::UnlockEndpoints https;
  https.bilibili_api = "https://bilibili.test";
  auto trusted = run(build_unlock_http_client(env, https));
  ASSERT_TRUE(trusted);
  EXPECT_EQ(check(media_unlock::check_bilibili_mainland, **trusted).status, "Yes");
  // The same stub with the system's roots alone: its certificate is refused, and the check fails.
  env.platform_ca_file = NetworkEnvironment().platform_ca_file;
  // Built anew because a client keeps the CA path it was created with; changing `env` does not
  // affect `trusted`.
  auto strict = run(build_unlock_http_client(env, https));
  ASSERT_TRUE(strict);
  EXPECT_EQ(check(media_unlock::check_bilibili_mainland, **strict).status, "Failed");
  // Only the trusted client got as far as an HTTP request. The other stopped at the TLS handshake,
  // so the route was not asked a second time.
  EXPECT_EQ(stub.requests().size(), 1u);
}

TEST_F(MediaUnlockClient, TwoRequestsOfOneCallPassTheStandInMixedPort) {
  // The stand-in forwards only to loopback: the stub serves as a plain origin here.
  UnlockStub origin;
  // Routes are bare paths here: a plain origin receives only the path in its request line, unlike
  // a proxy, which receives the whole address.
  origin.route("/set", Route{200, {{"Set-Cookie", "sid=abc; Path=/"}}, "set"});
  origin.route("/next", Route{200, {}, "next"});
  testing_support::StandInMixedPort core;
  ASSERT_NE(core.port(), 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(origin.port());
  for (int call = 0; call < 2; ++call) {
    // A new client for each round, so the log holds requests 0 and 1 from the first cookie store
    // and 2 and 3 from the second.
    auto c = client(core.port());
    ASSERT_TRUE(send(*c, CheckRequest::get(base + "/set")));
    ASSERT_TRUE(send(*c, CheckRequest::get(base + "/next")));
  }
  auto logged = core.requests();
  ASSERT_EQ(logged.size(), 4u);
  for (const auto& r : logged) {
    EXPECT_EQ(testing_support::logged_header(r, "User-Agent"), kUnlockUserAgent);
    // The target in the log is the absolute address, the form that is sent to a proxy and not to
    // an origin.
    EXPECT_TRUE(r["target"].get<std::string>().starts_with(base)) << r.dump();
  }
  EXPECT_EQ(testing_support::logged_header(logged[0], "Cookie"), "");
  EXPECT_EQ(testing_support::logged_header(logged[1], "Cookie"), "sid=abc");
  EXPECT_EQ(testing_support::logged_header(logged[2], "Cookie"), "");  // the second call starts empty
  EXPECT_EQ(testing_support::logged_header(logged[3], "Cookie"), "sid=abc");
}

}  // namespace
}  // namespace tolvane::utils::network
