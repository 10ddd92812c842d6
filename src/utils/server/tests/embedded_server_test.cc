#include "src/utils/server/embedded-server.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "libs/logging/capture.h"
#include "libs/runtime/manual-clock.h"
#include "libs/runtime/runtime.h"
#include "libs/test-support/clock-waits.h"
#include "libs/transport/http-client.h"
#include "platform/shell/recording/recording-shell.h"
#include "src/notify/handle.h"
#include "src/utils/server/route-services.h"
#include "src/utils/server/tests/route-double.h"
#include "src/utils/server/routes.h"

namespace tolvane::utils::server {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

const std::string kToken(64, 'a');

struct Reply {
  unsigned status = 0;
  std::string body;
  std::optional<std::string> content_type;
};

// A plain blocking HTTP/1.1 client on its own io_context, as a second start or the system's PAC
// fetcher would be.
class Client {
 public:
  explicit Client(std::uint16_t port) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  }
  Reply request(const std::string& method, const std::string& target, std::optional<std::string> token = std::nullopt,
                bool keep_alive = false) {
    send(method, target, std::move(token), keep_alive);
    return receive();
  }
  void send(const std::string& method, const std::string& target, std::optional<std::string> token, bool keep_alive) {
    transport::Request req;
    req.method = method;
    req.target = target;
    req.fields.set("Host", "127.0.0.1");
    if (token) req.fields.set(kInstanceTokenHeader, *token);
    req.keep_alive = keep_alive;
    auto written = transport::write_request_now(socket_, req);
    if (!written) throw std::runtime_error(written.error().full());
  }
  Reply receive() {
    auto res = transport::read_response_now(socket_, carry_);
    if (!res) throw std::runtime_error(res.error().full());
    Reply r{res->status, res->body, std::nullopt};
    if (auto type = res->fields.find("Content-Type")) r.content_type = std::string(*type);
    return r;
  }
  // True when the server closed the connection (a read ends with EOF or a reset).
  bool closed_by_server() {
    char byte;
    boost::system::error_code ec;
    socket_.read_some(asio::buffer(&byte, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  std::string carry_;
};

bool port_refuses(std::uint16_t port) {
  asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  return ec == asio::error::connection_refused;
}

class EmbeddedServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = std::make_shared<runtime::Runtime>(runtime::Sizing{2, 4});
    previous_ = runtime::install_shared(runtime_);
  }
  void TearDown() override {
    server_.reset();  // a server still running stops with its object
    // The dropped signal stops it; it ends before its runtime does, or its tasks would be left
    // unfinished.
    if (handle_.valid()) { EXPECT_TRUE(server_ended(handle_)); }
    runtime_->shutdown();
    runtime::install_shared(previous_);
  }

  // Binds 127.0.0.1 on a free port and starts the server there.
  std::uint16_t start() {
    tcp::acceptor acceptor(runtime_->executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    auto port = acceptor.local_endpoint().port();
    handle_ = server_->spawn(std::move(acceptor), kToken, routes_);
    return port;
  }
  // Waits for the server task to end (real time, bounded); false when it still runs.
  bool server_ended(runtime::JoinHandle<void>& handle, std::chrono::seconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!handle.is_finished()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }

  logging::ScopedCapture logs_;
  notify::HandleRoot handle_root_;
  std::shared_ptr<runtime::Runtime> runtime_;
  std::shared_ptr<runtime::Runtime> previous_;
  runtime::JoinHandle<void> handle_;
  std::shared_ptr<RouteDouble> routes_ = std::make_shared<RouteDouble>();
  std::optional<EmbeddedServer> server_{std::in_place};
};

TEST_F(EmbeddedServerTest, RoutesAnswerOverTheSocket) {
  auto restored = std::make_shared<std::promise<void>>();
  auto linked = std::make_shared<std::promise<std::string>>();
  routes_->restore = [restored] { restored->set_value(); };
  routes_->link = [linked](std::string link) -> runtime::Task<void> {
    linked->set_value(std::move(link));
    co_return;
  };
  routes_->port = []() -> runtime::Task<std::uint16_t> { co_return 7897; };
  auto port = start();
  Client c(port);
  const std::string plain = "text/plain; charset=utf-8";

  // Before the ready event both hand-over routes answer "starting" and do nothing.
  auto r = c.request("GET", "/commands/visible", kToken, true);
  EXPECT_EQ(r.status, 503u);
  EXPECT_EQ(r.body, "starting");
  EXPECT_EQ(r.content_type, plain);
  r = c.request("GET", "/commands/scheme?param=clash%3A%2F%2Fa", kToken, true);
  EXPECT_EQ(r.status, 503u);
  EXPECT_EQ(r.body, "starting");

  server_->flags().app_ready = true;
  r = c.request("GET", "/commands/visible", kToken, true);
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "ok");
  EXPECT_EQ(r.content_type, plain);
  EXPECT_EQ(restored->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

  r = c.request("POST", "/commands/scheme?x=1&param=clash%3A%2F%2Finstall%20config", kToken, true);
  EXPECT_EQ(r.status, 200u);
  auto link = linked->get_future();
  ASSERT_EQ(link.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(link.get(), "clash://install config");

  r = c.request("GET", "/commands/visible", std::string(63, 'a') + "b", true);
  EXPECT_EQ(r.status, 404u);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.content_type, std::nullopt);
  r = c.request("GET", "/commands/scheme?param=clash%3A%2F%2Fsecret-token&param=x", kToken, true);
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.body, "Invalid query string");
  EXPECT_EQ(r.content_type, plain);
  r = c.request("GET", "/elsewhere", std::string("caf\xc3\xa9"), true);
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.body, "Invalid request header \"x-instance-token\"");

