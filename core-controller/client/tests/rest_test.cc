/*
 * Checks the controller client's REST calls from the request it builds to the reply or error it
 * returns. Requests are first built from bare settings without a server, then sent through a
 * Mihomo client to a scripted controller over TCP or a Unix socket, which records what arrived.
 * The client's settings can be replaced while calls run, so the tests also check which endpoint a
 * request uses and that parallel updates do not undo each other. Tasks run on the fixture's
 * runtime, either blocked on with run or spawned when the test must act meanwhile. The last tests
 * depend on the system: one serves the socket as another user, one reads memory figures from
 * /proc.
 */
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <fstream>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "core-controller/client/controller-request.h"
#include "core-controller/client/mihomo-error.h"
#include "core-controller/client/mihomo.h"
#include "core-controller/client/tests/client-fixture.h"
#include "core-controller/client/tests/scripted-controller.h"
#include "libs/logging/capture.h"
#include "libs/runtime/manual-clock.h"
#include "platform/pipe/pipe-path.h"
#include "platform/shell/recording/recording-shell.h"

namespace tolvane::core_controller {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedController;
using testing::ScriptedReply;
using testing::SeenRequest;

constexpr const char* kRestPipe = "\\\\.\\pipe\\tvn-client-test";

class ClientTest : public testing::ControllerClientTest {
 protected:
  ClientTest() : ControllerClientTest(kRestPipe, "tvn-client") {}

