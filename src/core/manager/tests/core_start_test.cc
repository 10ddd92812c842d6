// The start decision, the start with its Sidecar fallback, stop and restart, the system proxy after a
// start, the start-up start with its mixed-port retries, the hand-off watcher, the Sidecar
// continuation and the service removal, with the stand-in core as the Sidecar process and a double
// of the system proxy, the settings and the store's steps. The service's state is set in the run
// state as a probe would have stored it.
#include <unistd.h>

#include <chrono>
#include <functional>

#include <gtest/gtest.h>

#include "libs/logging/capture.h"
#include "libs/runtime/manual-clock.h"
#include "libs/runtime/sleep.h"
#include "libs/test-support/process-gone.h"
#include "src/core/manager/core-handover.h"
#include "src/core/manager/core-start.h"
#include "src/core/manager/lifecycle.h"
#include "src/core/manager/tests/sidecar-fixture.h"
#include "src/utils/sysproxy-error.h"
#include "trace-sink/tests/span-log.h"

namespace tolvane::core::manager {
namespace {

using H = ServiceHealth::Kind;

// The system proxy, the settings and the store's steps as the start reaches them.
class StartServices : public SidecarServices {
 public:
  std::atomic<bool> tun{false};
  std::atomic<int> applies{0}, guard_refreshes{0}, tun_offs{0}, generations{0}, uninstalls{0}, port_checks{0};
  std::function<void()> during_apply, during_guard;
  std::optional<std::string> fail_apply, fail_uninstall, blocked_by;
  std::vector<Result<bool>> port_moves;  // the mixed-port check's answers in turn; then "not moved"
  std::vector<std::string> logged_port_failures;
  std::atomic<int> port_notices{0};
  std::optional<fs::path> core_dir;  // where the cores are, when not build/bin

  // TUN mode as read: from the `tun_from`th read on it is on, before that `tun` says.
  std::atomic<int> tun_reads{0};
  int tun_from = 0;
  bool tun_mode_on() override {
    const int n = ++tun_reads;
    return tun || (tun_from > 0 && n >= tun_from);
  }
  runtime::Task<Status> proxy_apply() override {
    ++applies;
    if (during_apply) during_apply();
    if (fail_apply) co_return fail(*fail_apply);
    co_return Status{};
  }
  runtime::Task<Status> proxy_refresh_guard() override {
    ++guard_refreshes;
    if (during_guard) during_guard();
    co_return Status{};
  }
  runtime::Task<draft::DraftEditGuard> acquire_config_update_lock() override {
    return draft::wait_gate(std::shared_ptr<draft::EditGate>(&update_lock, [](draft::EditGate*) {}));
  }
  runtime::Task<Status> turn_off_tun_mode() override {
    ++tun_offs;
    tun = false;
    co_return Status{};
  }
  runtime::Task<Status> generate_runtime_config() override {
    ++generations;
    co_return Status{};
  }
  std::optional<std::string> recorded_port_move_failure() override { return blocked_by; }
  runtime::Task<Result<bool>> ensure_mixed_port() override {
    const auto i = static_cast<std::size_t>(port_checks++);
    co_return i < port_moves.size() ? port_moves[i] : Result<bool>(false);
  }
  void report_port_move_failure(const Error& error) override { logged_port_failures.push_back(error.full()); }
  void take_mixed_fallback_notice() override { ++port_notices; }
  runtime::Task<Status> uninstall_service(std::shared_ptr<CoreManager> m) override {
    ++uninstalls;
    if (fail_uninstall) co_return fail(*fail_uninstall);
    m->run_state().set_unavailable(ServiceHealth::of(H::NotInstalled));
    co_return Status{};
  }
  Result<fs::path> executable_dir() override {
    if (core_dir) return *core_dir;
    return SidecarServices::executable_dir();
  }

