#include "src/utils/instance/app-init.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <optional>
#include <memory>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "libs/logging/capture.h"
#include "libs/runtime/manual-clock.h"
#include "libs/runtime/runtime.h"
#include "libs/test-support/temp-dir.h"
#include "src/utils/instance/instance-record.h"
#include "src/utils/instance/singleton-lock.h"
#include "src/utils/server/embedded-server.h"
#include "src/utils/server/route-services.h"
#include "src/utils/server/tests/route-double.h"

namespace tolvane::utils::instance {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Moves the manual clock by `step` each time a timer is parked, until `pending` is ready; the
// number of steps taken.
template <class T>
int drive(runtime::ManualClock& clock, std::future<T>& pending, std::chrono::nanoseconds step, int max_steps) {
  int steps = 0;
  while (pending.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready && steps < max_steps) {
    if (clock.wait_for_timers(1, std::chrono::milliseconds(5))) {
      clock.advance(step);
      ++steps;
    }
  }
  return steps;
}

// A running copy that answers every request with 404 and closes, on a thread and io_context of its
// own: it keeps no timers on the process clock, so a test driving that clock sees only its own.
class RefusingCopy {
 public:
  RefusingCopy() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~RefusingCopy() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // The requests read so far; each is counted before its answer goes out.
  int refused() const { return refused_.load(); }

 private:
  struct Exchange {
    explicit Exchange(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;
    asio::streambuf in;
  };
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      if (ec) return;
      auto x = std::make_shared<Exchange>(std::move(socket));
      asio::async_read_until(x->socket, x->in, "\r\n\r\n", [this, x](boost::system::error_code read_ec, std::size_t) {
        if (read_ec) return;
        ++refused_;
        static const std::string kRefusal = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        asio::async_write(x->socket, asio::buffer(kRefusal), [x](boost::system::error_code, std::size_t) {
          boost::system::error_code ignored;
          x->socket.close(ignored);
        });
      });
      accept();
    });
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<int> refused_{0};
  std::thread thread_;
};

TEST(HandOverTarget, FirstArgumentDecidesTheRoute) {
  EXPECT_EQ(hand_over_target(std::nullopt), "/commands/visible");
  EXPECT_EQ(hand_over_target(std::string("--flag")), "/commands/visible");
  EXPECT_EQ(hand_over_target(std::string("clash-zelto://install")), "/commands/visible");
  EXPECT_EQ(hand_over_target(std::string("Clash://install")), "/commands/visible");
  EXPECT_EQ(hand_over_target(std::string("clash://install-config?url=https://a.b/c d&n=é")),
            "/commands/scheme?param=clash%3A%2F%2Finstall-config%3Furl%3Dhttps%3A%2F%2Fa.b%2Fc+d%26n%3D%C3%A9");
  EXPECT_EQ(form_urlencode("aZ09*-._ ~+"), "aZ09*-._+%7E%2B");
}

class AppInitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = std::make_shared<runtime::Runtime>(runtime::Sizing{2, 4});
    previous_ = runtime::install_shared(runtime_);
  }
  void TearDown() override {
    state_.reset();  // releases the lock and stops the server
    runtime_->shutdown();
    runtime::install_shared(previous_);
  }
  AppInitOptions options(std::vector<std::string> args = {}) {
    AppInitOptions o;
    o.home_dir = [home = home_]() -> Result<fs::path> { return home; };
    o.args = std::move(args);
    o.routes = routes_;
    return o;
  }
  Result<AppInitOutcome> run(AppInitOptions o) { return runtime::block_on(*runtime_, app_init(*state_, std::move(o))); }
  // Runs app_init on the runtime without waiting for it.
  std::future<Result<AppInitOutcome>> start(AppInitOptions o) {
    return std::async(std::launch::async, [this, o = std::move(o)]() mutable { return run(std::move(o)); });
  }
  // Holds the lock as another running copy would.
  UniqueFd hold_lock() {
    auto fd = open_current_user_lock_file(home_ / kInstanceLockName);
    EXPECT_TRUE(fd);
    EXPECT_EQ(*try_lock_singleton(fd->get()), LockAttempt::Acquired);
    return std::move(*fd);
  }
  static std::uint16_t free_port() {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    return a.local_endpoint().port();
  }

  logging::ScopedCapture logs_;
  test_support::TempDir tmp_{"tvn-appinit"};
  const fs::path home_ = tmp_.path / "home";  // not there yet, as on a first start
  std::shared_ptr<runtime::Runtime> runtime_;
  std::shared_ptr<server::RouteDouble> routes_ = std::make_shared<server::RouteDouble>();
  std::optional<InstanceState> state_{std::in_place};
  std::shared_ptr<runtime::Runtime> previous_;
};