  // The TCP counterpart of over_socket. The port is usually that of a running controller, so the
  // server comes first; tests that send nothing, or want nobody listening, pass a fixed number.
  std::shared_ptr<Mihomo> over_tcp(std::uint16_t port, std::optional<std::string> secret = std::nullopt) {
    MihomoSettings s;
    s.protocol = Protocol::Http;
    s.external_host = "127.0.0.1";
    s.external_port = port;
    s.secret = std::move(secret);
    s.client = *build_controller_client(Protocol::Http, std::nullopt);
    return Mihomo::create(std::move(s));
  }
};

TEST(RequestBuilding, EncodersAndPaths) {
  // The path encoder escapes even a dash and a dot, and works byte by byte, so the two UTF-8 bytes
  // of é become %C3%A9. The form encoder, used for query values, writes a space as a plus sign and
  // leaves the dash, dot, underscore and asterisk alone.
  EXPECT_EQ(encode_path_name("a b/-."), "a%20b%2F%2D%2E");
  EXPECT_EQ(encode_path_name("\xC3\xA9"), "%C3%A9");
  EXPECT_EQ(encode_path_name("Proxy01"), "Proxy01");
  EXPECT_EQ(form_urlencode("http://a b/*-._~"), "http%3A%2F%2Fa+b%2F*-._%7E");

  MihomoSettings s;
  s.protocol = Protocol::Http;
  // No port is set yet, so the builder falls back to 9090. The three spellings of the path below
  // lead to one URL with a single slash after the port.
  s.external_host = "127.0.0.1";
  for (const char* path : {"/version", "version", "//version"})
    EXPECT_EQ(build_controller_request(s, "GET", path)->exchange().url, "http://127.0.0.1:9090/version");
  s.external_port = 9097;
  EXPECT_EQ(build_controller_request(s, "GET", "/configs")->exchange().url, "http://127.0.0.1:9097/configs");

  using H = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(build_controller_request(s, "GET", "/x")->exchange().headers,
            (H{{"Host", "localhost"}, {"Content-Type", "application/json"}}));
  // An empty secret is still a secret: the header is sent with nothing after "Bearer ". Only an
  // unset one leaves the header out, as in the check before.
  s.secret = "";
  EXPECT_EQ(build_controller_request(s, "GET", "/x")->exchange().headers.back(), (std::pair<std::string, std::string>{"Authorization", "Bearer "}));
  // The literal is split because a hex escape takes as many hex digits as follow: written in one
  // piece, \x01b would be the single character 0x1B. A tab, tried next, is a control character
  // that a header value may hold.
  s.secret = "a\x01" "b";
  auto bad = build_controller_request(s, "GET", "/x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "failed to parse header value");
  s.secret = "tab\tok";
  EXPECT_TRUE(build_controller_request(s, "GET", "/x"));

  s.protocol = Protocol::LocalSocket;
  s.secret = "s";
  auto pipe = build_controller_request(s, "GET", "version");
  EXPECT_EQ(pipe->exchange().url, "http://localhost/version");
  // Over the local socket the secret is set but not sent, and the URL's host is localhost whatever
  // external_host says.
  EXPECT_EQ(pipe->exchange().headers, (H{{"Host", "localhost"}, {"Content-Type", "application/json"}}));

  s.protocol = Protocol::Http;
  s.external_host.reset();
  EXPECT_EQ(build_controller_request(s, "GET", "/x").error().message(), "Missing external_host parameter");

  logging::ScopedCapture logs;
  s.external_host = "127.0.0.1";
  for (const char* m : {"HEAD", "OPTIONS"}) {
    auto r = build_controller_request(s, m, "/x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), std::string("The ") + m + " method not supported");
    EXPECT_EQ(mihomo_error_kind(r.error()), MihomoErrorKind::MethodNotSupported);
    EXPECT_TRUE(logs->contains(std::string("method not supported: ") + m));
  }
  EXPECT_EQ(build_controller_client(Protocol::LocalSocket, std::nullopt).error().message(),
            "Missing socket_path parameter");
}

// The request of every operation as the controller receives it.
TEST_F(ClientTest, RequestShapesAsTheServerSeesThem) {
  // Both transports must produce the same requests, so one table serves for both; only the
  // Authorization header differs.
  for (bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "tcp" : "socket");
    auto server = tcp ? ScriptedController::on_tcp([](const SeenRequest&) { return testing::reply(204, ""); })
                      : ScriptedController::on_socket(socket_path_, [](const SeenRequest&) { return testing::reply(204, ""); });
    auto m = tcp ? over_tcp(server->port(), "sec") : over_socket("sec");
    (void)run(m->reload_config(false, "C:\\conf\\a.yaml"));
    (void)run(m->close_all_connections());
    (void)run(m->select_node_for_group("a b/-.", "\xC3\xA9 node"));
    (void)run(m->delay_proxy_by_name("p-1", "http://x y/z", 0));
    (void)run(m->healthcheck_node_in_provider("prov.1", "n_2", "https://t/", 1500));
    (void)run(m->get_group_by_name("\xC3\xA9"));
    (void)run(m->get_proxies());
    (void)run(m->get_version());
    (void)run(m->get_base_config());
    (void)run(m->get_rule_providers());
    (void)run(m->get_proxy_providers());
    // The outcomes above are dropped on purpose: the empty 204 is no record for the reading calls
    // to decode, and only the eleven requests matter here.
    ASSERT_TRUE(server->wait_for(11));
    auto seen = server->seen();
    struct Row {
      std::string method, target, body;
    };
    // The rows stand in the order of the calls, which is fixed because run finishes one before the
    // next starts. A slash inside a name becomes %2F and adds no path segment. The two probes put
    // url and timeout in opposite order, and the whole target is compared, so that order counts.
    std::vector<Row> want = {
        {"PUT", "/configs?force=false", R"({"path":"C:\\conf\\a.yaml"})"},
        {"DELETE", "/connections", ""},
        {"PUT", "/proxies/a%20b%2F%2D%2E", "{\"name\":\"\xC3\xA9 node\"}"},
        {"GET", "/proxies/p%2D1/delay?timeout=0&url=http%3A%2F%2Fx+y%2Fz", ""},
        {"GET", "/providers/proxies/prov%2E1/n%5F2/healthcheck?url=https%3A%2F%2Ft%2F&timeout=1500", ""},
        {"GET", "/group/%C3%A9", ""},
        {"GET", "/proxies", ""},
        {"GET", "/version", ""},
        {"GET", "/configs", ""},
        {"GET", "/providers/rules", ""},
        {"GET", "/providers/proxies", ""},
    };
    ASSERT_EQ(seen.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      SCOPED_TRACE(want[i].target);
      EXPECT_EQ(seen[i].method, want[i].method);
      EXPECT_EQ(seen[i].target, want[i].target);
      EXPECT_EQ(seen[i].body, want[i].body);
      EXPECT_EQ(seen[i].header("Host"), "localhost");
      EXPECT_EQ(seen[i].header("Content-Type"), "application/json");
      EXPECT_EQ(seen[i].header("Authorization"), tcp ? "Bearer sec" : "<none>");
      EXPECT_FALSE(seen[i].has_header("User-Agent"));
    }
  }
}

TEST_F(ClientTest, ReplyRules) {
  // The handler reads the scripted reply on a thread of the server while the test replaces it, so
  // both go through this lock.
  std::mutex mu;
  ScriptedReply next = testing::reply(200, "{}");
  auto server = ScriptedController::on_tcp([&](const SeenRequest&) {
    std::lock_guard lock(mu);
    return next;
  });
  auto m = over_tcp(server->port());
  auto script = [&](ScriptedReply r) {
    std::lock_guard lock(mu);
    next = std::move(r);
  };
  std::string url = "http://127.0.0.1:" + std::to_string(server->port());

  script(testing::reply(204, ""));
  EXPECT_TRUE(run(m->reload_config(true, "/p")));
  EXPECT_TRUE(run(m->select_node_for_group("g", "n")));
  EXPECT_TRUE(run(m->close_all_connections()));

  // A 1xx status line carries no body in HTTP/1.1, so 199 takes the failure path without a message.
  script(testing::reply(199, R"({"message":"core says no"})"));
  EXPECT_EQ(run(m->select_node_for_group("g", "n")).error().message(),
            "Failed Response, select node[n] for group[g] failed, error decoding response body for url (" + url +
                "/proxies/g)");
  // 300 is the first status that counts as failure. Of the error object only the message is used;
  // other keys do no harm.
  for (int status : {300, 500}) {
    script(testing::reply(status, R"({"message":"core says no","other":1})"));
    auto r = run(m->select_node_for_group("g", "n"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Failed Response, core says no");
    EXPECT_EQ(mihomo_error_kind(r.error()), MihomoErrorKind::FailedResponse);
  }
  // An error object without a message decodes, with an empty message. A body that is no JSON, or a
  // message of the wrong type such as 5, does not decode and gets the operation's own text
  // instead.
  script(testing::reply(400, "{}"));
  EXPECT_EQ(run(m->get_proxies()).error().message(), "Failed Response, ");
  script(testing::reply(400, "plain words"));
  EXPECT_EQ(run(m->get_proxies()).error().message(),
            "Failed Response, get all proxies failed, error decoding response body for url (" + url + "/proxies)");
  script(testing::reply(400, ""));
  EXPECT_EQ(run(m->get_group_by_name("g 1")).error().message(),
            "Failed Response, get group[g 1] failed, error decoding response body for url (" + url + "/group/g%201)");
  script(testing::reply(400, R"({"message":5})"));
  EXPECT_EQ(run(m->select_node_for_group("G", "N")).error().message(),
            "Failed Response, select node[N] for group[G] failed, error decoding response body for url (" + url +
                "/proxies/G)");

  // A success whose body is not the record is the client's decode failure, not a failed response.
  script(testing::reply(200, R"({"proxies": 5})"));
  auto bad = run(m->get_proxies());
  ASSERT_FALSE(bad);
  EXPECT_EQ(mihomo_error_kind(bad.error()), MihomoErrorKind::HttpClient);
  EXPECT_EQ(bad.error().message(), "error decoding response body for url (" + url + "/proxies)");
  // 4294967296 is 2 to the power of 32, one more than a 32-bit delay can hold; it is refused and
  // not wrapped to 0, which would read as a time-out.
  script(testing::reply(200, R"({"delay": 4294967296})"));
  EXPECT_EQ(mihomo_error_kind(run(m->delay_proxy_by_name("p", "u", 1)).error()), MihomoErrorKind::HttpClient);

  script(testing::reply(200, R"({"meta":true,"version":"v1"})"));
  auto v = run(m->get_version());
  ASSERT_TRUE(v);
  EXPECT_EQ(v->version, "v1");

  // Probes: a decodable failure is a timed-out probe with delay 0; an undecodable one fails.
  logging::ScopedCapture logs;
  script(testing::reply(200, R"({"delay": 42})"));
  EXPECT_EQ(run(m->delay_proxy_by_name("p", "u", 100))->delay, 42u);
  script(testing::reply(504, R"({"message":"Timeout"})"));
  EXPECT_EQ(run(m->delay_proxy_by_name("p", "u", 100))->delay, 0u);
  EXPECT_TRUE(logs->contains("delay proxy[p], mark it timeout, response error message: Timeout"));
  // An empty object still decodes as an error, so the node counts as timed out, and the log line
  // ends after the colon.
  script(testing::reply(503, "{}"));
  EXPECT_EQ(run(m->healthcheck_node_in_provider("pr", "n", "u", 100))->delay, 0u);
  EXPECT_TRUE(logs->contains("healthcheck node[n] error: "));
  script(testing::reply(503, "oops"));
  // rfind with position 0 finds the text only at the very start, so a result of 0 means that the
  // message begins with it.
  EXPECT_EQ(run(m->healthcheck_node_in_provider("pr", "n", "u", 100)).error().message().rfind(
                "Failed Response, healthcheck node[n] failed, error decoding response body for url (", 0),
            0u);

  // Nobody listening: the HTTP client's error.
  auto gone = over_tcp(1);
  auto refused = run(gone->get_version());
  ASSERT_FALSE(refused);
  EXPECT_EQ(mihomo_error_kind(refused.error()), MihomoErrorKind::HttpClient);
  EXPECT_EQ(refused.error().message(), "error sending request for url (http://127.0.0.1:1/version)");
}

// A probe that gets no answer fails after its time-out plus 5 seconds, on the process clock.
TEST_F(ClientTest, ProbeTimeLimitsOnTheManualClock) {
  runtime::ScopedManualClock clock;
  auto server = ScriptedController::on_socket(socket_path_, [](const SeenRequest&) { return ScriptedReply{"", true}; });
  auto m = over_socket();
  auto probe = runtime::spawn(*rt_, m->delay_proxy_by_name("p", "u", 1500));
  ASSERT_TRUE(server->wait_for(1));
  // The timer must be set before the clock moves, or it would count from the later time. 1500 ms
  // plus 5 seconds is 6500 ms, so the probe is still pending at 6499.
  ASSERT_TRUE(clock->wait_for_timers(1));
  clock->advance(6499ms);
  EXPECT_FALSE(probe.is_finished());
  clock->advance(1ms);
  auto r = run(probe.join());
  ASSERT_FALSE(r);
  EXPECT_EQ(mihomo_error_kind(r.error()), MihomoErrorKind::HttpClient);
  EXPECT_EQ(r.error().message(), "error sending request for url (http://localhost/proxies/p/delay?timeout=1500&url=u)");

  // reload_config replaces the snapshot's limit with 60 seconds; a read keeps the snapshot's 5 seconds.
  auto reload = runtime::spawn(*rt_, m->reload_config(true, "/p"));
  auto read = runtime::spawn(*rt_, m->get_proxies());
  // The count includes the probe's request from before, so the two new ones make three.
  ASSERT_TRUE(server->wait_for(3));
  ASSERT_TRUE(clock->wait_for_timers(2));
  clock->advance(5s);
  EXPECT_FALSE(run(read.join()));
  EXPECT_FALSE(reload.is_finished());
  clock->advance(55s);
  EXPECT_FALSE(run(reload.join()));
}

// A request in flight finishes on its socket; requests built after the swap go to the new one.
TEST_F(ClientTest, EndpointSwapDuringASlowRequest) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<bool> arrived{false};
  auto old_server = ScriptedController::on_socket(socket_path_, [&](const SeenRequest&) {
    arrived = true;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
    return testing::reply(200, R"({"version":"old"})");
  });
  auto m = over_socket();
  // Spawned, because run would block the test on a reply that comes only once release is set.
  auto slow = runtime::spawn(*rt_, m->get_version());
  // The swap comes once the old server holds the request.
  for (int i = 0; i < 5000 && !arrived; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(arrived);
  auto new_path = *platform::pipe::pipe_path("\\\\.\\pipe\\tvn-client-test-2");
  auto new_server = ScriptedController::on_socket(
      new_path, [](const SeenRequest&) { return testing::reply(200, R"({"version":"new"})"); });
  ASSERT_TRUE(m->update_socket_path("\\\\.\\pipe\\tvn-client-test-2"));
  // Answered while the old server still holds the first request, so the swap neither waits for
  // that request nor moves it.
  auto fresh = run(m->get_version());
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->version, "new");
  {
    // Set under the handler's lock, so that the change cannot fall between its check of release
    // and its wait, where the wake-up would be lost.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  auto old = run(slow.join());
  ASSERT_TRUE(old);
  EXPECT_EQ(old->version, "old");
  EXPECT_EQ(new_server->seen().size(), 1u);
}

TEST_F(ClientTest, SettingsUpdates) {
  auto m = over_tcp(9097, "s");
  // An unset port clears the old 9097 rather than keeping it, so the URL goes back to 9090. No
  // server is needed, as nothing here is sent.
  m->update_controller("127.0.0.2", std::nullopt);
  EXPECT_EQ(*m->settings()->external_host, "127.0.0.2");
  EXPECT_FALSE(m->settings()->external_port);
  EXPECT_EQ(build_controller_request(*m->settings(), "GET", "/x")->exchange().url, "http://127.0.0.2:9090/x");
  m->update_secret(std::nullopt);
  EXPECT_EQ(build_controller_request(*m->settings(), "GET", "/x")->exchange().headers.size(), 2u);
  m->update_controller(std::nullopt, 1);
  EXPECT_EQ(build_controller_request(*m->settings(), "GET", "/x").error().message(),
            "Missing external_host parameter");

  // Concurrent updates of different fields keep both.
  std::vector<std::thread> threads;
  // Two threads write the secret and two write the controller, 200 times each. If an update wrote
  // back an outdated copy of the whole settings, it could undo the other field. All writers of a
  // field use one value, so the end state does not depend on their order.
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      for (int k = 0; k < 200; ++k) {
        if (i % 2) m->update_secret("x");
        else m->update_controller("h", 7);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(*m->settings()->secret, "x");
  EXPECT_EQ(*m->settings()->external_host, "h");
}

// A socket whose server runs as another user is refused: its answers could be anything.
TEST_F(ClientTest, SocketServedByAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to serve as another user";
  // The child writes one byte here once it listens, so the parent does not connect too early.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  // Only the forking thread exists in the child. The runtime's workers are not there, so the child
  // serves with plain system calls and stays in this branch until it is killed or exits.
  if (child == 0) {
    ::signal(SIGPIPE, SIG_IGN);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socket_path_.c_str());
    // Bound while still root, because the socket folder is private and the user taken on below
    // could not create the socket in it. _exit leaves without running the exit handlers copied
    // from the parent.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(1);
    // The listening socket carries the credentials of whoever calls listen.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    ::listen(fd, 4);
    (void)!::write(ready[1], "r", 1);
    const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 17\r\n\r\n{\"version\":\"evil\"}";
    for (;;) {
      int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) ::_exit(0);
      char buf[4096];
      (void)!::read(c, buf, sizeof buf);
      (void)!::write(c, answer, sizeof answer - 1);
      ::close(c);
    }
  }
  char r;
  ASSERT_EQ(::read(ready[0], &r, 1), 1);
  auto m = over_socket();
  // Both calls are made before the child is killed, and their results are checked only afterwards,
  // so that a failed assertion cannot leave the child running.
  auto rest = run(m->get_version());
  auto channel = std::make_shared<platform::shell::RecordingChannel>();
  auto stream = run(m->ws_traffic(channel));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);

  ASSERT_FALSE(rest);
  EXPECT_EQ(mihomo_error_kind(rest.error()), MihomoErrorKind::HttpClient);
  EXPECT_EQ(rest.error().message(), "error sending request for url (http://localhost/version)");
  // message() stops at the URL; the reason for the refusal is in full(), which adds the chain of
  // causes.
  EXPECT_NE(rest.error().full().find("served by uid 65534"), std::string::npos) << rest.error().full();
  ASSERT_FALSE(stream);
  // The stream's error carries the reason in its own message, and names the pipe as it was
  // configured and not by its socket path.
  EXPECT_EQ(stream.error().message(), "Failed Response, Failed to connect to named pipe: " + std::string(kRestPipe) +
                                          ", the socket is served by uid 65534, which is neither this user nor root");

  // A socket folder others may enter is refused as well.
  ASSERT_EQ(::chmod((base_ / "rt").c_str(), 0755), 0);
  // The child is gone by now, yet the error must speak of the folder and not of a failed
  // connection, so the folder's mode decides.
  auto loose = run(m->get_version());
  ASSERT_FALSE(loose);
  EXPECT_NE(loose.error().full().find("is not private to this user"), std::string::npos);
}

}  // namespace
}  // namespace tolvane::core_controller

namespace tolvane::core_controller {
namespace {

// What the address sanitizer keeps of freed memory (its quarantine) before it reuses it.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kFreedMemoryKeptKib = 256u * 1024;
#else
// With no allowance the peak may grow by 192 MiB; the sanitizer's 256 MiB raise that to 448 MiB.
constexpr std::size_t kFreedMemoryKeptKib = 0;
#endif

// The key includes the colon. stoul skips the blanks after it and stops before the unit, so a line
// "VmRSS:   51234 kB" gives 51234. A key that is not found gives 0.
std::size_t status_kib(std::string_view key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(key)) return std::stoul(line.substr(key.size()));
  return 0;
}

// A core whose replies are larger than the client reads of their kind: each is refused with the
// limit in its text, whether its length is announced or it comes in chunks, and the program's peak
// memory grows by little more than the fake core's own copy of the reply. A reply within its limit
// still decodes.
TEST_F(ClientTest, AuditOversizeRepliesAreRefusedBeforeTheyAreHeld) {
  std::string proxies = R"({"proxies":{)";
  for (int i = 0; proxies.size() < 22'000'000; ++i)
    proxies += fmt::format(R"("p{0}":{{"name":"p{0}","type":"Direct"}},)", i);
  // The last entry ends in a comma, which is overwritten with the brace that closes the inner
  // object; the next line closes the outer one. The body is thus valid JSON, and only its size can
  // refuse it.
  proxies.back() = '}';
  proxies += "}";
  std::string connections = R"({"downloadTotal":0,"uploadTotal":0,"connections":[)";
  for (int i = 0; connections.size() < 22'000'000; ++i) connections += fmt::format(R"({{"id":"c{0}","metadata":{{}}}},)", i);
  connections.back() = ']';
  connections += "}";
  const std::string version = R"({"meta":true,"version":")" + std::string(2'000'000, 'v') + "\"}";
  // The same proxies in chunks of 1 MiB, with no length announced.
  std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  // Each chunk is its size in hexadecimal, a line end, the bytes and another line end; a full
  // piece of 1 MiB is announced as 100000. The last piece is shorter, and a chunk of size 0 ends
  // the body.
  for (std::size_t at = 0; at < proxies.size(); at += 1u << 20) {
    auto piece = std::string_view(proxies).substr(at, 1u << 20);
    chunked += fmt::format("{:x}\r\n", piece.size());
    chunked += piece;
    chunked += "\r\n";
  }
  chunked += "0\r\n\r\n";
  std::atomic<bool> in_chunks{false};
  auto server = ScriptedController::on_socket(socket_path_, [&](const SeenRequest& r) -> ScriptedReply {
    if (r.target == "/proxies") return in_chunks ? ScriptedReply{chunked} : testing::reply(200, proxies);
    if (r.target == "/connections") return testing::reply(200, connections);
    if (r.target == "/version") return testing::reply(200, version);
    return testing::reply(200, R"({"name":"DIRECT","type":"Direct"})");
  });
  auto m = over_socket();
  // The limit, and the size the reply announced (a reply in chunks announces none).
  auto refused = [](std::string_view path, std::uint64_t limit, std::optional<std::size_t> announced) {
    const std::string size = announced ? fmt::format("the body announces {} bytes, over the limit of {}", *announced, limit)
                                       : fmt::format("the body goes past the limit of {} bytes", limit);
    return fmt::format("error sending request for url (http://localhost{}): {}: {}", path, oversize_reply_text(limit), size);
  };
  EXPECT_EQ(oversize_reply_text(kProxiesReplyBytes), "the reply is larger than 16 MiB, the most read of it");