  // PAC: closed while the core is stopped, then the script with the mixed port, for any method.
  r = c.request("GET", "/commands/pac", std::nullopt, true);
  EXPECT_EQ(r.status, 503u);
  EXPECT_EQ(r.body, "PAC endpoint is inactive");
  EXPECT_EQ(r.content_type, std::nullopt);
  server_->flags().pac_endpoint_active = true;
  for (std::string verb : {"GET", "POST"}) {
    r = c.request(verb, "/commands/pac", std::string("bad\xff"), true);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, fill_pac_script(kDefaultPacScript, 7897));
    EXPECT_EQ(r.body.size(), 105u);
    EXPECT_EQ(r.content_type, "application/x-ns-proxy-autoconfig");
  }
  routes_->pac = []() -> runtime::Task<std::optional<std::string>> {
    co_return std::string("function FindProxyForURL() { return \"DIRECT\"; }");
  };
  r = c.request("GET", "/commands/pac");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "function FindProxyForURL() { return \"DIRECT\"; }");
  // A control byte in a header cannot be framed at all: the parser's plain 400, then the end.
  Client raw(port);
  r = raw.request("GET", "/commands/pac", std::string("bad\x01"), true);
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.body, "");
  EXPECT_TRUE(raw.closed_by_server());
  // The refusals are logged at debug level.
  EXPECT_TRUE(logs_->contains("embedded server answered 404"));
  EXPECT_TRUE(logs_->contains("embedded server answered 400 Invalid query string to /commands/scheme"));
  EXPECT_FALSE(logs_->contains("secret-token"));
}

TEST_F(EmbeddedServerTest, ShutdownWithoutConnectionsEndsAtOnceAndOnlyOnce) {
  auto port = start();
  EXPECT_EQ(Client(port).request("GET", "/nowhere").status, 404u);
  server_->shutdown();
  ASSERT_TRUE(server_ended(handle_));
  EXPECT_TRUE(port_refuses(port));
  server_->shutdown();
  int lines = 0;
  for (const auto& l : logs_->lines())
    if (l.message == "[Window] shutting down embedded server") ++lines;
  EXPECT_EQ(lines, 2);
  EXPECT_TRUE(logs_->contains("[Window] shutdown signal received, starting graceful shutdown"));
}

TEST_F(EmbeddedServerTest, InFlightRequestFinishesAndIdleConnectionCloses) {
  auto entered = std::make_shared<std::promise<void>>();
  auto release = std::make_shared<runtime::OneShot<bool>>();
  routes_->port = [entered, release]() -> runtime::Task<std::uint16_t> {
    entered->set_value();
    co_await release->wait();
    co_return 1234;
  };
  server_->flags().pac_endpoint_active = true;
  auto port = start();

  Client idle(port);
  EXPECT_EQ(idle.request("GET", "/nowhere", std::nullopt, true).status, 404u);
  Client busy(port);
  busy.send("GET", "/commands/pac", std::nullopt, true);
  ASSERT_EQ(entered->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

  server_->shutdown();
  EXPECT_TRUE(idle.closed_by_server());
  EXPECT_FALSE(handle_.is_finished());
  release->set(true);
  auto r = busy.receive();
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, fill_pac_script(kDefaultPacScript, 1234));
  EXPECT_TRUE(busy.closed_by_server());
  EXPECT_TRUE(server_ended(handle_));
  EXPECT_TRUE(port_refuses(port));
}

TEST_F(EmbeddedServerTest, SecondSpawnStopsItselfAndFirstKeepsServing) {
  auto first_port = start();
  auto first = std::move(handle_);
  auto second_port = start();
  EXPECT_TRUE(server_ended(handle_));
  EXPECT_TRUE(port_refuses(second_port));
  EXPECT_EQ(Client(first_port).request("GET", "/nowhere").status, 404u);
  server_->shutdown();
  EXPECT_TRUE(server_ended(first));
}

