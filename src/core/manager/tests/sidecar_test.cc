// The Sidecar with the stand-in core as a real process.
#include <signal.h>

#include <fstream>

#include <gtest/gtest.h>

#include "libs/logging/capture.h"
#include "libs/runtime/manual-clock.h"
#include "libs/runtime/sleep.h"
#include "libs/test-support/process-gone.h"
#include "libs/yaml/yaml.h"
#include "src/core/manager/lifecycle.h"
#include "src/core/manager/tests/sidecar-fixture.h"

namespace tolvane::core::manager {
namespace {

using Json = platform::shell::Json;

class SidecarCore : public SidecarTest {};

bool tun_enabled(const fs::path& file) {
  auto doc = yaml::parse(test_support::read_file(file));
  const yaml::Value* tun = doc ? doc->get("tun") : nullptr;
  const yaml::Value* enable = tun ? tun->get("enable") : nullptr;
  return enable && enable->as_bool().value_or(false);
}

// Waits (real time, bounded) for a condition the watcher makes true.
template <class F>
bool eventually(F condition) {
  for (int i = 0; i < 500; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

// The whole round: started beside the program with the exact command line and variable, watched,
// and stopped with the system proxy turned off first.
TEST_F(SidecarCore, StartsWatchesAndStopsTheStandInCore) {
  knob("TOLVANE_CORE_RECORD_FILE", record.string());
  ASSERT_TRUE(start());
  auto child = manager.sidecar_child();
  ASSERT_NE(child, nullptr);
  pid_t pid = child->pid();
  child.reset();

  std::string pipe = *utils::dirs::sidecar_controller_pipe();
  std::string expected = (fs::path(TOLVANE_BINARY_DIR) / "bin" / "zelto-mihomo").string() + "\n-d\n" +
                         home.string() + "\n-f\n" + sidecar->runtime_file().string() + "\n-ext-ctl-pipe\n" + pipe +
                         "\nLISTEN_NAMEDPIPE_SDDL=" + sidecar_pipe_sddl() + "\n";
  EXPECT_EQ(test_support::read_file(record), expected);
  EXPECT_EQ(sidecar_pipe_sddl(), fmt::format("D:P(A;;GA;;;S-1-22-1-{})(A;;GA;;;SY)(A;;GA;;;BA)", ::geteuid()));
  EXPECT_FALSE(tun_enabled(sidecar->runtime_file())) << "no administrator: TUN off";

  EXPECT_EQ(manager.run_state().running_mode(), RunningMode::Sidecar);
  EXPECT_EQ(manager.readiness(), 3u);
  EXPECT_NE(manager.sidecar_job(), nullptr);
  EXPECT_TRUE(services->core_available);
  EXPECT_EQ(services->activations, 1);
  auto states = run_states();
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back()["mode"], "Sidecar");
  auto version = run(sidecar->client->get_version());
  ASSERT_TRUE(version) << version.error().full();

  ASSERT_TRUE(run(stop_core_inner(manager_ptr)));
  EXPECT_EQ(services->clears, 1);
  EXPECT_TRUE(test_support::process_gone_within(pid));
  EXPECT_EQ(manager.run_state().running_mode(), RunningMode::NotRunning);
  EXPECT_EQ(manager.readiness(), 4u);
  EXPECT_EQ(manager.sidecar_child(), nullptr);
  EXPECT_EQ(manager.sidecar_job(), nullptr);
  EXPECT_EQ(run_states().back()["mode"], "NotRunning");
  // The lock task ended with the child, so the next start does not wait.
  auto guard = run(manager.lock_execution_task());
  ASSERT_TRUE(guard);
  EXPECT_FALSE(manager.execution_lock_task(*guard));
}

// An administrator's runtime file is written unchanged; the alpha core is the other file.
TEST_F(SidecarCore, AdministratorKeepsTunAndTheAlphaCoreIsItsOwnFile) {
  sidecar->admin = true;
  sidecar->core = " zelto-mihomo-alpha ";
  knob("TOLVANE_CORE_RECORD_FILE", record.string());
  ASSERT_TRUE(start());
  EXPECT_TRUE(tun_enabled(sidecar->runtime_file()));
  EXPECT_TRUE(test_support::read_file(record).starts_with(
      (fs::path(TOLVANE_BINARY_DIR) / "bin" / "zelto-mihomo-alpha").string() + "\n"));
  ASSERT_TRUE(run(stop_sidecar(manager_ptr)));
}

// A hand-edited setting never reaches a spawn.
TEST_F(SidecarCore, NeitherCoreIsRefusedAndNothingSpawns) {
  knob("TOLVANE_CORE_RECORD_FILE", record.string());
  for (const char* name : {"../x", "sh"}) {
    sidecar->core = name;
    auto r = start();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), std::string("invalid clash core: ") + name);
  }
  EXPECT_FALSE(fs::exists(record));
  EXPECT_EQ(manager.run_state().running_mode(), RunningMode::NotRunning);
}

// The core answers its version from its third request on; a probe that comes before it listens
// fails too, so on a busy machine there may be more than two failed probes, numbered in order.
TEST_F(SidecarCore, ReadyAfterFailedProbesEachLoggedWithItsNumber) {
  logging::ScopedCapture logs;
  knob("TOLVANE_CORE_VERSION_FROM", "3");
  ASSERT_TRUE(start());
  std::vector<std::string> probes;
  for (auto& l : logs->lines())
    if (l.message.find("sidecar readiness probe") != std::string::npos) probes.push_back(l.message);
  ASSERT_GE(probes.size(), 2u);
  ASSERT_LT(probes.size(), 30u);
  for (std::size_t i = 0; i < probes.size(); ++i)
    EXPECT_TRUE(probes[i].starts_with(fmt::format("[Core] sidecar readiness probe {}/30 failed: ", i + 1))) << probes[i];
  EXPECT_NE(probes.back().find("the core is not ready yet"), std::string::npos) << probes.back();
  EXPECT_EQ(manager.run_state().running_mode(), RunningMode::Sidecar);
}

TEST_F(SidecarCore, NeverReadyStopsTheChildAndMarksNotRunning) {
  knob("TOLVANE_CORE_VERSION_FROM", "never");
  knob("TOLVANE_CORE_RECORD_FILE", record.string());
  auto r = start();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().full().starts_with("Mihomo API did not become ready: ")) << r.error().full();
  EXPECT_EQ(services->guard_stops, 1);
  EXPECT_EQ(manager.run_state().running_mode(), RunningMode::NotRunning);
  EXPECT_EQ(manager.sidecar_child(), nullptr);
  EXPECT_EQ(manager.sidecar_job(), nullptr);
  EXPECT_EQ(manager.readiness() & 1, 0u);
  // The killed child ends and its watcher releases the lock, then logs the end.
  EXPECT_TRUE(run(wait_sidecar_exit(manager_ptr)));
  EXPECT_TRUE(eventually([&] { return sidecar_log().find("Process terminated by signal: 9") != std::string::npos; }))
      << sidecar_log();
}