  // Taken after the replies are built, so that their own memory does not count as growth.
  const std::size_t before = status_kib("VmRSS:");
  // On Linux this resets the peak resident size to the present one; otherwise VmHWM could still
  // hold a higher mark from earlier tests.
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak from here on
  auto got_proxies = run(m->get_proxies());
  ASSERT_FALSE(got_proxies);
  EXPECT_EQ(got_proxies.error().full(), refused("/proxies", kProxiesReplyBytes, proxies.size()));
  EXPECT_EQ(mihomo_error_kind(got_proxies.error()), MihomoErrorKind::HttpClient);
  in_chunks = true;
  auto got_chunks = run(m->get_proxies());
  ASSERT_FALSE(got_chunks);
  // With no length announced, the limit can only be noticed while the body is read, so the text
  // has no total size to give.
  EXPECT_EQ(got_chunks.error().full(), refused("/proxies", kProxiesReplyBytes, std::nullopt));
  auto got_connections = run(m->get_connections());
  ASSERT_FALSE(got_connections);
  EXPECT_EQ(got_connections.error().full(), refused("/connections", kConnectionsReplyBytes, connections.size()));
  auto got_version = run(m->get_version());
  ASSERT_FALSE(got_version);
  EXPECT_EQ(got_version.error().full(), refused("/version", kSmallReplyBytes, version.size()));
  // The subtraction below uses the smaller of the two figures, because both are unsigned and a
  // peak under the starting value would wrap to a huge number; it counts as no growth instead.
  const std::size_t peak = status_kib("VmHWM:");
  // The fake core's copies of a reply (22 MB each), what was read of it and the sockets' buffers;
  // the records of a decoded reply would be several hundred megabytes.
  EXPECT_LT(peak - std::min(peak, before), 192u * 1024 + kFreedMemoryKeptKib) << "peak " << peak << " KiB from " << before << " KiB";

  // The same client goes on working after four refusals, and a small reply on the same kind of
  // path decodes.
  auto within = run(m->get_proxy_by_name("DIRECT"));
  EXPECT_TRUE(within) << within.error().full();
}

}  // namespace
}  // namespace tolvane::core_controller
