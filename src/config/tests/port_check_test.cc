/*
 * Runs the mixed port check against real loopback sockets and a home on disk, and looks at what a
 * move changes and what it must leave alone. A test writes a base configuration, has the runtime
 * file generated from it, sets the service double's answers and then runs the check with a probe
 * that can record or fake its answers. The outcome is read back from the store's moved port, the
 * runtime file, the log and the notices. The scan tests at the end need no store: they call the
 * port collection and the candidate scan directly.
 */
#include "src/config/port-check.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "libs/logging/capture.h"
#include "libs/runtime/manual-clock.h"
#include "src/config/mixed-port.h"
#include "src/config/port-override.h"
#include "src/config/tests/store-fixture.h"
#include "src/config/tests/yaml-fixture.h"

namespace tolvane::config::port {
namespace {

namespace fs = std::filesystem;
using notify::NoticeStatus;
using testing::parse_mapping;
using utils::listener::ListenerTransport;

// A loopback socket that listens the way another program holding the port would.
class PortHolder {
 public:
  // Binds with the port left at 0, so the kernel picks a free one; getsockname then reads back
  // which. Tests therefore never depend on a fixed port being free.
  PortHolder() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  // Closing the socket frees the port, which one test uses to obtain a port number that nothing
  // holds.
  ~PortHolder() { ::close(fd_); }
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// The service and the core's test as a test sets them; a machine without the service by default.
class ServicesDouble : public MixedPortServices {
 public:
  Health health;
  std::optional<ServiceCoreStatus> status;
  // Fails unless a test sets it, so a core's port counts as known only where a test says so.
  Result<std::uint16_t> core_port = fail("controller down");
  std::optional<std::string> verdict;  // none: valid

  // Each override answers at once from the fields above, so a test steers the check by setting
  // them before it runs.
  runtime::Task<Health> await_service_idle() override { co_return health; }
  runtime::Task<Status> load_owner_credentials() override { co_return Status{}; }
  runtime::Task<Result<std::optional<ServiceCoreStatus>>> service_status() override { co_return status; }
  runtime::Task<Result<std::uint16_t>> service_core_mixed_port() override { co_return core_port; }
  runtime::Task<Result<std::optional<std::string>>> validate_runtime_text(std::string text) override {
    // Keeps each text handed over for validation, so a test can count how many candidates got that
    // far.
    validated.push_back(std::move(text));
    co_return verdict;
  }
  std::vector<std::string> validated;
};

// Every port the check probes, answered by the real probe.
struct ProbeLog {
  std::mutex mu;
  std::vector<std::uint16_t> ports;
  MixedProbe probe() {
    // The returned probe points back at this log, which must outlive the check using it. The lock
    // covers only the recording and is released before the real probe runs.
    return [this](const std::vector<IpAddress>& scope, std::uint16_t port) {
      {
        std::lock_guard lock(mu);
        ports.push_back(port);
      }
      return probe_mixed_listener(scope, port);
    };
  }
};

// Two similar names are in play here: `services` is the double passed to the check, while
// `services_` comes from the base fixture and supplies the enhance step and the collected notices.
class MixedPortTest : public testing::StoreTest {
 protected:
  MixedPortTest() {
    // The runtime configuration is the latest base configuration, as the pipeline would carry it.
    services_->enhance = [](IProfiles) -> runtime::Task<Result<EnhanceResult>> {
      auto store = co_await Config::global();
      EnhanceResult r;
      r.config = store->base()->latest()->mapping();
      co_return r;
    };
  }
  ~MixedPortTest() override {
    if (auto s = Config::try_global()) take_fallback_notice(s->mixed_port());  // leaves no pending move behind; its notice task ends with the runtime
  }