// A core that ends on its own: its output went to the sidecar log at error level, the end is
// logged, the buffer emptied and the core marked not running.
TEST_F(SidecarCore, OwnExitIsLoggedAndMarksNotRunning) {
  knob("TOLVANE_CORE_RUN_STDOUT", "hello from the core\\n");
  knob("TOLVANE_CORE_RUN_STDERR", "bad bytes \\xff\\n");
  knob("TOLVANE_CORE_EXIT_CODE", "3");
  knob("TOLVANE_CORE_KILL_AFTER_MS", "300");
  ASSERT_TRUE(start());
  ASSERT_TRUE(eventually([&] { return manager.run_state().running_mode() == RunningMode::NotRunning; }));
  std::string log = sidecar_log();
  EXPECT_NE(log.find("ERROR hello from the core\n"), std::string::npos) << log;
  EXPECT_NE(log.find("ERROR bad bytes \xEF\xBF\xBD\n"), std::string::npos) << log;
  EXPECT_NE(log.find("INFO Process terminated with code: 3\n"), std::string::npos) << log;
  EXPECT_TRUE(manager.core_log().snapshot().empty());
  EXPECT_EQ(manager.sidecar_child(), nullptr);
  EXPECT_EQ(manager.sidecar_job(), nullptr);
  EXPECT_EQ(manager.readiness(), 4u);
  EXPECT_EQ(services->guard_stops, 1);
  EXPECT_EQ(run_states().back()["mode"], "NotRunning");
}