TEST_F(EmbeddedServerTest, PortSlotAndReservationCheck) {
  server_->shutdown();  // never spawned: only the log line
  EXPECT_TRUE(logs_->contains("[Window] shutting down embedded server"));
  EXPECT_EQ(server_->require_port().error().full(), "embedded server port is not initialized");
  server_->check_reserved();
  EXPECT_TRUE(logs_->contains("[Window] embedded server was not reserved during singleton check"));
  logs_->clear();
  EXPECT_TRUE(server_->set_port(4321));
  EXPECT_FALSE(server_->set_port(1111));
  EXPECT_EQ(*server_->require_port(), 4321);
  server_->check_reserved();
  EXPECT_FALSE(logs_->contains("embedded server was not reserved"));
}

TEST_F(EmbeddedServerTest, SilentConnectionIsClosedAfterTheReadLimit) {
  runtime::ScopedManualClock clock;
  auto port = start();
  Client silent(port);
  ASSERT_TRUE(clock->wait_for_timers(1));
  clock->advance(std::chrono::seconds(29));
  EXPECT_EQ(Client(port).request("GET", "/nowhere").status, 404u);  // still serving
  clock->advance(std::chrono::seconds(1));
  EXPECT_TRUE(silent.closed_by_server());
}

TEST_F(EmbeddedServerTest, AcceptFailurePausesOneSecondAndServingGoesOn) {
  runtime::ScopedManualClock clock;
  auto port = start();
  asio::io_context io;
  tcp::socket client(io);
  client.open(tcp::v4());
  // A limit of no descriptors makes the server's accept fail with EMFILE. A limit at the lowest free
  // descriptor would not hold: the last test's runtime may still close its descriptors on a thread
  // of its own, and the accept would then take one of those.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  // Put back however the wait below ends: a limit left at none fails every later test of the program.
  struct Restore {
    explicit Restore(rlimit l) : limit(l) {}
    Restore(const Restore&) = delete;
    Restore& operator=(const Restore&) = delete;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
    rlimit limit;
  };
  std::optional<Restore> restore;
  rlimit tight = old;
  tight.rlim_cur = 0;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  restore.emplace(old);
  client.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  // The failed accept is logged, then its pause is parked. Both are waited for: run whole, a task
  // another test left may park a timer of its own on this clock, which must not pass for the pause.
  const auto accept_failed = [&] {
    for (const auto& l : logs_->lines())
      if (l.level == logging::Level::Error && l.message.starts_with("[Window] accept error: ")) return true;
    return false;
  };
  ASSERT_TRUE(test_support::eventually(accept_failed));
  ASSERT_TRUE(clock->wait_for_timer_due_within(std::chrono::seconds(1)));
  restore.reset();

  transport::Request req;
  req.target = "/nowhere";
  req.fields.set("Host", "127.0.0.1");
  ASSERT_TRUE(transport::write_request_now(client, req));
  clock->advance(std::chrono::milliseconds(999));
  client.non_blocking(true);
  char byte;
  boost::system::error_code ec;
  client.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::would_block);  // not accepted yet: nothing answered
  client.non_blocking(false);
  clock->advance(std::chrono::milliseconds(1));
  std::string carry;
  auto res = transport::read_response_now(client, carry);
  ASSERT_TRUE(res) << res.error().full();
  EXPECT_EQ(res->status, 404u);
}

// A quit that ends the runtime without the server's shutdown (the shell's own exit) leaves the
// server waiting on its signal. The program ends the runtime, then the program object with its
// server (which drops the signal onto the stopped runtime), then the runtime is freed and the
// process exits: none of it may complete the signal onto a freed executor.
TEST(ReviewSanitize, AServerLeftRunningWhenItsRuntimeEndsLetsTheProcessExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto rt = std::make_shared<runtime::Runtime>(runtime::Sizing{2, 4});
        auto previous = runtime::install_shared(rt);
        auto server = std::make_unique<EmbeddedServer>();
        tcp::acceptor acceptor(rt->executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        auto port = acceptor.local_endpoint().port();
        auto serving = server->spawn(std::move(acceptor), kToken);
        if (Client(port).request("GET", "/nowhere").status != 404) std::_Exit(2);
        runtime::install_shared(previous);
        rt->shutdown();
        server.reset();
        rt.reset();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(RestoreWindow, ShowsTheMainWindowThroughTheShell) {
  logging::ScopedCapture logs;
  notify::HandleRoot root;
  restore_window_for_secondary_instance();  // no handle yet: only the log line
  EXPECT_TRUE(logs->contains("[Window] Restoring the application window from a secondary instance"));

  auto app = platform::shell::RecordingApp::create();
  auto window = app->add_window("main");
  window->set_minimized(true);
  ASSERT_TRUE(window->hide());
  notify::Handle::init(app->handle());
  restore_window_for_secondary_instance();
  EXPECT_TRUE(*window->is_visible());
  EXPECT_FALSE(*window->is_minimized());
  auto calls = window->calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "set_focus"), calls.end());

  app->end_loop();
  restore_window_for_secondary_instance();  // the loop has ended: returns without waiting
}

}  // namespace
}  // namespace tolvane::utils::server
