/*
 * Decides whether the service or a Sidecar runs the core, starts it, and then applies the system
 * proxy for it. init and start_core lead through start_core_inner, which turns the decision into a
 * service start, a Sidecar start or a reset to not running; the first and the last can still end
 * in fallback_to_sidecar. The lifecycle lock is taken by start_core, stop_core_in and
 * restart_core_inner, and the steps below them run under it. init and restart_core claim the
 * update flag before that lock. A proxy applied for a core that changed meanwhile is taken back.
 */
#include "src/core/manager/core-start.h"

#include "libs/logging/log.h"
#include "libs/runtime/sleep.h"
#include "libs/runtime/task.h"
#include "src/config/config.h"
#include "src/core/manager/core-handover.h"
#include "src/core/manager/core-manager.h"
#include "src/core/manager/lifecycle.h"
#include "src/core/manager/service-mode.h"
#include "src/core/manager/service-probe.h"
#include "src/core/manager/sidecar.h"
#include "src/notify/handle.h"
#include "src/utils/sysproxy-error.h"
#include "trace-sink/span-scope.h"

namespace tolvane::core::manager {

using notify::Handle;
using K = ServiceReading::Kind;
using H = ServiceHealth::Kind;

std::optional<FlagClaim> FlagClaim::claim(std::atomic<bool>& flag) {
  // The exchange tests and sets in one step, so of two callers arriving together just one sees
  // false. The other gets no claim and leaves the flag to its holder.
  if (flag.exchange(true)) return std::nullopt;
  return FlagClaim(&flag);
}

std::string_view start_decision_name(StartDecision decision) {
  switch (decision) {
    case StartDecision::Service: return "Service";
    case StartDecision::Sidecar: return "Sidecar";
    case StartDecision::Wait: return "Wait";
  }
  return "Wait";
}

namespace {

// The service's refusal of the start carries its reply code; a failure to reach it carries none.
bool is_service_refusal(const Error& e) { return e.is(ErrorKind::Other) && e.code() != 0; }

Error not_ready(std::string message) {
  return utils::sysproxy_error_over(Error(std::move(message)), utils::SysproxyError::CoreNotReady);
}

// A running mode as spans show it ("Service", "Sidecar", "NotRunning").
trace_sink::DisplayValue mode_value(RunningMode mode) { return {std::string(running_mode_name(mode))}; }

// What the system proxy may be applied for: the core that was ready when the operation began.
struct ReadinessSnapshot {
  RunningMode mode;
  std::uint64_t readiness;
  // Compared in Service mode only; a Sidecar's snapshot stays valid when this generation moves.
  std::uint64_t owner_generation;