  draft::EditGate update_lock;
};

class CoreStartTest : public ManagerTestOf<StartServices> {
 protected:
  CoreStartTest() {
    // The same bench as the Sidecar's own tests: a home, a private socket folder, the lock's files.
    for (const char* k : kSidecarKnobs) ::unsetenv(k);
    fs::create_directories(home);
    ::setenv("XDG_DATA_HOME", data.string().c_str(), 1);
    services->home = home;
    services->execution_settings = bench.execution();
    services->client = SidecarBench::sidecar_client();
  }
  ~CoreStartTest() override {
    (void)run(stop_sidecar(manager_ptr));
    for (const char* k : kSidecarKnobs) ::unsetenv(k);
  }
  void health(ServiceHealth h) { manager.run_state().set_unavailable(std::move(h)); }
  RunningMode mode() { return manager.run_state().running_mode(); }
  static bool count_line(logging::ScopedCapture& logs, std::string_view text, std::size_t n = 1) {
    std::size_t seen = 0;
    for (const auto& r : logs->lines()) seen += r.message.find(text) != std::string::npos;
    return seen == n;
  }
  // Runs `task` on the manual clock, moving it on by `step` whenever a timer waits (no Sidecar may
  // start meanwhile: its probes run on the same clock).
  template <class T>
  auto drive(runtime::ManualClock& clock, runtime::Task<T> task, std::chrono::milliseconds step) {
    auto handle = runtime::spawn(*rt, std::move(task));
    for (int i = 0; i < 40000 && !handle.is_finished(); ++i) {
      if (clock.pending_timers() > 0) clock.advance(step);
      else ::usleep(200);
    }
    return run(handle.join());
  }
  // The service needs reinstalling and another core owns the machine: the start waits, no fallback.
  void wait_without_fallback() {
    health(ServiceHealth::of(H::VersionMismatch));
    services->refuse_takeover = Error("process zelto-mihomo (pid 42) already runs a core; refusing a second core");
  }
  // A core folder without a core: every Sidecar start fails at once.
  void no_core() {
    fs::create_directories(dir.path / "empty");
    services->core_dir = dir.path / "empty";
  }

