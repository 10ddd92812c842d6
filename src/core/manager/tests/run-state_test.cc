/*
 * Exercises the state the core manager keeps about a running core: the mode, the readiness word,
 * the health of the service with its pending action and sidecar permission, the last startup error
 * and the slot for the child process. Calls change these values and publish the run state as
 * events, so the tests compare both what is stored and how many events went out. A service
 * operation is held by a guard object; while it lives, a second one is refused, and its end sets
 * the tickets of those who wait.
 */
#include <gtest/gtest.h>

#include "libs/logging/capture.h"
#include "libs/test-support/clock-waits.h"
#include "src/core/manager/service-probe.h"
#include "src/core/manager/tests/manager-fixture.h"

#include <unistd.h>

namespace tolvane::core::manager {
namespace {

using H = ServiceHealth::Kind;
using Json = platform::shell::Json;

class CoreManagerState : public ManagerTest {};

// The lowest bit of the word says ready, and the bits above it count transitions. Setting adds two
// and turns the bit on: 0 gives 3, 4 gives 7, and 7, where it is already on, gives 9. Clearing
// adds one, which turns the bit off and carries into the count: 3 gives 4. Each start thus gets a
// number of its own, which serves as the token for clearing it later.
TEST_F(CoreManagerState, ReadinessCountsEveryTransitionAndOnlyClearsASetBit) {
  EXPECT_EQ(manager.readiness(), 0u);
  EXPECT_EQ(manager.set_readiness_bit(), 3u);
  manager.mark_not_running();
  EXPECT_EQ(manager.readiness(), 4u);
  manager.mark_not_running();  // already clear: unchanged
  EXPECT_EQ(manager.readiness(), 4u);
  EXPECT_EQ(manager.set_readiness_bit(), 7u);
  // A start while the bit is still set moves on from the word as it is.
  EXPECT_EQ(manager.set_readiness_bit(), 9u);
  // A watcher whose start was overtaken changes nothing; the current start's token clears.
  EXPECT_FALSE(manager.clear_readiness_from(7));
  EXPECT_EQ(manager.readiness(), 9u);
  EXPECT_TRUE(manager.clear_readiness_from(9));
  EXPECT_EQ(manager.readiness(), 10u);

  // A second manager counts from zero by itself; the two have only the services in common.
  CoreManager fresh{services};
  fresh.set_readiness_bit();
  EXPECT_EQ(fresh.set_readiness_bit(), 5u);
}

// Every mode change publishes, also a repeated one; only a real change is logged. The core-available
// flag of the PAC route follows.
TEST_F(CoreManagerState, ModeChangesPublishEveryCallAndLogOnlyChanges) {
  logging::ScopedCapture logs;
  manager.mark_running(RunningMode::Sidecar);
  EXPECT_TRUE(services->core_available);
  manager.mark_running(RunningMode::Sidecar);
  manager.mark_not_running();
  EXPECT_FALSE(services->core_available);
  manager.mark_not_running();
  auto states = run_states();
  ASSERT_EQ(states.size(), 4u);
  EXPECT_EQ(states[0]["mode"], "Sidecar");
  EXPECT_EQ(states[1]["mode"], "Sidecar");
  EXPECT_EQ(states[3]["mode"], "NotRunning");
  std::vector<std::string> changes;
  for (auto& l : logs->lines())
    if (l.message.find("Core running mode changed") != std::string::npos) changes.push_back(l.message);
  EXPECT_EQ(changes, (std::vector<std::string>{"[Core] Core running mode changed: NotRunning -> Sidecar",
                                               "[Core] Core running mode changed: Sidecar -> NotRunning"}));
  EXPECT_EQ(services->app_core_mode(), "NotRunning");
}

// Each row: a sequence of calls and how many run-state events it sends. A repeated pending action
// or the same `Unavailable` text publishes nothing; `require_install_if_missing` always publishes.
TEST_F(CoreManagerState, EventsPerCallSequence) {
  struct Row {
    const char* name;
    std::function<void(CoreRunState&)> calls;
    std::size_t events;
    StoredService after;
  };
  auto unavailable = [](const char* t) { return ServiceHealth::unavailable(t); };
  std::vector<Row> rows = {
      {"same pending action twice", [](CoreRunState& s) { s.set_pending_action(ServiceAction::Install); s.set_pending_action(ServiceAction::Install); },
       1, {{}, false, ServiceAction::Install}},
      {"same Unavailable text twice, then another", [&](CoreRunState& s) { s.set_unavailable(unavailable("a")); s.set_unavailable(unavailable("a")); s.set_unavailable(unavailable("b")); },
       2, {unavailable("b"), false, std::nullopt}},
      {"Ready twice through readings", [](CoreRunState& s) { s.apply_health({ServiceReading::Kind::Ready, {}}); s.apply_health({ServiceReading::Kind::Ready, {}}); },
       1, {ServiceHealth::of(H::Ready), false, std::nullopt}},
      {"install required while Sidecar is allowed clears the permission", [](CoreRunState& s) {
         // Four readings give three events: the first stores the health, the second grants the
         // permission, the third changes nothing, and the fourth takes the permission back and
         // leaves an install pending. The readings after the first do not touch the health, which
         // stays `NotInstalled`.
         s.apply_health({ServiceReading::Kind::NotInstalled, {}});
         s.apply_health({ServiceReading::Kind::SidecarAllowed, {}});
         s.apply_health({ServiceReading::Kind::SidecarAllowed, {}});
         s.apply_health({ServiceReading::Kind::InstallRequired, {}}); },
       3, {ServiceHealth::of(H::NotInstalled), false, ServiceAction::Install}},
      {"require install: missing, then already pending, then mismatch", [](CoreRunState& s) {
         // One event comes from storing the health, one from the install becoming pending, and one
         // from the repeated request, which changes nothing but still publishes.
         s.set_unavailable(ServiceHealth::of(H::NotInstalled));
         (void)s.require_install_if_missing();
         (void)s.require_install_if_missing(); },
       3, {ServiceHealth::of(H::NotInstalled), false, ServiceAction::Install}},
      {"require install with a version mismatch sets nothing but publishes", [](CoreRunState& s) {
         s.set_unavailable(ServiceHealth::of(H::VersionMismatch));
         (void)s.require_install_if_missing(); },
       2, {ServiceHealth::of(H::VersionMismatch), false, std::nullopt}},
      {"take the permission once", [](CoreRunState& s) {
         s.set_unavailable(ServiceHealth::of(H::NotInstalled));
         // A failed assertion leaves only this lambda and not the test, so the checks after the
         // call still run for the row.
         ASSERT_TRUE(s.allow_sidecar());
         EXPECT_TRUE(s.take_sidecar_allowed());
         EXPECT_FALSE(s.take_sidecar_allowed()); },
       3, {ServiceHealth::of(H::NotInstalled), false, std::nullopt}},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets a state of its own, so nothing carries over from the row before. The double is
    // declared first because the state is built on it and must be destroyed before it.
    ServicesDouble double_services;
    CoreRunState state(double_services);
    // Events of earlier rows stay in the one recording shell, so a row is counted as a difference.
    std::size_t before = run_states().size();
    row.calls(state);
    EXPECT_EQ(run_states().size() - before, row.events);
    auto stored = state.stored();
    EXPECT_EQ(stored.health, row.after.health);
    EXPECT_EQ(stored.pending, row.after.pending);
    EXPECT_EQ(stored.sidecar_allowed, row.after.sidecar_allowed);
  }
}

// `generation` moves when the stored state changes, while `refresh_sequence` moves also when a
// call finds nothing to change. Together they tell a new value from one that was only confirmed:
// after the repeated call they stand at 1 and 2.
TEST_F(CoreManagerState, CountersTellChangesFromObservations) {
  auto& s = manager.run_state();
  s.set_pending_action(ServiceAction::Reinstall);
  EXPECT_EQ(s.generation(), 1u);
  EXPECT_EQ(s.refresh_sequence(), 1u);
  s.set_pending_action(ServiceAction::Reinstall);  // nothing to change: only observed
  EXPECT_EQ(s.generation(), 1u);
  EXPECT_EQ(s.refresh_sequence(), 2u);
  s.apply_health({ServiceReading::Kind::SidecarAllowed, {}});
  EXPECT_EQ(s.generation(), 2u);
  // Setting the pending action again after Sidecar became allowed answers that it was.
  EXPECT_TRUE(s.set_pending_action(ServiceAction::Reinstall));
  // The call before has withdrawn the permission, so this one answers false.
  EXPECT_FALSE(s.set_pending_action(ServiceAction::Uninstall));
}

TEST_F(CoreManagerState, AllowSidecarRefusals) {
  auto& s = manager.run_state();
  // The call stores the health it is given, here `Ready`, and with a ready service the sidecar is
  // refused.
  s.set_unavailable(ServiceHealth::of(H::Ready));
  auto r = s.allow_sidecar();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(),
            "sidecar cannot be allowed from service state StoredService { health: Ready, pending: None, "
            "sidecar_allowed: false }");