// The end of a child that is no longer the current Sidecar is logged and empties the buffer, but
// leaves mode, job, child and readiness to the newer one.
TEST_F(SidecarCore, AnOlderChildsEndLeavesTheNewerSidecarAlone) {
  knob("TOLVANE_CORE_EXIT_CODE", "3");
  knob("TOLVANE_CORE_KILL_AFTER_MS", "800");
  ASSERT_TRUE(start());
  auto old_child = manager.sidecar_child();
  pid_t old_pid = old_child->pid();
  old_child.reset();
  // What a newer start leaves behind: its own child and job, and a new readiness word.
  auto newer = run([]() -> runtime::Task<Result<std::shared_ptr<SidecarChild>>> {
    auto c = platform::process::Child::spawn({"sleep", {"30"}});
    if (!c) co_return std::unexpected(c.error());
    co_return std::shared_ptr<SidecarChild>(std::move(*c));
  }());
  ASSERT_TRUE(newer);
  auto newer_job = (*newer)->group();
  ASSERT_TRUE(newer_job);
  // The old handles leave their slots; the test keeps them, so the old core runs to its own end.
  auto kept = manager.take_sidecar_child();
  auto kept_job = manager.sidecar_job();
  manager.store_sidecar_child(*newer);
  manager.store_sidecar_job(*newer_job);
  std::uint64_t word = manager.set_readiness_bit();
  manager.core_log().push("line of the newer core");

  ASSERT_TRUE(eventually([&] { return sidecar_log().find("Process terminated with code: 3") != std::string::npos; }));
  EXPECT_TRUE(test_support::process_gone_within(old_pid));
  EXPECT_TRUE(manager.core_log().snapshot().empty());
  EXPECT_EQ(manager.run_state().running_mode(), RunningMode::Sidecar);
  EXPECT_EQ(manager.sidecar_pid(), static_cast<std::uint32_t>((*newer)->pid()));
  EXPECT_EQ(manager.sidecar_job(), *newer_job);
  EXPECT_EQ(manager.readiness(), word);
  EXPECT_EQ(services->guard_stops, 0);
  kept.reset();
  kept_job.reset();
  ASSERT_TRUE(run(stop_sidecar(manager_ptr)));
}

// A second program's Sidecar start while this one's core runs finds core execution owned: it is
// refused and starts nothing; once the first core is stopped the lock is free again.
TEST_F(SidecarCore, ASecondManagerFindsCoreExecutionOwned) {
  ASSERT_TRUE(start());
  auto other_services = std::make_shared<SidecarServices>();
  other_services->home = home;
  other_services->client = sidecar->client;
  other_services->execution_settings = sidecar->execution_settings;
  auto other = std::make_shared<CoreManager>(other_services);
  knob("TOLVANE_CORE_RECORD_FILE", record.string());
  auto refused = run(start_core_by_sidecar(other));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full(), "another Service or Sidecar owns core execution");
  EXPECT_FALSE(fs::exists(record));
  EXPECT_EQ(other->run_state().running_mode(), RunningMode::NotRunning);

  ASSERT_TRUE(run(stop_sidecar(manager_ptr)));
  ASSERT_TRUE(run(start_core_by_sidecar(other)));
  EXPECT_TRUE(fs::exists(record));
  ASSERT_TRUE(run(stop_sidecar(other)));
}

// A takeover refusal passes the translated notice when another core runs; nothing else changes.
TEST_F(SidecarCore, RefusedTakeoverChangesNothing) {
  knob("TOLVANE_CORE_RECORD_FILE", record.string());
  sidecar->refuse_takeover = Error("process zelto-mihomo (PID 4242) is still running; refusing a second core");
  auto r = start();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain().back(), "process zelto-mihomo (PID 4242) is still running; refusing a second core");
  EXPECT_EQ(r.error().chain().size(), 2u);
  EXPECT_EQ(sidecar->noted_refusals.size(), 1u);
  EXPECT_FALSE(fs::exists(record));
  EXPECT_TRUE(run_states().empty());
}