  test_support::TempDir dir{"tvn-corestart"};
  fs::path data = dir.path / "data";
  fs::path home = data / std::string(utils::dirs::kAppHomeName);
  SidecarBench bench{dir.path};
};

using CoreStartDecision = CoreStartTest;

// TUN off and no service: a Sidecar, the system proxy applied once for it, and no hand-off watcher
// (TUN mode does not need the service).
TEST_F(CoreStartDecision, TunOffWithoutTheServiceStartsASidecarAndNoWatcher) {
  health(ServiceHealth::of(H::NotInstalled));
  ASSERT_TRUE(run(start_core(manager_ptr)));
  EXPECT_EQ(mode(), RunningMode::Sidecar);
  EXPECT_EQ(services->applies, 1);
  EXPECT_EQ(services->guard_refreshes, 1);
  EXPECT_FALSE(manager.handoff_watcher_active);
  auto version = run(services->client->get_version());
  EXPECT_TRUE(version) << version.error().full();
  // A second start while it runs changes nothing.
  logging::ScopedCapture logs;
  ASSERT_TRUE(run(start_core_inner(manager_ptr)));
  EXPECT_TRUE(count_line(logs, "start_core called while a core is running; treated as no-op"));
}

// TUN on and no service, without administrator rights: the installation is asked for and no core
// starts.
TEST_F(CoreStartDecision, TunOnWithoutTheServiceAsksForTheInstallAndStartsNothing) {
  services->tun = true;
  health(ServiceHealth::of(H::NotInstalled));
  runtime::ScopedManualClock clock;
  const auto began = clock->steady_now();
  // The service is waited for first (it may be on its way up), then the install asked for.
  ASSERT_TRUE(drive(*clock, start_core(manager_ptr), std::chrono::milliseconds(200)));
  EXPECT_GE(clock->steady_now() - began, std::chrono::milliseconds(149 * 200));
  EXPECT_EQ(mode(), RunningMode::NotRunning);
  EXPECT_EQ(manager.sidecar_child(), nullptr);
  EXPECT_EQ(services->applies, 0);
  EXPECT_EQ(run_states().back()["pendingAction"], "install");
}

// TUN on with administrator rights and an unusable service: no wait, the fallback Sidecar and its
// notice; the reason is the pending service notice.
TEST_F(CoreStartDecision, ElevatedWithAnUnusableServiceFallsBackAtOnce) {
  services->tun = true;
  services->admin = true;
  health(ServiceHealth::unavailable("service detection failed: the pipe is gone"));
  logging::ScopedCapture logs;
  ASSERT_TRUE(run(start_core(manager_ptr)));
  EXPECT_TRUE(count_line(logs, "service unavailable while app is elevated; starting sidecar immediately"));
  EXPECT_TRUE(count_line(logs, "Starting Sidecar with Service unavailable: service detection failed: the pipe is gone"));
  EXPECT_EQ(mode(), RunningMode::Sidecar);
  EXPECT_TRUE(manager.run_state().stored().sidecar_allowed);
  EXPECT_EQ(count_events("zelto://notice-message"), 1u);
  app->drain();
  bool fallback_notice = false;
  for (auto& e : app->emitted())
    if (e.name == "zelto://notice-message") fallback_notice = e.payload.dump().find("service_core::sidecar_fallback") != std::string::npos;
  EXPECT_TRUE(fallback_notice);
  EXPECT_EQ(manager.service_session().take_fallback_notice(), "service detection failed: the pipe is gone");
  EXPECT_EQ(manager.service_session().take_owner_notice(), std::nullopt) << "the owner notice is another slot";
  EXPECT_EQ(manager.service_session().take_fallback_notice(), std::nullopt) << "taking it empties it";
  EXPECT_FALSE(manager.handoff_watcher_active) << "a fallback Sidecar is allowed: no watcher";
}

// A service that no longer starts with the system is not waited for; the Sidecar falls back with
// that reason.
TEST_F(CoreStartDecision, AStoppedServiceThatNoLongerStartsIsNotWaitedFor) {
  services->tun = true;
  const std::string reason = "service detection failed: " + std::string(kStoppedNoAutoStart);
  health(ServiceHealth::unavailable(reason));
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(run(start_core(manager_ptr)));
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10)) << "no readiness wait";
  EXPECT_EQ(mode(), RunningMode::Sidecar);
  EXPECT_EQ(manager.run_state().stored().health, ServiceHealth::unavailable(reason));
  EXPECT_EQ(manager.service_session().take_fallback_notice(), reason);
}

// A service whose state is unknown and that never answers: at most 150 probes 200 ms apart within
// 30 s of virtual time, then no core.
TEST_F(CoreStartDecision, AServiceThatNeverAnswersIsWaitedForAtMostThirtySeconds) {
  services->tun = true;
  runtime::ScopedManualClock clock;
  const auto began = clock->steady_now();
  ASSERT_TRUE(drive(*clock, start_core(manager_ptr), std::chrono::milliseconds(200)));
  const auto waited = clock->steady_now() - began;
  EXPECT_GE(waited, std::chrono::milliseconds(149 * 200));
  // The driver also steps the clock while a probe is in flight, so on a slow run the last probe can
  // end a few 200 ms steps past the limit; a wait that went on would be far past it.
  EXPECT_LE(waited, std::chrono::seconds(31));
  EXPECT_EQ(mode(), RunningMode::NotRunning);
  EXPECT_EQ(manager.sidecar_child(), nullptr);
}

// Wait with a withheld takeover: the warning, and the core stays stopped.
TEST_F(CoreStartDecision, AWithheldTakeoverLeavesTheCoreStopped) {
  wait_without_fallback();
  logging::ScopedCapture logs;
  ASSERT_TRUE(run(start_core(manager_ptr)));
  EXPECT_TRUE(count_line(logs, "Service unavailable (registered service is unavailable or incompatible); Sidecar fallback withheld: "));
  EXPECT_EQ(mode(), RunningMode::NotRunning);
  EXPECT_FALSE(manager.run_state().stored().sidecar_allowed);
}