  // A home whose "config.yaml" holds `base` and whose runtime file was written from it.
  void start_with(const std::string& base) {
    // The file has to be in place before the store is renewed, so that the new store loads this
    // base. The runtime is then generated and applied before its file is written.
    put(home_ / "config.yaml", base);
    renew_store();
    auto s = store();
    ASSERT_TRUE(run(Config::generate()));
    s->runtime()->apply();
    ASSERT_TRUE(run(Config::generate_file()));
  }
  // The result is true when the port moved, false when it was kept, and an error when the move
  // failed.
  Result<bool> check(MixedProbe probe = probe_mixed_listener) { return run(ensure_mixed_port(services, std::move(probe))); }
  yaml::Mapping runtime_file() { return parse_mapping(slurp(home_ / "clash-zelto.yaml")); }
  std::optional<std::uint64_t> runtime_mixed_port() {
    auto m = runtime_file();
    // An absent key gives nullopt instead of dereferencing an empty lookup.
    return m.get("mixed-port") ? m.get("mixed-port")->as_u64() : std::nullopt;
  }

  ServicesDouble services;
};

TEST_F(MixedPortTest, HeldPortMovesToTheFirstFreePortPastTheOtherListenersForThisRunOnly) {
  PortHolder other_program;
  const std::uint16_t p = other_program.port();
  // The two ports after P are taken in the configuration only; the test opens no socket on them.
  // With P at 40000, 40001 and 40002 are passed over without a probe and 40003 is the first
  // candidate.
  const std::string base = fmt::format("mixed-port: {}\nsocks-port: {}\nport: {}\n", p, p + 1, p + 2);
  start_with(base);
  const std::string settings_before = slurp(home_ / "zelto.yaml");
  logging::ScopedCapture capture;
  ProbeLog probes;

  auto moved = check(probes.probe());
  ASSERT_TRUE(moved) << moved.error().full();
  EXPECT_TRUE(*moved);
  const std::uint16_t n = store()->mixed_port().moved_port();
  ASSERT_EQ(probes.ports.size(), 2u);  // P itself, then the first candidate past P+1 and P+2
  EXPECT_EQ(probes.ports[0], p);
  EXPECT_EQ(probes.ports[1], p + 3);
  EXPECT_EQ(n, p + 3);
  EXPECT_EQ(runtime_mixed_port(), n);
  EXPECT_EQ(store()->runtime()->committed()->config->get("mixed-port")->as_u64(), n);
  // The user's own files stay byte for byte the same; the move shows only in the runtime
  // configuration and the store.
  EXPECT_EQ(slurp(home_ / "config.yaml"), base);
  EXPECT_EQ(slurp(home_ / "zelto.yaml"), settings_before);
  EXPECT_EQ(services.validated.size(), 1u);
  EXPECT_TRUE(capture->contains(
      fmt::format("[Config] Mixed proxy port {} is externally occupied; serving on {} for this session only", p, n)));
  EXPECT_EQ(refreshes(), std::vector{notify::RefreshKind::ClashConfig});
  // Every user of the proxy now takes the moved port, even over the settings' own choice.
  store()->settings()->edit_draft([](IZelto& z) { z.zelto_mixed_port = 1234; });
  EXPECT_EQ(run(mixed_port::effective_mixed_port()), n);
}

TEST_F(MixedPortTest, FreePortAndTheServicesOwnCoreKeepThePort) {
  PortHolder held;
  start_with(fmt::format("mixed-port: {}\n", held.port()));
  logging::ScopedCapture capture;
  ProbeLog probes;
  services.health = {true, "Ready"};
  services.status = ServiceCoreStatus{0, true, 4242};
  // The port really is occupied here, so a probe would report a conflict. The empty probe list
  // below shows that the service's answer alone decided.
  services.core_port = held.port();
  auto kept = check(probes.probe());
  ASSERT_TRUE(kept);
  EXPECT_FALSE(*kept);
  EXPECT_TRUE(probes.ports.empty());
  EXPECT_TRUE(capture->contains(fmt::format(
      "[Setup] Mixed proxy port {} belongs to the current user's managed core; skipping fallback", held.port())));

  // The controller not answering keeps the port as well.
  services.core_port = fail("connection refused");
  ASSERT_TRUE(check(probes.probe()));
  // The log is shared by all phases of this test, so it must still be empty for the single-entry
  // comparison at the end to hold.
  EXPECT_TRUE(probes.ports.empty());
  EXPECT_TRUE(capture->contains("its mixed proxy port is unavailable: connection refused; preserving"));

  // Without a service, a free port is probed once and kept.
  services.health = {};
  // The initial value only fixes the type. The holder in the inner block closes at its end,
  // leaving a port number that was just free.
  auto free_port = held.port();
  { PortHolder gone; free_port = gone.port(); }
  store()->mixed_port().set_moved_port(free_port);  // the check probes the override first
  auto free = check(probes.probe());
  ASSERT_TRUE(free);
  EXPECT_FALSE(*free);
  EXPECT_EQ(probes.ports, std::vector<std::uint16_t>{free_port});
  EXPECT_TRUE(capture->contains("[Service] Service is NotInstalled, so no managed core can hold mixed proxy port"));
}

TEST_F(MixedPortTest, RejectedCandidateChangesNothing) {
  PortHolder other_program;
  start_with(fmt::format("mixed-port: {}\n", other_program.port()));
  const std::string runtime_before = slurp(home_ / "clash-zelto.yaml");
  auto committed_before = store()->runtime()->committed();
  services.verdict = "port is bad";
  auto r = check();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "runtime configuration with fallback port is invalid: port is bad");
  EXPECT_EQ(store()->mixed_port().moved_port(), 0);
  EXPECT_EQ(store()->runtime()->committed(), committed_before);
  // A refused candidate must leave neither its draft nor its reservation on the runtime
  // configuration.
  EXPECT_FALSE(store()->runtime()->has_draft());
  EXPECT_FALSE(store()->runtime()->reservation_held());
  EXPECT_EQ(slurp(home_ / "clash-zelto.yaml"), runtime_before);