TEST_F(AppInitTest, FirstStartTakesTheLockWritesTheRecordAndServes) {
  auto outcome = run(options());
  ASSERT_TRUE(outcome) << outcome.error().full();
  EXPECT_EQ(*outcome, AppInitOutcome::Continue);
  auto record = read_instance_record(home_ / kInstanceRecordName);
  ASSERT_TRUE(record) << record.error().full();
  EXPECT_NE(record->port, 0);
  EXPECT_EQ(record->token.size(), 64u);
  EXPECT_EQ(state_->server.port(), record->port);
  EXPECT_TRUE(state_->lock.stored());
  EXPECT_TRUE(logs_->contains("[Setup] 开始检查单例实例..."));
  for (const auto& l : logs_->lines())
    if (l.message.find("开始检查单例实例") != std::string::npos) { EXPECT_EQ(l.file, "src/app-init.cc"); }

  // The server answers the record's token only.
  auto ok = runtime::block_on(*runtime_, send_hand_over(record->port, "/commands/visible", record->token));
  ASSERT_TRUE(ok) << ok.error().full();
  EXPECT_EQ(*ok, 503u);  // not ready yet
  auto wrong = runtime::block_on(*runtime_, send_hand_over(record->port, "/commands/visible", std::string(64, '0')));
  EXPECT_EQ(*wrong, 404u);
}

TEST_F(AppInitTest, SecondStartHandsOverTheWindowOrTheDeepLink) {
  auto restored = std::make_shared<std::atomic<int>>(0);
  auto links = std::make_shared<std::promise<std::string>>();
  routes_->restore = [restored] { ++*restored; };
  routes_->link = [links](std::string link) -> runtime::Task<void> {
    links->set_value(std::move(link));
    co_return;
  };
  ASSERT_EQ(*run(options()), AppInitOutcome::Continue);
  state_->server.flags().app_ready = true;
  auto before = read_instance_record(home_ / kInstanceRecordName);

  auto second = run(options());
  ASSERT_TRUE(second) << second.error().full();
  EXPECT_EQ(*second, AppInitOutcome::Exit);
  auto third = run(options({"clash-zelto://install?url=x"}));
  EXPECT_EQ(*third, AppInitOutcome::Exit);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (restored->load() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(restored->load(), 2);

  auto fourth = run(options({"clash://install-config?url=https://sub.example/a b", "ignored"}));
  EXPECT_EQ(*fourth, AppInitOutcome::Exit);
  auto link = links->get_future();
  ASSERT_EQ(link.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(link.get(), "clash://install-config?url=https://sub.example/a b");
  // The second copies never touch the record.
  EXPECT_EQ(read_instance_record(home_ / kInstanceRecordName)->token, before->token);
}

// A link of the longest length handed over, every byte of it one that encodes to three, reaches
// the first copy whole; a longer one is refused at once with its length, without any attempt.
TEST_F(AppInitTest, AuditLongLinkReachesTheFirstCopyOrIsRefusedAtOnce) {
  auto links = std::make_shared<std::promise<std::string>>();
  routes_->link = [links](std::string link) -> runtime::Task<void> {
    links->set_value(std::move(link));
    co_return;
  };
  ASSERT_EQ(*run(options()), AppInitOutcome::Continue);
  state_->server.flags().app_ready = true;

  const std::string prefix = "clash://install-config?url=https://sub.example/";
  const std::string longest = prefix + std::string(server::kHandOverLinkLimit - prefix.size(), '~');
  auto handed = run(options({longest}));
  ASSERT_TRUE(handed) << handed.error().full();
  EXPECT_EQ(*handed, AppInitOutcome::Exit);
  auto link = links->get_future();
  ASSERT_EQ(link.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(link.get(), longest);

  // On the manual clock a start that went on trying would never come back.
  runtime::ScopedManualClock clock;
  auto pending = start(options({longest + "~"}));
  const bool at_once = pending.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!at_once) drive(*clock, pending, kHandOverPause, 1000);
  EXPECT_TRUE(at_once);
  auto refused = pending.get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full(), fmt::format("the link is {} bytes long; a running instance takes links of at most {} bytes",
                                                longest.size() + 1, server::kHandOverLinkLimit));
}

TEST_F(AppInitTest, RecordedPortIsReusedWhenFreeElseReplaced) {
  auto port = free_port();
  ASSERT_TRUE(write_instance_record(home_ / kInstanceRecordName, {port, "stale"}));
  ASSERT_EQ(*run(options()), AppInitOutcome::Continue);
  EXPECT_EQ(*state_->server.port(), port);
  EXPECT_EQ(read_instance_record(home_ / kInstanceRecordName)->port, port);
  EXPECT_NE(read_instance_record(home_ / kInstanceRecordName)->token, "stale");
}

TEST_F(AppInitTest, RecordedPortTakenByAnotherProgram) {
  asio::io_context io;
  tcp::acceptor squatter(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto taken = squatter.local_endpoint().port();
  ASSERT_TRUE(write_instance_record(home_ / kInstanceRecordName, {taken, "stale"}));
  ASSERT_EQ(*run(options()), AppInitOutcome::Continue);
  EXPECT_NE(*state_->server.port(), taken);
  EXPECT_EQ(read_instance_record(home_ / kInstanceRecordName)->port, *state_->server.port());
}

TEST_F(AppInitTest, HolderWithoutRecordRetriesForTwentySecondsThenFails) {
  runtime::ScopedManualClock clock;
  auto holder = hold_lock();
  auto pending = start(options());
  int pauses = drive(*clock, pending, kHandOverPause, 1000);
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "another app instance is starting");
  EXPECT_EQ(pauses, 400);  // 401 attempts, 50 ms apart
  EXPECT_FALSE(state_->lock.stored());
}

TEST_F(AppInitTest, RefusedHandOverRetriesUntilTheWaitLimit) {
  runtime::ScopedManualClock clock;
  // A running copy that refuses every hand-over (its token does not match the record): every attempt
  // gets 404. It answers outside the runtime, so the only timers on the clock are this start's own.
  auto holder = hold_lock();
  RefusingCopy running;
  ASSERT_TRUE(write_instance_record(home_ / kInstanceRecordName, {running.port(), std::string(64, '0')}));
  auto pending = start(options());
  // A step of one second once an attempt's 404 has come and its 50 ms pause is parked (its 500 ms
  // request limit may still be leaving the clock): each step ends one refused attempt, and the 20 s
  // limit ends the wait long before 401 attempts.
  int steps = 0;
  while (pending.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready && steps < 200) {
    if (clock->wait_for_timer_due_within(kHandOverPause, std::chrono::milliseconds(5))) {
      clock->advance(std::chrono::seconds(1));
      ++steps;
    }
  }
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "another app instance is starting");
  EXPECT_EQ(steps, 20);
  EXPECT_EQ(running.refused(), 20);
}

