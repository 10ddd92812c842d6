/*
 * Checks a change of the proxy ports from the requested settings to the saved files, with real
 * loopback sockets for occupied ports and a recording double for restarting the core and
 * validating its configuration. A fixture test first calls start_with, which writes the
 * configuration, generates the runtime and snapshots three files, and then change, which runs
 * apply_proxy_ports to its end. The outcome, files, stores and recorded calls are compared
 * afterwards. Calls and PAC states pile up over a test, so an expectation on them covers its
 * earlier changes too. Whether a held port counts as a conflict depends on the running mode set
 * beforehand.
 */
#include "src/feat/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "libs/logging/capture.h"
#include "src/config/config.h"
#include "src/config/port-override.h"
#include "src/config/tests/store-fixture.h"
#include "src/config/tests/yaml-fixture.h"

namespace tolvane::feat::listener {
namespace {

using config::testing::parse_mapping;
using core::manager::RunningMode;

// A loopback TCP listener: another program, or the running core, on a port.
class PortHolder {
 public:
  explicit PortHolder(std::uint16_t port = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Port 0 lets the kernel pick a free port; getsockname below reads back the choice, so port_
    // holds the real number in either case.
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    // Non-fatal expectations, because GoogleTest's ASSERT macros return from the function and
    // cannot be used in a constructor.
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~PortHolder() { ::close(fd_); }
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// The temporary holder binds a port chosen by the kernel and closes it at the end of the
// expression, so the number comes back unbound and a test can request it as available.
std::uint16_t free_port() { return PortHolder().port(); }

class PortServicesDouble : public PortChangeServices {
 public:
  // Decides the answer of restart_core_inner when set; the call is recorded first either way.
  std::function<runtime::Task<Status>()> restart;
  // Empty accepts the candidate configuration; a text rejects it and becomes the tail of the
  // change's error.
  std::optional<std::string> verdict;
  std::vector<std::string> calls;
  // Kept apart from `calls`, so expectations on the order of core operations need not list the PAC
  // switches.
  std::vector<bool> pac;

  runtime::Task<Status> restart_core_inner() override {
    calls.push_back("restart");
    if (restart) {
      auto op = restart();
      co_return co_await std::move(op);
    }
    co_return Status{};
  }
  runtime::Task<Status> start_core() override {
    calls.push_back("start");
    co_return Status{};
  }
  runtime::Task<Result<std::optional<std::string>>> validate_runtime_text(std::string) override {
    calls.push_back("validate");
    co_return verdict;
  }
  void set_pac_endpoint_active(bool active) override { pac.push_back(active); }
};

class ProxyPortChangeTest : public config::testing::StoreTest {
 protected:
  ProxyPortChangeTest() {
    // As the pipeline does: the base ports, SOCKS and HTTP only while enabled in the settings.
    services_->enhance = [](config::IProfiles) -> runtime::Task<Result<config::EnhanceResult>> {
      auto store = co_await config::Config::global();
      const auto& base = store->base()->latest()->mapping();
      const auto settings = store->settings()->latest();
      config::EnhanceResult r;
      r.config.insert("mixed-port", *base.get("mixed-port"));
      // An unset flag is not equal to true, so it leaves the key out just as false does. An
      // enabled port is dereferenced from the base configuration, which is why start_with writes
      // all three port keys.
      if (settings->zelto_socks_enabled == true) r.config.insert("socks-port", *base.get("socks-port"));
      if (settings->zelto_http_enabled == true) r.config.insert("port", *base.get("port"));
      co_return r;
    };
  }

  // The home with these ports in force; `running` stands a listener in for the core on each.
  void start_with(std::uint16_t mixed, std::uint16_t socks, bool socks_enabled) {
    put(home_ / "config.yaml", fmt::format("mixed-port: {}\nsocks-port: {}\nport: {}\n", mixed, socks, free_port()));
    put(home_ / "zelto.yaml", fmt::format("zelto_socks_enabled: {}\n", socks_enabled));
    renew_store();
    auto s = store();
    ASSERT_TRUE(run(config::Config::generate()));
    s->runtime()->apply();
    ASSERT_TRUE(run(config::Config::generate_file()));
    // Taken last, once the generated file exists, so comparing files() with it later shows whether
    // a change left any of the three files different.
    before_ = files();
  }
  std::vector<std::string> files() {
    return {slurp(home_ / "config.yaml"), slurp(home_ / "zelto.yaml"), slurp(home_ / "clash-zelto.yaml")};
  }
  Result<ProxyPortChangeOutcome> change(ProxyPortSettings s) { return run(apply_proxy_ports(s, *manager_, services)); }
  // The disabled redir and tproxy entries borrow the mixed port merely to have a number in range;
  // a test overwrites one when it needs a bad value there.
  static ProxyPortSettings ports(std::uint16_t mixed, std::uint16_t socks, bool socks_enabled) {
    ProxyPortSettings s;
    s.mixed_port = mixed;
    s.socks = {socks_enabled, socks};
    s.http = {false, free_port()};
    s.redir = {false, mixed};
    s.tproxy = {false, mixed};
    return s;
  }

  std::shared_ptr<core::manager::CoreManager> manager_ =
      std::make_shared<core::manager::CoreManager>(std::make_shared<core::manager::CoreServices>());
  PortServicesDouble services;
  std::vector<std::string> before_;
};

TEST(ProxyPortChangeSettings, ReadsTheFiveRequiredKeys) {
  auto read = ProxyPortSettings::from_json(nlohmann::json::parse(
      R"({"mixedPort":7897,"socks":{"enabled":true,"port":7898},"http":{"enabled":false,"port":7899},
          "redir":{"enabled":false,"port":7895},"tproxy":{"enabled":false,"port":7896}})"));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->mixed_port, 7897);
  EXPECT_TRUE(read->socks.enabled);
  EXPECT_EQ(read->tproxy.port, 7896);
  // The http, redir and tproxy keys are absent as well; the error names socks, the first one
  // missing.
  auto missing = ProxyPortSettings::from_json(nlohmann::json::parse(R"({"mixedPort":7897})"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().full(), "missing field `socks`");
  EXPECT_FALSE(ProxyPortSettings::from_json(nlohmann::json::parse(R"({"mixedPort":70000})")));
  EXPECT_EQ(ProxyPortChangeOutcome::conflict(ListenerTransport::Udp, 1080).to_json().dump(),
            R"({"status":"conflict","port":1080,"transport":"udp"})");
}

TEST_F(ProxyPortChangeTest, PortsOutOfRangeFailBeforeAnyLock) {
  start_with(free_port(), free_port(), false);
  auto held = config::Config::try_update_lock();  // a change that waited for the lock would hang here
  // Redir is disabled here and its port 0 is still refused: the range rule does not depend on the
  // enabled flag.
  auto redir = ports(7000, 7001, false);
  redir.redir.port = 0;
  EXPECT_EQ(change(redir).error().full(), "redir proxy port must be between 1 and 65535");
  // The helper copies the mixed port into redir and tproxy, so three services have port 0 here,
  // and so does socks. The message naming mixed shows that it is reported ahead of the others.
  auto both = ports(0, 0, false);
  EXPECT_EQ(change(both).error().full(), "mixed proxy port must be between 1 and 65535");
  auto tproxy = ports(7000, 7001, false);
  tproxy.tproxy.port = 0;
  EXPECT_EQ(change(tproxy).error().full(), "TProxy proxy port must be between 1 and 65535");
}

TEST_F(ProxyPortChangeTest, MixedEqualToSocksConflictsOnlyWhileSocksIsServed) {
  start_with(free_port(), free_port(), false);
  // An arbitrary marker: it has to survive the conflict below and be reset to 0 by the change that
  // is saved.
  store()->mixed_port().set_moved_port(4242);
  const std::uint16_t p = free_port();
  // A conflict is a successful result carrying the port and transport, not an error, hence the
  // ASSERT_TRUE on it.
  auto conflict = change(ports(p, p, true));
  ASSERT_TRUE(conflict) << conflict.error().full();
  EXPECT_EQ(*conflict, ProxyPortChangeOutcome::conflict(ListenerTransport::Tcp, p));
  EXPECT_EQ(files(), before_);
  EXPECT_EQ(store()->mixed_port().moved_port(), 4242);
  EXPECT_FALSE(store()->base()->has_draft());
  EXPECT_FALSE(manager_->update_in_progress.load());
  EXPECT_EQ(services.pac, (std::vector<bool>{false, false}));  // no core runs: inactive after as well

  // The same pair of equal ports is accepted once socks is disabled, since only one of them would
  // be listened on.
  auto saved = change(ports(p, p, false));
  ASSERT_TRUE(saved) << saved.error().full();
  EXPECT_TRUE(saved->saved);
  EXPECT_NE(slurp(home_ / "config.yaml").find(fmt::format("socks-port: {}", p)), std::string::npos);
  EXPECT_NE(slurp(home_ / "clash-zelto.yaml").find(fmt::format("mixed-port: {}", p)), std::string::npos);
  EXPECT_EQ(store()->settings()->committed()->zelto_mixed_port, p);
  EXPECT_EQ(store()->settings()->committed()->zelto_socks_enabled, false);
  EXPECT_EQ(store()->mixed_port().moved_port(), 0);
  EXPECT_EQ(services.calls, (std::vector<std::string>{"validate"}));  // no core ran: none is started
  EXPECT_EQ(refreshes(), (std::vector{notify::RefreshKind::ClashConfig, notify::RefreshKind::ZeltoConfig}));
}

TEST_F(ProxyPortChangeTest, PortHeldElsewhereAndTheBusyFlagChangeNothing) {
  start_with(free_port(), free_port(), false);
  PortHolder other_program;
  EXPECT_EQ(*change(ports(other_program.port(), free_port(), false)),
            ProxyPortChangeOutcome::conflict(ListenerTransport::Tcp, other_program.port()));
  EXPECT_EQ(files(), before_);

  // The flag now belongs to someone else: the refused change must leave it set, so the test clears
  // it itself.
  manager_->update_in_progress = true;
  auto busy = change(ports(free_port(), free_port(), false));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().full(), "configuration update is already running");
  EXPECT_TRUE(manager_->update_in_progress.load());
  EXPECT_EQ(files(), before_);
  manager_->update_in_progress = false;

  services.verdict = "unknown field";
  auto rejected = change(ports(free_port(), free_port(), false));
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().full(), "candidate proxy port configuration is invalid: unknown field");
  EXPECT_EQ(files(), before_);
}

// With mixed on A and socks on B, the request is mixed on B and socks on A. Both ports are
// occupied, yet the Sidecar mode makes them the running core's own, so neither counts as a
// conflict, and the core is restarted rather than started.
TEST_F(ProxyPortChangeTest, SwappedPortsWhileTheCoreServesThemAreSaved) {
  PortHolder core_mixed, core_socks;
  start_with(core_mixed.port(), core_socks.port(), true);
  manager_->run_state().set_running_mode(RunningMode::Sidecar);
  auto swapped = change(ports(core_socks.port(), core_mixed.port(), true));
  ASSERT_TRUE(swapped) << swapped.error().full();
  EXPECT_TRUE(swapped->saved);
  EXPECT_EQ(services.calls, (std::vector<std::string>{"validate", "restart"}));
  EXPECT_EQ(services.pac, (std::vector<bool>{false, true}));
}

TEST_F(ProxyPortChangeTest, RestartFailingOnAPortTakenMeanwhileBringsThePreviousCoreBack) {
  PortHolder core_mixed;
  start_with(core_mixed.port(), free_port(), false);
  manager_->run_state().set_running_mode(RunningMode::Sidecar);
  store()->mixed_port().set_moved_port(4242);
  // Free when the change begins, so the conflict can only be noticed after the restart has failed.
  const std::uint16_t wanted = free_port();
  std::optional<PortHolder> taken;
  int restarts = 0;
  services.restart = [&]() -> runtime::Task<Status> {
    // The counter is read before it is incremented: the first call sees 0, occupies the wanted
    // port and fails, and the second sees 1 and succeeds as the rollback.
    if (restarts++ > 0) co_return Status{};  // the previous configuration comes back up
    taken.emplace(wanted);
    co_return fail("core did not become ready after restart");
  };
  logging::ScopedCapture capture;
  auto answer = change(ports(wanted, free_port(), false));
  ASSERT_TRUE(answer) << answer.error().full();
  EXPECT_EQ(*answer, ProxyPortChangeOutcome::conflict(ListenerTransport::Tcp, wanted));
  EXPECT_EQ(restarts, 2);
  EXPECT_EQ(files(), before_);
  EXPECT_EQ(store()->mixed_port().moved_port(), 4242);
  EXPECT_FALSE(store()->runtime()->has_draft());
  EXPECT_TRUE(capture->contains(
      "[Config] Proxy port became unavailable while Mihomo was restarting: core did not become ready after restart"));

  // Without a port taken, the failed restart is the answer.
  services.restart = [&]() -> runtime::Task<Status> {
    // Calls 0 and 2 would fail, 1 and 3 succeed, so a failed activation is again followed by a
    // working rollback. No port is occupied this time, and the answer is therefore an error
    // instead of a conflict.
    if (restarts++ % 2 == 0) co_return fail("core crashed");
    co_return Status{};
  };
  restarts = 0;
  auto failed = change(ports(free_port(), free_port(), false));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().full(), "failed to activate the proxy port configuration: core crashed");
  EXPECT_EQ(files(), before_);
}

}  // namespace
}  // namespace tolvane::feat::listener