  static ReadinessSnapshot take(CoreManager& m) {
    return {m.run_state().running_mode(), m.readiness(), m.service_session().monitor_generation.load()};
  }
  [[nodiscard]] bool still_valid(CoreManager& m) const {
    if (m.run_state().running_mode() != mode) return false;
    // Equality of the whole word catches a stop and a new start in the same mode: from 3 the stop
    // makes 4 and the start 7, so mode and bit look unchanged but the word does not.
    const std::uint64_t now = m.readiness();
    if (!ready_bit(now) || now != readiness) return false;
    return mode != RunningMode::Service || m.service_session().monitor_generation.load() == owner_generation;
  }
};

runtime::Task<Status> undo_proxy(std::shared_ptr<CoreManager> manager, std::string message) {
  // The guard is stopped even when clearing failed, and a failure to clear takes precedence over
  // the not-ready error in the answer.
  Status cleared = co_await manager->services().proxy_clear();
  (void)co_await manager->services().proxy_stop_guard();
  if (!cleared) co_return cleared;
  co_return std::unexpected(not_ready(std::move(message)));
}

runtime::Task<Status> wait_branch(std::shared_ptr<CoreManager> manager) {
  // The reset comes first, so each early return below leaves no core marked as running and still
  // answers success: waiting is not an error.
  co_await reset_to_not_running(manager);
  RuntimeState s = manager->run_state().capture();
  // While the service's state is pending or an operation is in flight, its health may still
  // change, so no fallback is chosen from it.
  if (s.pending || s.op_in_flight || Handle::is_exiting()) co_return Status{};
  std::string reason;
  if (s.service.kind == H::Unavailable) reason = s.service.reason;
  else if (s.service.kind == H::VersionMismatch) reason = "registered service is unavailable or incompatible";
  else co_return Status{};
  Status takeover = co_await manager->services().verify_sidecar_takeover();
  // A refused takeover is only logged here and answered as success, whereas service_branch answers
  // it as an error.
  if (!takeover) {
    Error refusal = core_already_running_notice(std::move(takeover).error());
    LOG_WARN(LogType::Core, "Service unavailable ({}); Sidecar fallback withheld: {}", reason, refusal.full());
    co_return Status{};
  }
  co_return co_await fallback_to_sidecar(std::move(manager), Error(std::move(reason)));
}

runtime::Task<Status> service_branch(std::shared_ptr<CoreManager> manager) {
  Status started = co_await start_core_by_service(manager);
  if (started) co_return started;
  Error e = std::move(started).error();
  // A refusal with a reply code ends the start, with no fallback. Code 1003 and failures without a
  // code go on to the takeover check and possibly a Sidecar.
  if (is_service_refusal(e) && e.code() != 1003) {
    co_await reset_to_not_running(manager);
    co_return std::unexpected(std::move(e));
  }
  Status takeover = co_await manager->services().verify_sidecar_takeover();
  if (!takeover) {
    Error refusal = core_already_running_notice(std::move(takeover).error());
    Error e2 = std::move(e).context("Sidecar fallback was not safe: " + refusal.full());
    // The combined text, service failure and takeover refusal together, becomes the service's
    // health, so the run state names the same cause as the returned error.
    manager->run_state().set_unavailable(ServiceHealth::unavailable(e2.full()));
    co_await reset_to_not_running(manager);
    co_return std::unexpected(std::move(e2));
  }
  // Taken before the error is moved into the fallback; the log line and the message below still
  // need the text.
  const std::string r = e.full();
  LOG_WARN(LogType::Core, "Service could not start the core; falling back to Sidecar: {}", r);
  Status fell_back = co_await fallback_to_sidecar(manager, std::move(e));
  if (!fell_back) {
    // fallback_to_sidecar resets by itself after a failed Sidecar start, but not when it gives up
    // because of an exit or a refused permission; this reset covers those ways out.
    co_await reset_to_not_running(manager);
    co_return std::unexpected(std::move(fell_back).error().context("Sidecar fallback failed after Service failure: " + r));
  }
  co_return Status{};
}

}  // namespace

runtime::Task<StartDecision> decide_start_mode(std::shared_ptr<CoreManager> manager) {
  CoreServices& services = manager->services();
  // Read before the first wait to decide whether waiting for the service is worthwhile. The
  // setting is read again below, since it can change during the waits.
  const bool tun_first = services.tun_mode_on();
  ServiceReadiness first = co_await await_service_idle(manager);
  const bool admin = services.app_is_admin();
  if (first.kind != K::Ready && tun_first) {
    if (admin) {
      LOG_INFO(LogType::Core, "service unavailable while app is elevated; starting sidecar immediately");
    } else {
      RuntimeState s = manager->run_state().capture();
      // Waiting is pointless when the service has become ready since the first reading with no
      // operation running, or when it is stopped and its reason carries the no-auto-start text.
      const bool skip = (s.service.kind == H::Ready && !s.op_in_flight) ||
                        (s.service.kind == H::Unavailable && s.service.reason.find(kStoppedNoAutoStart) != std::string::npos);
      if (!skip) {
        auto wait = wait_for_service_readiness(manager, kStartReadinessAttempts, kStartReadinessPause);
        // The limit bounds the whole wait, on top of the attempts and pauses given to it. Running
        // out of time is not a failure, as the service is read again afterwards.
        discard(co_await runtime::timeout(kStartReadinessLimit, std::move(wait)),
                "the decision below reads the state afresh");
      }
    }
  }
  const bool tun = services.tun_mode_on();
  if (tun) {
    ServiceReadiness second = co_await await_service_idle(manager);
    // require_install_if_missing is reached only with TUN mode on and no service installed. If it
    // answers false the start waits at once; if true, the state is read once more before the
    // choice.
    if (second.kind == K::NotInstalled && !manager->run_state().require_install_if_missing()) co_return StartDecision::Wait;
  }
  ServiceReadiness last = co_await await_service_idle(manager);
  switch (last.kind) {
    case K::Ready: co_return StartDecision::Service;
    case K::SidecarAllowed: co_return StartDecision::Sidecar;
    // Without a service, TUN mode decides: on, the start waits; off, a Sidecar runs. The value is
    // the one read after the waits, not the first one.
    case K::NotInstalled: co_return tun ? StartDecision::Wait : StartDecision::Sidecar;
    default: co_return StartDecision::Wait;
  }
}

namespace {

runtime::Task<Status> start_core_inner_in(std::shared_ptr<CoreManager> manager, trace_sink::Span& span) {
  // Takes no lock itself: start_core and restart_core_inner hold the lifecycle lock around this
  // call.
  if (Handle::is_exiting()) co_return Status{};
  if (manager->run_state().running_mode() != RunningMode::NotRunning) {
    LOG_DEBUG(LogType::Core, "start_core called while a core is running; treated as no-op");
    co_return Status{};
  }
  const StartDecision decision = co_await decide_start_mode(manager);
  span.record("decision", trace_sink::DisplayValue{std::string(start_decision_name(decision))});
  LOG_DEBUG(LogType::Core, "core start decision: {}", start_decision_name(decision));
  if (decision == StartDecision::Wait) co_return co_await wait_branch(std::move(manager));
  // Asked a second time because the decision may have waited a long while, and an exit begun
  // meanwhile must not be followed by a new core.
  if (Handle::is_exiting()) {
    manager->mark_not_running();
    co_return Status{};
  }
  if (decision == StartDecision::Sidecar) {
    Status started = co_await start_core_by_sidecar(manager);
    if (!started) {
      co_await reset_to_not_running(manager);
      co_return started;
    }
  } else {
    Status started = co_await service_branch(manager);
    if (!started) co_return started;
  }
  // A Sidecar that TUN mode would rather see run by the service: watch for the service once.
  if (manager->run_state().running_mode() == RunningMode::Sidecar && manager->services().tun_mode_on() &&
      !manager->run_state().capture().sidecar_allowed && !manager->handoff_watcher_active.exchange(true)) {
    // The exchange stands last in the condition, so the flag is set only when a watcher really
    // starts. Set any earlier, it would stay set with no watcher to clear it, and later starts
    // would get none.
    LOG_INFO(LogType::Core, "service not ready at startup; sidecar active, watching for handoff");
    runtime::spawn(watch_service_handoff(manager));
  }
  co_return Status{};
}

}  // namespace

runtime::Task<Status> start_core_inner(std::shared_ptr<CoreManager> manager) {
  trace_sink::Span span("start_core_inner", {{"decision", std::nullopt}});
  co_return co_await trace_sink::in_span(span, start_core_inner_in(std::move(manager), span));
}

runtime::Task<Status> fallback_to_sidecar(std::shared_ptr<CoreManager> manager, Error cause) {
  if (Handle::is_exiting()) co_return std::unexpected(std::move(cause).context("application exited before Sidecar fallback"));
  const std::string reason = cause.full();
  // The permission must be in the run state before the Sidecar starts; when it is refused, nothing
  // has been started and the refusal is the answer.
  if (auto allowed = manager->run_state().allow_sidecar_fallback(reason); !allowed) co_return allowed;
  LOG_WARN(LogType::Core, "Starting Sidecar with Service unavailable: {}", reason);
  Status started = co_await start_core_by_sidecar(manager);
  // A failed start withdraws the permission again, so a later decision does not find a Sidecar
  // allowed by this attempt.
  if (!started) {
    (void)manager->run_state().clear_sidecar_allowed();
    co_await reset_to_not_running(manager);
    co_return std::unexpected(std::move(started).error().context("Service failure before Sidecar startup: " + reason));
  }
  // Set only after the Sidecar has started, so a failed fallback leaves no notice that one took
  // over.
  manager->service_session().set_fallback_notice(reason);
  co_return Status{};
}

runtime::Task<Status> start_core(std::shared_ptr<CoreManager> manager) {
  auto lifecycle = co_await manager->lock_lifecycle();
  Status started = co_await start_core_inner(manager);
  if (!started) co_return started;
  // Success alone does not mean that a core runs: the Wait decision and an exit also succeed. The
  // proxy is applied only for a ready core, still under the lifecycle lock, which is held until
  // this coroutine returns.
  if (manager->run_state().running_mode() != RunningMode::NotRunning && ready_bit(manager->readiness()))
    co_return co_await apply_proxy_after_start(manager);
  co_return Status{};
}

namespace {

runtime::Task<Status> stop_core_in(std::shared_ptr<CoreManager> manager) {
  auto lifecycle = co_await manager->lock_lifecycle();
  co_return co_await stop_core_inner(manager);
}

}  // namespace

runtime::Task<Status> stop_core(std::shared_ptr<CoreManager> manager) {
  // The mode is taken before the lifecycle lock, so the span shows what ran when the stop was
  // asked for, even if that changes during the wait.
  trace_sink::Span span("stop_core", {{"mode", mode_value(manager->run_state().running_mode())}});
  co_return co_await trace_sink::in_span(span, stop_core_in(std::move(manager)));
}

namespace {

runtime::Task<Status> restart_core_in(std::shared_ptr<CoreManager> manager) {
  // A restart that finds the flag taken is refused at once instead of queueing for the lock. The
  // claim stays in this frame until the restart has finished; restart_core_inner leaves the flag
  // to its caller.
  auto claim = FlagClaim::claim(manager->update_in_progress);
  if (!claim) co_return fail(std::string(config::kUpdateAlreadyRunning));
  co_return co_await restart_core_inner(manager);
}

}  // namespace

runtime::Task<Status> restart_core(std::shared_ptr<CoreManager> manager) {
  trace_sink::Span span("restart_core");
  co_return co_await trace_sink::in_span(span, restart_core_in(std::move(manager)));
}

runtime::Task<Status> restart_core_inner(std::shared_ptr<CoreManager> manager) {
  // One hold of the lock spans stop, start and proxy, so no other holder can slip in between the
  // stop and the new start.
  auto lifecycle = co_await manager->lock_lifecycle();
  if (Status stopped = co_await stop_core_inner(manager); !stopped) co_return stopped;
  if (Status started = co_await start_core_inner(manager); !started) co_return started;
  // Stricter than start_core: a start that succeeded without leaving a ready core is a failure
  // here, because the caller asked for a running one.
  if (manager->run_state().running_mode() == RunningMode::NotRunning || !ready_bit(manager->readiness()))
    co_return fail(std::string(kNotReadyAfterRestart));
  co_return co_await apply_proxy_after_start(manager);
}

namespace {

runtime::Task<Status> apply_proxy_after_start_in(std::shared_ptr<CoreManager> manager) {
  // Taken before the first wait, so each check below compares with the core the proxy was meant
  // for.
  const ReadinessSnapshot snapshot = ReadinessSnapshot::take(*manager);
  if (!ready_bit(snapshot.readiness) || snapshot.mode == RunningMode::NotRunning)
    co_return std::unexpected(not_ready("cannot apply system proxy before core readiness"));
  if (Status applied = co_await manager->services().proxy_apply(); !applied) co_return applied;
  if (!snapshot.still_valid(*manager))
    co_return co_await undo_proxy(manager, "core readiness changed while applying system proxy");
  if (Status guarded = co_await manager->services().proxy_refresh_guard(); !guarded) co_return guarded;
  // Refreshing the guard waits too, so the check after the apply no longer proves anything about
  // the present core.
  if (!snapshot.still_valid(*manager))
    co_return co_await undo_proxy(manager, "core readiness changed while refreshing the system proxy guard");
  Handle::request_refresh(notify::RefreshKind::ZeltoConfig);
  // Reached only when both steps succeeded and both checks held; after any earlier return the last
  // Sidecar failure is kept.
  manager->sidecar_failure().clear();
  co_return Status{};
}

}  // namespace

runtime::Task<Status> apply_proxy_after_start(std::shared_ptr<CoreManager> manager) {
  // The span gets the number only while the bit is set: a word of 7 is recorded, a word of 4
  // leaves the field empty.
  const std::uint64_t readiness = manager->readiness();
  trace_sink::Span span("apply_proxy_after_start",
                        {{"mode", mode_value(manager->run_state().running_mode())},
                         {"readiness_generation", ready_bit(readiness) ? std::optional<trace_sink::FieldValue>(readiness)
                                                                       : std::nullopt},
                         {"owner_generation", manager->service_session().monitor_generation.load()}});
  co_return co_await trace_sink::in_span(span, apply_proxy_after_start_in(std::move(manager)));
}

namespace {

runtime::Task<Result<bool>> init_in(std::shared_ptr<CoreManager> manager, trace_sink::Span& span) {
  CoreServices& services = manager->services();
  if (auto blocked = services.recorded_port_move_failure())
    co_return fail("core startup blocked after mixed proxy port fallback failure: " + *blocked);
  for (std::size_t i = 0;; ++i) {
    // The preset error stands when the flag cannot be claimed, so a busy flag counts as a failed
    // attempt and goes through the same retry steps. The claim exists only for the statement
    // below, not during the port check.
    Status started = fail(std::string(config::kUpdateAlreadyRunning));
    if (auto claim = FlagClaim::claim(manager->update_in_progress)) started = co_await start_core(manager);
    if (started) {
      services.take_mixed_fallback_notice();
      // False means that the start succeeded but no core runs, as after a Wait decision.
      co_return manager->run_state().running_mode() != RunningMode::NotRunning;
    }
    Error e = std::move(started).error();
    // The index starts at 0, so i + 1 is the number of attempts made. A core that already runs
    // also ends the loop: the failure then came after its start, for instance from the proxy, and
    // another start would be a no-op.
    if (i + 1 >= kInitAttempts || manager->run_state().running_mode() != RunningMode::NotRunning) {
      services.take_mixed_fallback_notice();
      co_return std::unexpected(std::move(e));
    }
    Result<bool> moved = co_await services.ensure_mixed_port();
    if (!moved) {
      services.report_port_move_failure(moved.error());
      co_return std::unexpected(
          std::move(e).context("the mixed proxy port fallback did not rescue core startup: " + moved.error().full()));
    }
    // An unmoved port means the next attempt would meet the same conditions, so the start's own
    // error is returned instead of retrying.
    if (!*moved) {
      services.take_mixed_fallback_notice();
      co_return std::unexpected(std::move(e));
    }
    // Counts retries, not attempts: after the first failed attempt i is 0 and 1 is recorded, and
    // later rounds overwrite it.
    span.record("retries", std::uint64_t{i + 1});
    LOG_WARN(LogType::Core, "Retrying core startup after mixed proxy port fallback ({}/{}): {}", i + 1,
             kInitAttempts - 1, e.full());
  }
}

}  // namespace

runtime::Task<Result<bool>> init(std::shared_ptr<CoreManager> manager) {
  trace_sink::Span span("init", {{"retries", std::nullopt}});
  co_return co_await trace_sink::in_span(span, init_in(std::move(manager), span));
}

}  // namespace tolvane::core::manager
