/*
 * Moves the core between the service and the Sidecar: to the service once it is ready, or to the
 * Sidecar when a caller continues without the service or removes it. The operations claim
 * `update_in_progress` first and hold the lifecycle lock while they stop and start cores. The two
 * that regenerate the runtime configuration take the configuration update lock in between, and
 * that order must stay the same in both. A start counts once the expected mode is running and
 * ready, and the proxy is applied after that. Failures on the way are cleaned up through
 * `roll_back_sidecar` or a stop.
 */
#include "src/core/manager/core-handover.h"

#include "libs/base/clock.h"
#include "libs/logging/log.h"
#include "libs/runtime/sleep.h"
#include "libs/runtime/task.h"
#include "src/config/config.h"
#include "src/core/manager/core-manager.h"
#include "src/core/manager/core-start.h"
#include "src/core/manager/lifecycle.h"
#include "src/core/manager/service-mode.h"
#include "src/core/manager/service-probe.h"
#include "src/core/manager/sidecar.h"
#include "src/utils/sysproxy-error.h"
#include "trace-sink/span-scope.h"

namespace tolvane::core::manager {

using K = ServiceReading::Kind;
using H = ServiceHealth::Kind;

namespace {

// Ready means the lowest bit of `readiness()` is set, so 7 passes and 8 does not. The mode is
// compared as well, because a ready core in the other mode is not the one the caller asked for.
bool runs_ready(CoreManager& m, RunningMode mode) {
  return m.run_state().running_mode() == mode && (m.readiness() & 1) != 0;
}

// TUN mode cannot be served by a Sidecar without administrator rights once the service is missing
// or given up on; turn it off rather than start a core that cannot carry it.
bool tun_must_go(CoreManager& m) {
  if (!m.services().tun_mode_on()) return false;
  RuntimeState s = m.run_state().capture();
  // Administrator rights let the Sidecar carry TUN mode, and with an operation in flight or
  // pending the service state may still change, so the setting is left alone in these cases.
  if (s.is_admin || s.op_in_flight || s.pending) return false;
  if (s.service.kind == H::NotInstalled) return true;
  // A service that is merely outdated or unavailable might come back, so here the permission for
  // the Sidecar is needed too. `continue_locked` therefore grants that permission before it asks
  // this function.
  return (s.service.kind == H::VersionMismatch || s.service.kind == H::Unavailable) && s.sidecar_allowed;
}

// A failure and the failure of the clean-up after it, in one chain.
Error with_cleanup_failure(Error failure, Error cleanup) {
  return utils::format_rollback_error(std::move(failure),
                                      std::move(cleanup).context("failed to clear the proxy before rolling back"));
}

// Whether `readiness` has `status` among the states a continuation may start from.
bool continuation_allowed(RunningMode mode, K status) {
  // With no core running, a missing service is a reason to continue; with a Sidecar already
  // running it is not. So `NotInstalled` passes for `NotRunning` and is refused for `Sidecar`.
  switch (mode) {
    case RunningMode::Service: return false;
    case RunningMode::NotRunning:
      return status == K::NotInstalled || status == K::NeedsReinstall || status == K::InstallRequired ||
             status == K::SidecarAllowed || status == K::Unavailable;
    case RunningMode::Sidecar: return status == K::InstallRequired || status == K::SidecarAllowed || status == K::Unavailable;
  }
  return false;
}

// The service's core up and the proxy pointed at it; any failure is the step's error.
runtime::Task<Status> start_service_and_proxy(std::shared_ptr<CoreManager> manager) {
  if (Status started = co_await start_core_by_service(manager); !started) co_return started;
  // A start that reports success may still leave the core unready or in another mode; checking
  // here keeps the proxy from being pointed at it.
  if (!runs_ready(*manager, RunningMode::Service)) co_return fail(std::string(kNotReadyAfterStart));
  co_return co_await apply_proxy_after_start(manager);
}

runtime::Task<Status> start_sidecar_and_proxy(std::shared_ptr<CoreManager> manager) {
  if (Status started = co_await start_core_by_sidecar(manager); !started) co_return started;
  if (!runs_ready(*manager, RunningMode::Sidecar)) co_return fail(std::string(kNotReadyAfterStart));
  co_return co_await apply_proxy_after_start(manager);
}

// Steps 6 to 14 of a hand-off, with the flag and the lifecycle lock held by the caller.
runtime::Task<HandoffOutcome> hand_off_locked(std::shared_ptr<CoreManager> manager) {
  // These three conditions are read again under the lifecycle lock, since the mode, TUN mode or
  // the permission may have changed while the caller waited for it. Settled tells the watcher that
  // nothing is left to do.
  if (manager->run_state().running_mode() != RunningMode::Sidecar) co_return HandoffOutcome::Settled;
  if (!manager->services().tun_mode_on()) co_return HandoffOutcome::Settled;
  if (manager->run_state().capture().sidecar_allowed) co_return HandoffOutcome::Settled;
  LOG_INFO(LogType::Core, "service became ready; handing off from sidecar to service");
  // The Sidecar has to be down before the service's core starts. If this step fails, the hand-off
  // ends here and no second core is started.
  if (Status stopped = co_await clear_proxy_and_stop_sidecar(manager); !stopped) {
    LOG_ERROR(LogType::Core, "failed to clear proxy before sidecar handoff: {}", stopped.error().full());
    co_return HandoffOutcome::Failed;
  }
  Status service = co_await start_service_and_proxy(manager);
  if (service) {
    LOG_INFO(LogType::Core, "handoff to service mode succeeded");
    co_return HandoffOutcome::Settled;
  }
  LOG_ERROR(LogType::Core, "handoff to service failed: {}", service.error().full());
  // Whatever the failed service start left behind is stopped before the Sidecar returns. If that
  // cannot be done, the fallback is not tried, as two cores might then run together.
  if (Status stopped = co_await stop_core_inner(manager); !stopped) {
    LOG_ERROR(LogType::Core, "failed to stop service before sidecar fallback: {}", stopped.error().full());
    co_return HandoffOutcome::Failed;
  }
  Status sidecar = co_await start_sidecar_and_proxy(manager);
  if (sidecar) {
    LOG_INFO(LogType::Core, "sidecar fallback became ready and restored proxy state");
    // Still Failed although the Sidecar works again: the hand-off did not happen, and this answer
    // makes the watcher stop instead of interrupting the core again.
    co_return HandoffOutcome::Failed;
  }
  LOG_ERROR(LogType::Core, "sidecar fallback failed: {}", sidecar.error().full());
  if (Status cleaned = co_await roll_back_sidecar(manager); !cleaned)
    LOG_ERROR(LogType::Core, "failed to clear proxy before sidecar rollback: {}", cleaned.error().full());
  co_return HandoffOutcome::Failed;
}

// Steps 3 to 15 of a continuation, with the flag held by the caller; the update lock is handed in
// and let go once the runtime configuration is regenerated.
runtime::Task<Status> continue_locked(std::shared_ptr<CoreManager> manager, draft::DraftEditGuard update_lock,
                                    trace_sink::Span& span) {
  auto lifecycle = co_await manager->lock_lifecycle();
  CoreRunState& state = manager->run_state();
  // The mode is read after this wait, so the check below judges the state the service has settled
  // into.
  const ServiceReadiness status = co_await await_service_idle(manager);
  span.record("status", trace_sink::DisplayValue{status.debug_form()});
  const RunningMode mode = state.running_mode();
  if (!continuation_allowed(mode, status.kind))
    co_return fail(fmt::format("Sidecar continuation is not allowed from {} / {}", running_mode_name(mode),
                               status.debug_form()));
  if (mode == RunningMode::NotRunning) {
    // Asked when no core is known to run, because the start below would otherwise meet a core this
    // manager does not track. The failure becomes the notice that a core is already running.
    if (Status takeover = co_await manager->services().verify_sidecar_takeover(); !takeover)
      co_return std::unexpected(core_already_running_notice(std::move(takeover).error()));
  }
  // The permission is granted before TUN mode is looked at, since `tun_must_go` depends on it for
  // an outdated or unavailable service. Returns above this point have granted nothing and so have
  // nothing to withdraw.
  if (status.kind != K::SidecarAllowed)
    if (Status allowed = state.allow_sidecar(); !allowed) co_return allowed;
  Status prepared;
  if (tun_must_go(*manager)) {
    span.record("tun_disabled", true);
    prepared = co_await manager->services().turn_off_tun_mode();
  }
  // Generated after the TUN change, so that the configuration the core starts from includes it. A
  // failed change skips this step.
  if (prepared) prepared = co_await manager->services().generate_runtime_config();
  // Let go before the failure check, so both paths release it, and before the core start, so other
  // configuration updates need not wait for that. The lifecycle lock is kept to the end.
  update_lock.reset();
  if (!prepared) {
    (void)state.clear_sidecar_allowed();
    co_return prepared;
  }
  (void)co_await manager->services().proxy_stop_guard();
  Status up = co_await start_core_inner(manager);
  // Turned into an ordinary failure so that it takes the same path as a failed start: permission
  // withdrawn, Sidecar rolled back.
  if (up && !runs_ready(*manager, RunningMode::Sidecar)) up = fail("Sidecar did not become ready");
  if (up) span.record("readiness_generation", manager->readiness());
  if (up) up = co_await apply_proxy_after_start(manager);
  if (up) co_return up;
  (void)state.clear_sidecar_allowed();
  // The first failure is what the caller gets; a failed clean-up is added to it and does not
  // replace it.
  if (Status cleaned = co_await roll_back_sidecar(manager); !cleaned)
    co_return std::unexpected(with_cleanup_failure(std::move(up).error(), std::move(cleaned).error()));
  co_return up;
}

// Steps 4 to 9 of the removal; the caller holds the flag and both locks, and rolls back a failure.
runtime::Task<Status> remove_and_start(std::shared_ptr<CoreManager> manager, trace_sink::Span& span) {
  // The service goes first because `tun_must_go` judges the service state as it is after the
  // removal. An error from any step here returns at once and leaves the clean-up to the caller.
  if (Status removed = co_await manager->services().uninstall_service(manager); !removed) co_return removed;
  if (tun_must_go(*manager))
    if (Status off = co_await manager->services().turn_off_tun_mode(); !off) co_return off;
  if (Status generated = co_await manager->services().generate_runtime_config(); !generated) co_return generated;
  if (Status started = co_await start_core_inner(manager); !started) co_return started;
  if (!runs_ready(*manager, RunningMode::Sidecar)) co_return fail("Sidecar did not become ready after service uninstall");
  span.record("readiness_generation", manager->readiness());
  co_return co_await apply_proxy_after_start(manager);
}

}  // namespace

// Tries the hand-off repeatedly until it is settled, fails, or runs out of attempts or time;
// NotReady alone leads to another round. The watcher clears `handoff_watcher_active` but does not
// set it, so that is up to whoever starts it.
runtime::Task<void> watch_service_handoff(std::shared_ptr<CoreManager> manager) {
  struct ClearFlag {
    // The reference stays valid in the destructor because the `manager` parameter lives in the
    // coroutine's frame and is destroyed after the locals.
    CoreManager& m;
    ~ClearFlag() { m.handoff_watcher_active.store(false); }
  } clear_flag{*manager};
  const auto start = clock().steady_now();
  for (std::size_t attempt = 0; attempt < kHandoffAttempts; ++attempt) {
    const auto now = clock().steady_now();
    // The window is checked before the pause, so an attempt begun just inside it may finish later.
    // The first comparison treats a clock reading before `start` as time not yet elapsed.
    if (now >= start && now - start >= kHandoffWindow) {
      LOG_INFO(LogType::Core, "service handoff window elapsed; staying in sidecar mode");
      co_return;
    }
    co_await runtime::sleep(kHandoffPause);
    const HandoffOutcome outcome = co_await try_handoff_sidecar_to_service(manager);
    if (outcome == HandoffOutcome::Settled) co_return;
    if (outcome == HandoffOutcome::Failed) {
      LOG_WARN(LogType::Core, "handoff attempt failed; staying in sidecar mode");
      co_return;
    }
  }
}

namespace {

runtime::Task<HandoffOutcome> try_handoff_sidecar_to_service_in(std::shared_ptr<CoreManager> manager) {
  CoreRunState& state = manager->run_state();
  // A Sidecar that has been explicitly allowed is not replaced by the service, so this ends the
  // watch.
  if (state.capture().sidecar_allowed) co_return HandoffOutcome::Settled;
  if (auto probed = co_await probe_service_readiness(manager); !probed) co_return HandoffOutcome::NotReady;
  // Captured after the probe, so that the service state it may have updated is the one examined.
  RuntimeState s = state.capture();
  if (s.service.kind != H::Ready || s.op_in_flight) co_return HandoffOutcome::NotReady;
  auto claim = FlagClaim::claim(manager->update_in_progress);
  // Another update holding the flag is temporary, so the answer is NotReady and the watcher tries
  // again after its pause.
  if (!claim) co_return HandoffOutcome::NotReady;
  auto lifecycle = co_await manager->lock_lifecycle();
  co_return co_await hand_off_locked(manager);
}

}  // namespace

runtime::Task<HandoffOutcome> try_handoff_sidecar_to_service(std::shared_ptr<CoreManager> manager) {
  trace_sink::Span span("try_handoff_sidecar_to_service");
  // The inner task holds a reference to `manager` through its own copy of the pointer, while the
  // span stays in this frame until that task has finished.
  co_return co_await trace_sink::in_span(span, try_handoff_sidecar_to_service_in(std::move(manager)));
}

namespace {

runtime::Task<Status> continue_with_sidecar_in(std::shared_ptr<CoreManager> manager, std::optional<std::string> reason, trace_sink::Span& span) {
  // Stands as the result if the flag cannot be claimed, so a refused attempt is recorded below
  // like any other failure.
  Status outcome = fail(std::string(config::kUpdateAlreadyRunning));
  if (auto claim = FlagClaim::claim(manager->update_in_progress)) {
    auto update_lock = co_await manager->services().acquire_config_update_lock();
    outcome = co_await continue_locked(manager, std::move(update_lock), span);
  }
  if (outcome) co_return outcome;
  // By now the claim has gone out of scope, so the failure is recorded with the update flag no
  // longer held by this call.
  co_return std::unexpected(manager->sidecar_failure().record(std::move(outcome).error(), std::move(reason)));
}

}  // namespace

runtime::Task<Status> continue_with_sidecar(std::shared_ptr<CoreManager> manager, std::optional<std::string> reason) {
  // The fields are declared here with starting values and filled in by `continue_locked`; an early
  // failure leaves the later ones as they are.
  trace_sink::Span span("continue_with_sidecar",
                        {{"status", std::nullopt}, {"tun_disabled", false}, {"readiness_generation", std::nullopt}});
  co_return co_await trace_sink::in_span(span, continue_with_sidecar_in(std::move(manager), std::move(reason), span));
}

namespace {

runtime::Task<Status> uninstall_service_and_start_sidecar_in(std::shared_ptr<CoreManager> manager, trace_sink::Span& span) {
  auto claim = FlagClaim::claim(manager->update_in_progress);
  if (!claim) co_return fail(std::string(config::kUpdateAlreadyRunning));
  auto update_lock = co_await manager->services().acquire_config_update_lock();
  // Taken after the configuration lock, as in a continuation; the opposite order could leave two
  // operations waiting for each other. Unlike there, both locks are held until the Sidecar is up
  // or rolled back.
  auto lifecycle = co_await manager->lock_lifecycle();
  // If the stop fails, the service has not been touched yet, so the call returns without a
  // rollback.
  if (Status stopped = co_await stop_core_inner(manager); !stopped) co_return stopped;
  Status done = co_await remove_and_start(manager, span);
  if (done) co_return done;
  // Covers a failure at any step of `remove_and_start`, even one before the Sidecar was started.
  // The removed service is not installed again.
  if (Status cleaned = co_await roll_back_sidecar(manager); !cleaned)
    co_return std::unexpected(with_cleanup_failure(std::move(done).error(), std::move(cleaned).error()));
  co_return done;
}

}  // namespace

runtime::Task<Status> uninstall_service_and_start_sidecar(std::shared_ptr<CoreManager> manager) {
  trace_sink::Span span("uninstall_service_and_start_sidecar", {{"readiness_generation", std::nullopt}});
  co_return co_await trace_sink::in_span(span, uninstall_service_and_start_sidecar_in(std::move(manager), span));
}

}  // namespace tolvane::core::manager