  // A failed run of the test names the step in its outermost message, which the record keeps.
  runtime::ScopedManualClock clock;
  report_move_failure(store()->mixed_port(), Error("core missing").context("failed to validate runtime configuration with fallback port"));
  // The second report replaces the recorded failure, yet each report schedules its own notice,
  // hence two timers.
  report_move_failure(store()->mixed_port(), r.error());
  EXPECT_EQ(store()->mixed_port().failure(), "runtime configuration with fallback port is invalid: port is bad");
  // Both timers must be registered before the clock advances, or the two seconds would pass
  // without them.
  ASSERT_TRUE(clock->wait_for_timers(2));
  EXPECT_TRUE(services_->notices().empty());
  clock->advance(std::chrono::seconds(2));
  // Advancing the clock only makes the timers due; the notices arrive from the runtime's own
  // tasks. The loop gives them up to 200 waits of 5 ms, about one second.
  for (int i = 0; i < 200 && services_->notices().size() < 2; ++i) ::usleep(5000);
  auto notices = services_->notices();
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0].first, NoticeStatus::MixedPortFallbackError);
}

TEST_F(MixedPortTest, NoticeNamesTheFirstReplacedAndTheLatestPortTwoSecondsAfterItIsTaken) {
  PortHolder first;
  start_with(fmt::format("mixed-port: {}\n", first.port()));
  runtime::ScopedManualClock clock;
  // The first move lands on a port that is then taken too: the second check probes the override.
  ASSERT_TRUE(check());
  const std::uint16_t second_port = store()->mixed_port().moved_port();
  ASSERT_NE(second_port, first.port());
  // Hold the fallback port the way another program would, by answering it as taken.
  auto taken = [&](const std::vector<IpAddress>& scope, std::uint16_t port) {
    if (port == second_port) return ListenerProbeOutcome::conflict(ListenerTransport::Tcp, port);
    return probe_mixed_listener(scope, port);
  };
  ASSERT_TRUE(check(taken));
  const std::uint16_t third_port = store()->mixed_port().moved_port();
  EXPECT_GT(third_port, second_port);

  take_fallback_notice(store()->mixed_port());
  take_fallback_notice(store()->mixed_port());  // nothing pending any more
  // Waiting for one timer and then counting exactly one shows that the second take scheduled
  // nothing.
  ASSERT_TRUE(clock->wait_for_timers(1));
  EXPECT_EQ(clock->pending_timers(), 1u);
  // Stopping 1 ms short and then adding it pins the delay to 2000 ms from both sides.
  clock->advance(std::chrono::milliseconds(1999));
  EXPECT_TRUE(services_->notices().empty());
  clock->advance(std::chrono::milliseconds(1));
  for (int i = 0; i < 200 && services_->notices().empty(); ++i) ::usleep(5000);
  ASSERT_EQ(services_->notices().size(), 1u);
  EXPECT_EQ(services_->notices()[0].first, NoticeStatus::MixedPortFallback);
  // The port in between is not mentioned: moves from 40000 to 40001 and on to 40002 are told as
  // "40000,40002".
  EXPECT_EQ(services_->notices()[0].second, fmt::format("{},{}", first.port(), third_port));
}