  s.set_pending_action(ServiceAction::Uninstall);
  EXPECT_EQ(s.allow_sidecar().error().full(),
            "sidecar cannot be allowed from service state StoredService { health: Ready, pending: Some(Uninstall), "
            "sidecar_allowed: false }");

  // Storing a new health also drops the pending uninstall, as `pending: None` in the later text
  // shows.
  s.set_unavailable(ServiceHealth::unavailable("pipe \"busy\""));
  ASSERT_TRUE(s.allow_sidecar());
  // Already allowed: the second call fails with the state it found.
  EXPECT_EQ(s.allow_sidecar().error().full(),
            "sidecar cannot be allowed from service state StoredService { health: Unavailable(\"pipe \\\"busy\\\"\"), "
            "pending: None, sidecar_allowed: true }");

  // The guard has to stay in scope, since its end would lift the refusal. The permission is still
  // set from before, yet the error names the operation, so that check comes first.
  auto op = s.begin_operation();
  ASSERT_TRUE(op);
  EXPECT_EQ(s.allow_sidecar().error().full(), "service operation already running");
  EXPECT_EQ(s.require_install_if_missing().error().full(), "service operation already running");
}

// The operation guard: a second operation is refused while the flag stays with the first; its end
// clears the flag, wakes every waiter and publishes.
TEST_F(CoreManagerState, ServiceOperationGuard) {
  auto& s = manager.run_state();
  auto ticket = s.idle_ticket();
  std::size_t before = run_states().size();
  {
    // The block is there for the guard: leaving it destroys `op`, which ends the operation.
    auto op = s.begin_operation();
    ASSERT_TRUE(op);
    EXPECT_TRUE(s.op_in_flight());
    auto second = s.begin_operation();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().full(), "service operation already running");
    EXPECT_TRUE(s.op_in_flight());
    EXPECT_FALSE(ticket->is_set());
    auto during = run_states().back();
    EXPECT_EQ(during["opInFlight"], true);
  }
  EXPECT_FALSE(s.op_in_flight());
  EXPECT_TRUE(ticket->is_set());
  EXPECT_FALSE(s.idle_ticket()->is_set());  // a later waiter waits for the next end
  auto states = run_states();
  // One event is for the beginning and one for the end; the refused attempt sends none.
  EXPECT_EQ(states.size() - before, 2u);
  EXPECT_EQ(states.back()["opInFlight"], false);
  EXPECT_EQ(s.generation(), 1u);
}