// A fallback whose Sidecar fails takes the permission back and sends no fallback notice.
TEST_F(CoreStartDecision, AFailedFallbackTakesThePermissionBack) {
  no_core();
  health(ServiceHealth::unavailable("broken"));
  auto started = run(start_core(manager_ptr));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "Service failure before Sidecar startup: broken");
  auto stored = manager.run_state().stored();
  EXPECT_EQ(stored.health, ServiceHealth::unavailable("broken"));
  EXPECT_FALSE(stored.sidecar_allowed);
  EXPECT_EQ(mode(), RunningMode::NotRunning);
  EXPECT_EQ(count_events("zelto://notice-message"), 0u);
  // Refused during a service operation: nothing starts.
  auto op = manager.run_state().begin_operation();
  ASSERT_TRUE(op);
  EXPECT_EQ(run(fallback_to_sidecar(manager_ptr, Error("x"))).error().full(),
            "cannot fall back while a service operation is pending");
}

using CoreStartStopRestart = CoreStartTest;

// Restart during an update: refused, the core untouched; a restart that ends with no core: the
// readiness error; a restart whose task is dropped while it waits gives the flag back.
TEST_F(CoreStartStopRestart, RestartRefusalsAndReadiness) {
  health(ServiceHealth::of(H::NotInstalled));
  ASSERT_TRUE(run(start_core(manager_ptr)));
  const std::uint64_t before = manager.readiness();
  manager.update_in_progress = true;
  EXPECT_EQ(run(restart_core(manager_ptr)).error().full(), "configuration update is already running");
  EXPECT_TRUE(manager.update_in_progress);
  EXPECT_EQ(manager.readiness(), before);
  manager.update_in_progress = false;

  // A restarted Sidecar is a new core on a new readiness word.
  ASSERT_TRUE(run(restart_core(manager_ptr)));
  EXPECT_EQ(mode(), RunningMode::Sidecar);
  EXPECT_NE(manager.readiness(), before);
  EXPECT_FALSE(manager.update_in_progress);

  // The service needs reinstalling now and another core owns the machine: the start waits.
  wait_without_fallback();
  EXPECT_EQ(run(restart_core(manager_ptr)).error().full(), "core did not become ready after restart");
  EXPECT_EQ(mode(), RunningMode::NotRunning);
  EXPECT_FALSE(manager.update_in_progress);

  // Dropped while it waits for the lifecycle lock.
  auto held = run(manager.lock_lifecycle());
  ASSERT_TRUE(held);
  auto restart = runtime::spawn(*rt, restart_core(manager_ptr));
  for (int i = 0; i < 200 && !manager.update_in_progress; ++i) ::usleep(1000);
  EXPECT_TRUE(manager.update_in_progress);
  restart.abort();
  (void)run(restart.join());
  EXPECT_FALSE(manager.update_in_progress);
}

// The stop turns the system proxy off first; a failure to do so leaves the core running.
TEST_F(CoreStartStopRestart, StopClearsTheProxyFirst) {
  health(ServiceHealth::of(H::NotInstalled));
  ASSERT_TRUE(run(start_core(manager_ptr)));
  pid_t pid = manager.sidecar_child()->pid();
  services->fail_clear = "the registry is locked";
  EXPECT_EQ(run(stop_core(manager_ptr)).error().full(), "the registry is locked");
  EXPECT_EQ(mode(), RunningMode::Sidecar);
  services->fail_clear.reset();
  ASSERT_TRUE(run(stop_core(manager_ptr)));
  EXPECT_EQ(mode(), RunningMode::NotRunning);
  EXPECT_TRUE(test_support::process_gone_within(pid));
}

using CoreStartProxy = CoreStartTest;