TEST(MixedPortScan, StartsAboveTheReplacedPortAndPassesOverUsedOnes) {
  struct Case {
    std::uint16_t replaced;
    std::uint16_t first_probe;
  } cases[] = {{65535, 1025}, {1024, 1025}, {80, 1025}, {1025, 1026}, {7897, 7898}};
  for (const auto& c : cases) {
    std::vector<std::uint16_t> probed;
    auto none = [&](const std::vector<IpAddress>&, std::uint16_t port) {
      probed.push_back(port);
      return ListenerProbeOutcome::conflict(ListenerTransport::Tcp, port);
    };
    // With every port answered as taken, the scan goes through the whole range once and returns
    // nothing.
    EXPECT_FALSE(scan_fallback_port({}, {}, c.replaced, none));
    ASSERT_FALSE(probed.empty());
    EXPECT_EQ(probed.front(), c.first_probe) << c.replaced;
    const bool replaced_in_range = c.replaced >= 1025;
    // The range 1025 to 65535 holds 64511 ports. A replaced port inside it is left out, giving
    // 64510; 80 and 1024 lie below it, so nothing is subtracted.
    EXPECT_EQ(probed.size(), replaced_in_range ? 64510u : 64511u) << c.replaced;
    EXPECT_EQ(std::count(probed.begin(), probed.end(), c.replaced), 0) << c.replaced;
  }

  // The template's other listeners and controller are never candidates.
  auto used = collect_used_ports(IClashTemp::make_template(), IZelto{});
  EXPECT_TRUE(used.contains(9097));
  EXPECT_TRUE(used.contains(7898));
  EXPECT_TRUE(used.contains(7899));
  EXPECT_FALSE(used.contains(7897));
  std::vector<std::uint16_t> probed;
  auto answer_9098 = [&](const std::vector<IpAddress>&, std::uint16_t port) {
    probed.push_back(port);
    return port == 9098 ? ListenerProbeOutcome::available() : ListenerProbeOutcome::conflict(ListenerTransport::Tcp, port);
  };
  // From 9000 the scan tries 9001 upwards, passes over 9097 because it is in use, and stops at
  // 9098, the one port answered as available.
  EXPECT_EQ(scan_fallback_port({}, used, 9000, answer_9098), 9098);
  EXPECT_EQ(std::count(probed.begin(), probed.end(), 9097), 0);
}

TEST(MixedPortScan, UsedPortsFromTheOtherListenersTheControllerAndTheSettings) {
  auto base = IClashTemp(parse_mapping(
      "mixed-port: 1\nsocks-port: '+0100'\nport: -5\nredir-port: '+'\ntproxy-port: 1.5\nexternal-controller: ':9090'\n"));
  IZelto settings;
  settings.zelto_socks_port = 2000;
  settings.zelto_port = 3000;
  settings.zelto_mixed_port = 4000;
  auto used = collect_used_ports(base, settings);
  // '+0100' reads as decimal 100 and ':9090' gives its port without a host. The values -5, '+' and
  // 1.5 are no ports and add nothing. Both mixed ports, 1 and 4000, are left out, since the scan
  // takes the replaced port as a separate argument.
  EXPECT_EQ(used, (std::unordered_set<std::uint16_t>{100, 9090, 2000, 3000}));
}

}  // namespace
}  // namespace tolvane::config::port