// Two tasks waiting for the same service operation to end both wake: each waiter has a ticket of
// its own (one shared one-shot would hold only the second waiter, and the first would never wake).
TEST_F(CoreManagerState, EveryWaiterForTheEndOfAnOperationWakes) {
  auto op = manager.run_state().begin_operation();
  ASSERT_TRUE(op);
  auto first = runtime::spawn(*rt, wait_for_idle_runtime_state(manager_ptr));
  auto second = runtime::spawn(*rt, wait_for_idle_runtime_state(manager_ptr));
  // Both are parked on their tickets before the operation ends.
  ASSERT_TRUE(test_support::eventually([&] { return manager.run_state().idle_waiters() == 2; }));
  EXPECT_FALSE(first.is_finished());
  EXPECT_FALSE(second.is_finished());
  // Ends the operation by hand while the guard is still in scope. Had it ended before both tasks
  // held their tickets, a late task could have found an idle state, and the test would prove
  // nothing about waking.
  op->end();
  // A waiter that was not woken would hang this join instead of failing an expectation.
  EXPECT_FALSE(run(first.join())->op_in_flight);
  EXPECT_FALSE(run(second.join())->op_in_flight);
}

// The flags of the run state, computed from the captured fields alone.
TEST_F(CoreManagerState, JsonFlagsPerState) {
  // The state is given as health, permission, pending action, administrator, operation in flight
  // and mode; the last three flags of the JSON are derived. `serviceUsable` needs a ready service
  // and no operation in flight. `tunCapable` needs that or administrator rights, as the mismatch
  // row shows. `serviceNeedsAttention` is true in the two rows where the service is not ready,
  // nothing runs and no operation is in flight.
  struct Row {
    RuntimeState state;
    Json expected;
  };
  auto u = ServiceHealth::unavailable("text");
  std::vector<Row> rows = {
      {{u, false, std::nullopt, false, false, RunningMode::NotRunning},
       {{"mode", "NotRunning"}, {"service", "unavailable"}, {"serviceUnavailableReason", "text"}, {"pendingAction", nullptr},
        {"sidecarAllowed", false}, {"isAdmin", false}, {"opInFlight", false}, {"serviceUsable", false},
        {"tunCapable", false}, {"serviceNeedsAttention", true}}},
      {{u, false, std::nullopt, false, true, RunningMode::Sidecar},
       {{"mode", "Sidecar"}, {"service", "unavailable"}, {"serviceUnavailableReason", "text"}, {"pendingAction", nullptr},
        {"sidecarAllowed", false}, {"isAdmin", false}, {"opInFlight", true}, {"serviceUsable", false},
        {"tunCapable", false}, {"serviceNeedsAttention", false}}},
      {{ServiceHealth::of(H::Ready), false, std::nullopt, false, false, RunningMode::Service},
       {{"mode", "Service"}, {"service", "ready"}, {"serviceUnavailableReason", nullptr}, {"pendingAction", nullptr},
        {"sidecarAllowed", false}, {"isAdmin", false}, {"opInFlight", false}, {"serviceUsable", true},
        {"tunCapable", true}, {"serviceNeedsAttention", false}}},
      {{ServiceHealth::of(H::Ready), false, std::nullopt, false, true, RunningMode::Service},
       {{"mode", "Service"}, {"service", "ready"}, {"serviceUnavailableReason", nullptr}, {"pendingAction", nullptr},
        {"sidecarAllowed", false}, {"isAdmin", false}, {"opInFlight", true}, {"serviceUsable", false},
        {"tunCapable", false}, {"serviceNeedsAttention", false}}},
      {{ServiceHealth::of(H::VersionMismatch), true, std::nullopt, true, false, RunningMode::Sidecar},
       {{"mode", "Sidecar"}, {"service", "versionMismatch"}, {"serviceUnavailableReason", nullptr}, {"pendingAction", nullptr},
        {"sidecarAllowed", true}, {"isAdmin", true}, {"opInFlight", false}, {"serviceUsable", false},
        {"tunCapable", true}, {"serviceNeedsAttention", false}}},
      {{ServiceHealth::of(H::NotInstalled), false, ServiceAction::ForceReinstall, false, false, RunningMode::NotRunning},
       {{"mode", "NotRunning"}, {"service", "notInstalled"}, {"serviceUnavailableReason", nullptr},
        {"pendingAction", "forceReinstall"}, {"sidecarAllowed", false}, {"isAdmin", false}, {"opInFlight", false},
        {"serviceUsable", false}, {"tunCapable", false}, {"serviceNeedsAttention", true}}},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    auto j = rows[i].state.to_json();
    EXPECT_EQ(Json::parse(j.dump()), rows[i].expected);
    // The keys in their order.
    std::vector<std::string> keys;
    for (auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"mode", "service", "serviceUnavailableReason", "pendingAction",
                                              "sidecarAllowed", "isAdmin", "opInFlight", "serviceUsable",
                                              "tunCapable", "serviceNeedsAttention"}));
  }
}