// The system proxy follows only a core that stayed ready.
TEST_F(CoreStartProxy, TheProxyFollowsOnlyACoreThatStayedReady) {
  auto code_of = [](const Status& s) { return s ? std::string() : std::string(utils::sysproxy_code_of(s.error()).value_or("")); };
  // Not running: nothing written.
  auto not_running = run(apply_proxy_after_start(manager_ptr));
  ASSERT_FALSE(not_running);
  EXPECT_EQ(code_of(not_running), "SYSPROXY_CORE_NOT_READY");
  EXPECT_NE(not_running.error().full().find("cannot apply system proxy before core readiness"), std::string::npos);
  EXPECT_EQ(services->applies, 0);

  health(ServiceHealth::of(H::NotInstalled));
  ASSERT_TRUE(run(start_core(manager_ptr)));
  // A stored Sidecar failure is cleared by a successful apply, and the front end told.
  (void)manager.sidecar_failure().record(Error("earlier"));
  const auto failures_before = count_events("zelto://pending-failures-changed");
  ASSERT_TRUE(run(apply_proxy_after_start(manager_ptr)));
  EXPECT_EQ(count_events("zelto://pending-failures-changed"), failures_before + 1);
  EXPECT_TRUE(manager.sidecar_failure().to_json()["detail"].is_null());

  // The owner generation only counts in Service mode.
  services->during_apply = [&] { ++manager.service_session().monitor_generation; };
  EXPECT_TRUE(run(apply_proxy_after_start(manager_ptr)));

  struct Row {
    const char* name;
    bool during_write;
    const char* message;
  };
  for (Row row : {Row{"write", true, "core readiness changed while applying system proxy"},
                  Row{"guard", false, "core readiness changed while refreshing the system proxy guard"}}) {
    SCOPED_TRACE(row.name);
    // Another start moves the readiness word on meanwhile.
    auto moved = [&] { (void)manager.set_readiness_bit(); };
    services->during_apply = row.during_write ? std::function<void()>(moved) : nullptr;
    services->during_guard = row.during_write ? nullptr : std::function<void()>(moved);
    const int clears = services->clears, stops = services->guard_stops;
    auto changed = run(apply_proxy_after_start(manager_ptr));
    ASSERT_FALSE(changed);
    EXPECT_EQ(code_of(changed), "SYSPROXY_CORE_NOT_READY");
    EXPECT_NE(changed.error().full().find(row.message), std::string::npos) << changed.error().full();
    EXPECT_EQ(services->clears, clears + 1) << "proxy cleared";
    EXPECT_EQ(services->guard_stops, stops + 1) << "guard stopped";
  }
  services->during_apply = nullptr;
  services->during_guard = nullptr;
  // A write that fails is answered as it is; nothing is undone.
  services->fail_apply = "write refused";
  const int clears = services->clears;
  EXPECT_EQ(run(apply_proxy_after_start(manager_ptr)).error().full(), "write refused");
  EXPECT_EQ(services->clears, clears);
}

using CoreStartInit = CoreStartTest;

TEST_F(CoreStartInit, AStoredFallbackFailureBlocksTheStart) {
  services->blocked_by = "no eligible mixed proxy port is available";
  EXPECT_EQ(run(init(manager_ptr)).error().full(),
            "core startup blocked after mixed proxy port fallback failure: no eligible mixed proxy port is available");
  EXPECT_EQ(services->port_checks, 0);
  EXPECT_EQ(mode(), RunningMode::NotRunning);
}

// The port moved three times and every start failed: three warnings, then the fourth start's error.
TEST_F(CoreStartInit, ThreeMovesThenTheFourthStartsError) {
  no_core();
  health(ServiceHealth::unavailable("gone"));
  services->port_moves = {true, true, true, true};
  logging::ScopedCapture logs;
  auto started = run(init(manager_ptr));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "Service failure before Sidecar startup: gone");
  EXPECT_EQ(services->port_checks, 3);
  for (const char* n : {"(1/3): ", "(2/3): ", "(3/3): "})
    EXPECT_TRUE(count_line(logs, std::string("Retrying core startup after mixed proxy port fallback ") + n)) << n;
  EXPECT_EQ(services->port_notices, 1);
  EXPECT_FALSE(manager.update_in_progress);
}