TEST_F(AppInitTest, HolderEndsDuringTheWaitAndThisCopyBecomesFirst) {
  runtime::ScopedManualClock clock;
  auto holder = hold_lock();
  auto pending = start(options());
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(clock->wait_for_timers(1));
    clock->advance(kHandOverPause);
  }
  holder.reset();
  drive(*clock, pending, kHandOverPause, 1000);
  auto r = pending.get();
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(*r, AppInitOutcome::Continue);
  EXPECT_TRUE(state_->lock.stored());
  EXPECT_TRUE(state_->server.port());
}

TEST_F(AppInitTest, StartUpFailuresNameTheStep) {
  fs::create_directories(home_);
  fs::create_symlink(home_ / "elsewhere", home_ / kInstanceLockName);
  auto r = run(options());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "failed to initialize singleton lock: current-user lock is not an ordinary, single-link file");
  fs::remove(home_ / kInstanceLockName);

  AppInitOptions no_home;
  no_home.home_dir = []() -> Result<fs::path> { return fail("Failed to get the app home directory"); };
  no_home.args = std::vector<std::string>{};
  auto h = run(no_home);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().full(), "failed to resolve singleton instance record path: Failed to get the app home directory");
  EXPECT_FALSE(state_->lock.stored());
  EXPECT_FALSE(state_->server.port());
}

TEST_F(AppInitTest, HandOverRequestHasItsOwnTimeLimit) {
  runtime::ScopedManualClock clock;
  // A listener that accepts but never answers.
  asio::io_context io;
  tcp::acceptor silent(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto port = silent.local_endpoint().port();
  auto pending = std::async(std::launch::async, [&] {
    return runtime::block_on(*runtime_, send_hand_over(port, "/commands/visible", "t"));
  });
  ASSERT_TRUE(clock->wait_for_timers(1));
  clock->advance(std::chrono::milliseconds(499));
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  clock->advance(std::chrono::milliseconds(1));
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::Timeout));

  auto bad = runtime::block_on(*runtime_, send_hand_over(port, "/commands/visible", "a\r\nx: y"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().full(), "invalid HTTP header value");
}

}  // namespace
}  // namespace tolvane::utils::instance