// Before the application handle exists nothing is sent and the administrator flag reads false, but
// every publication still starts the TUN check.
TEST_F(CoreManagerState, BeforeTheHandleOnlyTheTunCheckRuns) {
  // The new root gets no `init` call, so the handle has no application behind it. The fixture's
  // shell is still there and can be asked what it received.
  handle_root.reset();
  handle_root.emplace();
  // Set to true so that the false read below can only come from the absent application and not
  // from the double.
  services->admin = true;
  manager.mark_running(RunningMode::Sidecar);
  manager.run_state().set_pending_action(ServiceAction::Install);
  EXPECT_EQ(services->tun_checks, 2);
  EXPECT_FALSE(manager.run_state().capture().is_admin);
  EXPECT_TRUE(run_states().empty());
}

TEST_F(CoreManagerState, StartupErrorIsKeptOnlyWhileNothingRuns) {
  EXPECT_EQ(manager.startup_error_json(), nullptr);
  manager.mark_running(RunningMode::Service);
  // Dropped because the mode is `Service` at this moment; the next record, made after
  // `mark_not_running`, is kept.
  manager.record_core_startup_error({"serviceCoreStopped", "dropped"});
  EXPECT_FALSE(manager.startup_error());
  manager.mark_not_running();
  manager.record_core_startup_error({"startFailed", "core missing"});
  EXPECT_EQ(manager.startup_error_json().dump(), R"({"kind":"startFailed","detail":"core missing"})");
  // Marking not running again keeps it; the next start clears it.
  manager.mark_not_running();
  EXPECT_TRUE(manager.startup_error());
  manager.mark_running(RunningMode::Sidecar);
  EXPECT_EQ(manager.startup_error_json(), nullptr);
}