TEST_F(CoreStartInit, OutcomesOfTheStartUpStart) {
  // A failed check: recorded, and the error names the start's failure as its cause.
  no_core();
  health(ServiceHealth::unavailable("gone"));
  services->port_moves = {fail("no eligible mixed proxy port is available")};
  auto failed = run(init(manager_ptr));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "the mixed proxy port fallback did not rescue core startup: no eligible mixed proxy port is available");
  EXPECT_NE(failed.error().full().find("Service failure before Sidecar startup: gone"), std::string::npos);
  EXPECT_EQ(services->logged_port_failures, std::vector<std::string>{"no eligible mixed proxy port is available"});

  // A start while another update holds the flag: the check still runs, then the start's error.
  services->port_moves.clear();
  services->port_checks = 0;
  manager.update_in_progress = true;
  EXPECT_EQ(run(init(manager_ptr)).error().full(), "configuration update is already running");
  EXPECT_EQ(services->port_checks, 1);
  manager.update_in_progress = false;

  // A start that leaves nothing running answers false; one that brings the core up answers true.
  wait_without_fallback();
  EXPECT_EQ(run(init(manager_ptr)), Result<bool>(false));
  services->refuse_takeover.reset();
  services->core_dir.reset();
  manager.run_state().set_unavailable(ServiceHealth::of(H::NotInstalled));
  EXPECT_EQ(run(init(manager_ptr)), Result<bool>(true));
  EXPECT_EQ(mode(), RunningMode::Sidecar);
}

using CoreStartHandoff = CoreStartTest;

// A Sidecar with TUN on and the Sidecar not allowed gets one watcher; none while one runs.
TEST_F(CoreStartHandoff, ASidecarWithTunOnGetsOneWatcher) {
  health(ServiceHealth::of(H::NotInstalled));
  manager.handoff_watcher_active = true;  // a watcher of an earlier start still runs
  services->tun_from = 3;                 // off for the decision's two reads, on when the start looks
  logging::ScopedCapture logs;
  ASSERT_TRUE(run(start_core_inner(manager_ptr)));
  ASSERT_EQ(mode(), RunningMode::Sidecar);
  EXPECT_TRUE(count_line(logs, "watching for handoff", 0));
  ASSERT_TRUE(run(stop_core(manager_ptr)));

  manager.handoff_watcher_active = false;
  services->tun_reads = 0;
  ASSERT_TRUE(run(start_core_inner(manager_ptr)));
  EXPECT_TRUE(count_line(logs, "service not ready at startup; sidecar active, watching for handoff"));
  EXPECT_TRUE(manager.handoff_watcher_active);
}

// The service never turns ready: the watcher ends after its window of 120 s of virtual time and
// gives its flag back, so a later start may start another.
TEST_F(CoreStartHandoff, TheWatcherGivesUpAfterItsWindow) {
  manager.handoff_watcher_active = true;
  runtime::ScopedManualClock clock;
  logging::ScopedCapture logs;
  const auto began = clock->steady_now();
  auto watcher = runtime::spawn(*rt, watch_service_handoff(manager_ptr));
  for (int i = 0; i < 20000 && !watcher.is_finished(); ++i) {
    if (clock->pending_timers() > 0) clock->advance(std::chrono::seconds(2));
    else ::usleep(200);
  }
  ASSERT_TRUE(run(watcher.join()));
  EXPECT_FALSE(manager.handoff_watcher_active);
  EXPECT_TRUE(count_line(logs, "service handoff window elapsed; staying in sidecar mode"));
  EXPECT_EQ(clock->steady_now() - began, std::chrono::seconds(120));
}

// Attempts that must not change the core: the Sidecar allowed, an update running, TUN off.
TEST_F(CoreStartHandoff, AttemptsThatLeaveTheSidecar) {
  health(ServiceHealth::of(H::NotInstalled));
  ASSERT_TRUE(run(start_core(manager_ptr)));
  // No service answers the probe.
  EXPECT_EQ(run(try_handoff_sidecar_to_service(manager_ptr)), Result<HandoffOutcome>(HandoffOutcome::NotReady));
  ASSERT_TRUE(manager.run_state().allow_sidecar());
  EXPECT_EQ(run(try_handoff_sidecar_to_service(manager_ptr)), Result<HandoffOutcome>(HandoffOutcome::Settled));
  EXPECT_EQ(mode(), RunningMode::Sidecar);
}