// The previous Sidecar's lock task has not ended after 5 s on the process clock: the start fails
// and the handle stays for the next attempt; a task that was cancelled empties the slot.
TEST_F(SidecarCore, StartWaitsAtMostFiveSecondsForThePreviousLockTask) {
  runtime::ScopedManualClock clock;
  auto [forever, held] = service_client::make_stop_signal();
  auto [unsent, never] = service_client::make_stop_signal();  // kept unsent: only the abort ends its task
  auto wait_for = [](ReleaseReceiver r) -> runtime::Task<void> { co_await r.settled(); };
  {
    auto guard = run(manager.lock_execution_task());
    ASSERT_TRUE(guard);
    manager.execution_lock_task(*guard) = runtime::spawn(*rt, wait_for(std::move(held)));
  }
  auto waiting = runtime::spawn(*rt, start_core_by_sidecar(manager_ptr));
  ASSERT_TRUE(clock->wait_for_timers(1));
  clock->advance(std::chrono::seconds(5));
  auto r = run(waiting.join());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "Sidecar has not exited; core handoff is blocked");
  {
    auto guard = run(manager.lock_execution_task());
    ASSERT_TRUE(guard);
    EXPECT_TRUE(manager.execution_lock_task(*guard));
    // A lock task that was cancelled.
    auto cancelled = runtime::spawn(*rt, wait_for(std::move(never)));
    cancelled.abort();
    manager.execution_lock_task(*guard) = cancelled;
  }
  forever.send();
  auto failed = run(wait_sidecar_exit(manager_ptr));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().full().starts_with("Sidecar exit monitoring failed: ")) << failed.error().full();
  EXPECT_TRUE(run(wait_sidecar_exit(manager_ptr)));
}

class SidecarCoreStopSteps : public SidecarTest {};

TEST_F(SidecarCoreStopSteps, StopWhileNothingRunsOnlyEmptiesTheBuffer) {
  manager.core_log().push("old line");
  ASSERT_TRUE(run(stop_core_inner(manager_ptr)));
  EXPECT_TRUE(manager.core_log().snapshot().empty());
  EXPECT_EQ(services->clears, 0);
}

TEST_F(SidecarCoreStopSteps, ClearFailingInSidecarModeKeepsTheSidecar) {
  ASSERT_TRUE(start());
  services->fail_clear = "registry write refused";
  for (auto step : {stop_core_inner, clear_proxy_and_stop_sidecar, roll_back_sidecar}) {
    auto r = run(step(manager_ptr));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), "registry write refused");
    EXPECT_EQ(manager.run_state().running_mode(), RunningMode::Sidecar);
    EXPECT_NE(manager.sidecar_child(), nullptr);
  }
  EXPECT_EQ(services->guard_stops, 0);
  services->fail_clear.reset();
  ASSERT_TRUE(run(roll_back_sidecar(manager_ptr)));
  EXPECT_EQ(manager.run_state().running_mode(), RunningMode::NotRunning);
  EXPECT_EQ(manager.sidecar_child(), nullptr);
  EXPECT_EQ(services->guard_stops, 1);
}

TEST_F(SidecarCoreStopSteps, ServiceModeStopAndRollBack) {
  manager.mark_running(RunningMode::Service);
  manager.core_log().push("old line");
  services->fail_service_stop = "service refused";
  auto r = run(stop_core_inner(manager_ptr));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "service refused");
  EXPECT_EQ(manager.run_state().running_mode(), RunningMode::Service);
  EXPECT_TRUE(manager.core_log().snapshot().empty());
  EXPECT_EQ(services->clears, 1);

  // The roll-back of a Sidecar start never asks the service to stop its core.
  ASSERT_TRUE(run(roll_back_sidecar(manager_ptr)));
  EXPECT_EQ(services->service_stops, 1);
  EXPECT_EQ(services->guard_stops, 1);
  EXPECT_EQ(manager.run_state().running_mode(), RunningMode::NotRunning);

  manager.mark_running(RunningMode::Service);
  services->fail_service_stop.reset();
  ASSERT_TRUE(run(stop_core_by_mode(manager_ptr)));
  EXPECT_EQ(manager.run_state().running_mode(), RunningMode::NotRunning);
}

}  // namespace
}  // namespace tolvane::core::manager