// The child slot answers the child only to its last holder.
TEST_F(CoreManagerState, TakingTheChildWhileAnotherHoldsItEmptiesTheSlotAndAnswersNone) {
  // The child is spawned inside a task, so this happens on the runtime. The sleep is far longer
  // than the test, so the process lives until it is killed below.
  auto child = run([]() -> runtime::Task<Result<std::shared_ptr<SidecarChild>>> {
    auto c = platform::process::Child::spawn({"sleep", {"30"}});
    if (!c) co_return std::unexpected(c.error());
    co_return std::shared_ptr<SidecarChild>(std::move(*c));
  }());
  ASSERT_TRUE(child && *child);
  // This makes a second holder beside the slot, which gets the other one by the move.
  auto held = *child;
  manager.store_sidecar_child(std::move(*child));
  EXPECT_EQ(manager.sidecar_pid(), static_cast<std::uint32_t>(held->pid()));
  // The slot is emptied although the child is not handed over, so the process number is gone too.
  // The process itself goes on, kept by `held`.
  EXPECT_EQ(manager.take_sidecar_child(), nullptr);
  EXPECT_FALSE(manager.sidecar_pid());

  manager.store_sidecar_child(held);
  // Dropping this holder before the take leaves the slot as the only one.
  held.reset();
  auto taken = manager.take_sidecar_child();
  ASSERT_NE(taken, nullptr);
  EXPECT_FALSE(manager.sidecar_pid());
  // Killed and then waited for, so that neither the sleep nor a zombie process outlives the test.
  ASSERT_TRUE(taken->kill());
  (void)run(taken->wait());
}

}  // namespace
}  // namespace tolvane::core::manager