using CoreStartContinuation = CoreStartTest;

TEST_F(CoreStartContinuation, RefusedStates) {
  struct Row {
    const char* name;
    std::function<void()> set;
    const char* error;
  };
  std::vector<Row> rows = {
      {"checking", [] {}, "Sidecar continuation is not allowed from NotRunning / Checking"},
      {"ready", [&] { health(ServiceHealth::of(H::Ready)); }, "Sidecar continuation is not allowed from NotRunning / Ready"},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.set();
    EXPECT_EQ(run(continue_with_sidecar(manager_ptr, std::nullopt)).error().full(), row.error);
    EXPECT_EQ(mode(), RunningMode::NotRunning);
    EXPECT_EQ(manager.sidecar_failure().to_json()["detail"], row.error);
  }
  manager.update_in_progress = true;
  EXPECT_EQ(run(continue_with_sidecar(manager_ptr, std::nullopt)).error().full(), "configuration update is already running");
  EXPECT_TRUE(manager.update_in_progress);
  manager.update_in_progress = false;
}

// Not installed, TUN on, no administrator rights: TUN off, then the Sidecar. With a reason and a
// failing start, the error names the service's rejection.
TEST_F(CoreStartContinuation, TunOffThenTheSidecarAndTheReasonInErrors) {
  services->tun = true;
  health(ServiceHealth::of(H::NotInstalled));
  ASSERT_TRUE(run(continue_with_sidecar(manager_ptr, std::nullopt)));
  EXPECT_EQ(services->tun_offs, 1);
  EXPECT_EQ(services->generations, 1);
  EXPECT_EQ(mode(), RunningMode::Sidecar);
  EXPECT_TRUE(manager.run_state().stored().sidecar_allowed);
  ASSERT_TRUE(run(stop_core(manager_ptr)));

  no_core();
  health(ServiceHealth::of(H::NotInstalled));
  auto failed = run(continue_with_sidecar(manager_ptr, std::string("approved core was rejected: digest")));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Service core rejected: approved core was rejected: digest; Sidecar fallback failed");
  EXPECT_FALSE(manager.run_state().stored().sidecar_allowed);
  EXPECT_EQ(mode(), RunningMode::NotRunning);
}

using CoreStartRemoval = CoreStartTest;

TEST_F(CoreStartRemoval, TunOffBeforeTheSidecarAndAFailingUninstaller) {
  services->tun = true;
  health(ServiceHealth::of(H::Ready));
  ASSERT_TRUE(run(uninstall_service_and_start_sidecar(manager_ptr)));
  EXPECT_EQ(services->uninstalls, 1);
  EXPECT_EQ(services->tun_offs, 1);
  EXPECT_EQ(mode(), RunningMode::Sidecar);
  EXPECT_FALSE(manager.update_in_progress);

  services->fail_uninstall = "Uninstall failed: the uninstaller exited with 3";
  const int clears = services->clears;
  auto failed = run(uninstall_service_and_start_sidecar(manager_ptr));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().full(), "Uninstall failed: the uninstaller exited with 3");
  EXPECT_EQ(mode(), RunningMode::NotRunning) << "stopped before the action, cleaned up after it";
  EXPECT_GE(services->clears, clears + 1);
  EXPECT_FALSE(manager.update_in_progress);
}

// Each lifecycle step runs inside its span with the fields it records: the decision, the Sidecar's
// process id, the mode the stop began in, the readiness the proxy was applied for, the start-up's
// retries, the continuation's status, TUN switch and readiness, the hand-off attempt and the removal.
using AuditLifecycleSpans = CoreStartTest;

TEST_F(AuditLifecycleSpans, StartStopRestartAndTheProxy) {
  trace_sink::testing::SpanLog spans;
  health(ServiceHealth::of(H::NotInstalled));
  ASSERT_TRUE(run(start_core(manager_ptr)));
  const auto inner = spans.named("start_core_inner");
  ASSERT_EQ(inner.size(), 1u);
  EXPECT_EQ(inner[0].set, (std::map<std::string, std::string>{{"decision", "Sidecar"}}));
  const auto sidecar = spans.named("start_core_by_sidecar");
  ASSERT_EQ(sidecar.size(), 1u);
  EXPECT_EQ(sidecar[0].parent, inner[0].id);
  EXPECT_EQ(sidecar[0].set, (std::map<std::string, std::string>{{"pid", std::to_string(manager.sidecar_child()->pid())}}));
  const auto proxy = spans.named("apply_proxy_after_start");
  ASSERT_EQ(proxy.size(), 1u);
  EXPECT_EQ(proxy[0].set, (std::map<std::string, std::string>{{"mode", "Sidecar"},
                                                              {"readiness_generation", std::to_string(manager.readiness())},
                                                              {"owner_generation", "0"}}));

  ASSERT_TRUE(run(restart_core(manager_ptr)));
  const auto restarts = spans.named("restart_core");
  ASSERT_EQ(restarts.size(), 1u);
  EXPECT_TRUE(restarts[0].set.empty());
  ASSERT_TRUE(run(stop_core(manager_ptr)));
  ASSERT_TRUE(run(stop_core(manager_ptr)));
  const auto stops = spans.named("stop_core");
  ASSERT_EQ(stops.size(), 2u);
  EXPECT_EQ(stops[0].set, (std::map<std::string, std::string>{{"mode", "Sidecar"}}));
  EXPECT_EQ(stops[1].set, (std::map<std::string, std::string>{{"mode", "NotRunning"}}));
  // A proxy apply with no ready core names no readiness.
  ASSERT_FALSE(run(apply_proxy_after_start(manager_ptr)));
  EXPECT_EQ(spans.named("apply_proxy_after_start").back().set,
            (std::map<std::string, std::string>{{"mode", "NotRunning"}, {"owner_generation", "0"}}));
}

TEST_F(AuditLifecycleSpans, TheStartUpsRetriesTheContinuationAndTheRemoval) {
  trace_sink::testing::SpanLog spans;
  no_core();
  health(ServiceHealth::unavailable("gone"));
  services->port_moves = {true, true, true, true};
  ASSERT_FALSE(run(init(manager_ptr)));
  ASSERT_EQ(spans.named("init").size(), 1u);
  EXPECT_EQ(spans.named("init")[0].set, (std::map<std::string, std::string>{{"retries", "3"}}));
  services->core_dir.reset();

  services->tun = true;
  health(ServiceHealth::of(H::NotInstalled));
  ASSERT_TRUE(run(continue_with_sidecar(manager_ptr, std::nullopt)));
  ASSERT_EQ(spans.named("continue_with_sidecar").size(), 1u);
  EXPECT_EQ(spans.named("continue_with_sidecar")[0].set,
            (std::map<std::string, std::string>{{"status", "NotInstalled"},
                                                {"tun_disabled", "true"},
                                                {"readiness_generation", std::to_string(manager.readiness())}}));
  // The continuation allowed the Sidecar: the hand-off attempt settles at once, inside its span.
  EXPECT_EQ(run(try_handoff_sidecar_to_service(manager_ptr)), Result<HandoffOutcome>(HandoffOutcome::Settled));
  EXPECT_EQ(spans.named("try_handoff_sidecar_to_service").size(), 1u);
  ASSERT_TRUE(run(stop_core(manager_ptr)));

  health(ServiceHealth::of(H::Ready));
  ASSERT_TRUE(run(uninstall_service_and_start_sidecar(manager_ptr)));
  ASSERT_EQ(spans.named("uninstall_service_and_start_sidecar").size(), 1u);
  EXPECT_EQ(spans.named("uninstall_service_and_start_sidecar")[0].set,
            (std::map<std::string, std::string>{{"readiness_generation", std::to_string(manager.readiness())}}));
}

}  // namespace
}  // namespace tolvane::core::manager
