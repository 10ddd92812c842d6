/*
 * Gathers evidence about the Windows service in steps, from registration through process state and
 * version to the selected core, and condenses it into one health value; the first objection ends
 * the chain. Results reach the run state by two routes: a refresh stores under a sequence number
 * and can lose to newer news, while `apply_version_check` stores directly. Failing to collect the
 * facts is an error, whereas unfavourable facts still make a report that is judged afterwards. The
 * last functions go the other way and derive from a stored run state the verdict a start acts on,
 * waiting first for a running service operation to end.
 */
#include "src/core/manager/service-probe.h"

#include <fmt/format.h>

#include "libs/logging/log.h"
#include "libs/runtime/await-token.h"
#include "libs/runtime/oneshot.h"
#include "libs/runtime/sleep.h"
#include "libs/runtime/task.h"
#include "service-client/core-execution-lock.h"
#include "service-client/queries.h"
#include "src/core/manager/core-manager.h"
#include "src/utils/core-name.h"

namespace tolvane::core::manager {

namespace sm = platform::service_manager;

// A missing registration is an answer, not an error. Only NotFound maps to false, so that a
// refused query is not mistaken for an uninstalled service: the refresh turns the first into
// NotInstalled and the second into Unavailable.
Result<bool> open_windows_service(const sm::ServiceManagerSettings& settings) {
  auto record = sm::query_service(settings, service_client::kServiceName);
  if (record) return true;
  if (record.error().is(ErrorKind::NotFound)) return false;
  return fail(std::move(record).error().context("failed to inspect Windows service registration"));
}

// The result reads inverted: text is an objection, and an empty optional means the caller may go
// on and talk to the service.
Result<std::optional<std::string>> query_windows_service_state(const sm::ServiceManagerSettings& settings) {
  static constexpr std::string_view kNotRunning = "the Windows service is not running";
  auto record = sm::query_service(settings, service_client::kServiceName);
  if (!record) {
    if (record.error().is(ErrorKind::NotFound)) return std::optional<std::string>(kNotRunning);
    return fail(std::move(record).error().context("failed to inspect Windows service registration"));
  }
  // Windows numbers service states from 1 (stopped) to 7 (paused). Without this check a 0 or 8
  // would pass the next test as "not stopped".
  if (record->state < 1 || record->state > 7)
    return fail(Error(fmt::format("invalid service state {}", record->state)).context("failed to query Windows service status"));
  // Pending and paused states pass as well; whether the service really answers is settled by the
  // version request in `probe_service_status`.
  if (record->state != static_cast<std::uint32_t>(sm::ServiceStateCode::Stopped)) return std::optional<std::string>();
  // ERROR_SERVICE_NEVER_STARTED: an automatic service that has not yet started since boot.
  if (record->start_type == "auto")
    return record->last_exit_code == 1077 ? std::optional<std::string>() : std::optional<std::string>(kNotRunning);
  // Reached by a stopped service of any other start type, whatever its exit code: 1077 excuses an
  // automatic service only.
  return std::optional<std::string>("the Windows service is stopped and no longer starts with Windows");
}

// Only the unusable verdict keeps its message; a mismatch is reduced to its kind. Callers that
// need the mismatch text get it from `apply_version_check`.
ServiceHealth classify_report(const ServiceProbeReport& report) {
  auto verdict = check_service_version(report);
  switch (verdict.kind) {
    case ServiceCompatibility::Kind::Compatible: return ServiceHealth::of(ServiceHealth::Kind::Ready);
    case ServiceCompatibility::Kind::Mismatch: return ServiceHealth::of(ServiceHealth::Kind::VersionMismatch);
    case ServiceCompatibility::Kind::Unusable: break;
  }
  return ServiceHealth::unavailable(std::move(verdict.message));
}

namespace {

// The last line takes every alternative not tested above it, so one newly added to the variant
// would compile and read as Missing.
CoreAvailability availability_of(const service_client::records::CoreAvailability& a) {
  using namespace service_client::records;
  if (std::holds_alternative<CoreReady>(a)) return {CoreAvailability::Kind::Ready, {}};
  if (const auto* r = std::get_if<CoreRejected>(&a)) return {CoreAvailability::Kind::Rejected, r->reason};
  if (std::holds_alternative<CoreDigestMismatch>(a)) return {CoreAvailability::Kind::DigestMismatch, {}};
  return {CoreAvailability::Kind::Missing, {}};
}

std::shared_ptr<const service_client::ServiceIpc> ipc_of(CoreServices& services) {
  if (services.service_ipc) return services.service_ipc;
  return nullptr;
}

// A probe on a machine without the service's client: what the service manager says of nothing.
const sm::ServiceManagerSettings& manager_settings(const std::shared_ptr<const service_client::ServiceIpc>& ipc) {
  // Static because the function returns a reference, which must stay valid after the call.
  static const sm::ServiceManagerSettings kNone{};
  return ipc ? ipc->settings().service_manager : kNone;
}

}  // namespace

runtime::Task<Result<ServiceProbeReport>> probe_service_status(CoreServices& services) {
  auto ipc = ipc_of(services);
  if (!ipc) co_return fail("the Windows service is not running");
  // The job holds its own shared pointer, so the settings it refers to live as long as the
  // blocking query does.
  auto query = [ipc] { return query_windows_service_state(manager_settings(ipc)); };
  auto state_op = runtime::spawn_blocking(std::move(query));
  auto state = co_await std::move(state_op);
  if (!state) {
    // A JoinError comes from the job itself and does not say what was running, hence the context.
    // Errors of the query already carry theirs and pass as they are.
    if (state.error().is(ErrorKind::JoinError))
      co_return fail(std::move(state).error().context("service status probe did not finish"));
    co_return fail(std::move(state).error());
  }
  // The first dereference opens the checked Result, the second the optional with the objection
  // text.
  if (*state) co_return fail(std::move(**state));

  auto version_op = service_client::get_service_version(*ipc);
  auto version = co_await std::move(version_op);
  if (!version) co_return fail(std::move(version).error());
  ServiceProbeReport report;
  report.code = version->code;
  report.message = version->message;
  if (version->data)
    report.protocol = ServiceProtocolInfo{version->data->build_version, version->data->protocol.epoch,
                                          version->data->protocol.revision, version->data->min_client_revision};
  // These cases return a report rather than an error, with `core` left at its default, so that
  // `check_service_version` can judge code and protocol. The data test must stay ahead of the
  // dereference.
  if (report.code != 0 || !version->data || !service_client::records::protocol_compatible(*version->data))
    co_return report;

  // A name other than the two cores is never sent; it stands for a core that is not there.
  auto core = utils::checked_core_name(services.clash_core());
  if (!core) co_return report;
  auto inspect_op = service_client::inspect_installation(*ipc, {{*core, std::nullopt}});
  auto installation = co_await std::move(inspect_op);
  if (!installation) co_return fail(std::move(installation).error());
  // If the service lists no entry of this name, `report.core` keeps its default value.
  for (const auto& entry : installation->cores)
    if (entry.name == *core) {
      report.core = availability_of(entry.availability);
      break;
    }
  co_return report;
}

runtime::Task<ServiceHealth> refresh_service_state(std::shared_ptr<CoreManager> manager) {
  CoreRunState& state = manager->run_state();
  // Taken before the first suspension, so the number marks when the probe began. Taken after the
  // queries, it would hide an update that landed meanwhile.
  const std::uint64_t sequence = state.begin_refresh();
  auto ipc = ipc_of(manager->services());
  ServiceHealth reading;
  auto registered_job = [ipc] { return open_windows_service(manager_settings(ipc)); };
  auto registered_op = runtime::spawn_blocking(std::move(registered_job));
  auto registered = co_await std::move(registered_op);
  if (!registered) {
    Error e = std::move(registered).error();
    if (e.is(ErrorKind::JoinError)) e.context("service registration probe did not finish");
    LOG_WARN(LogType::Service, "failed to inspect trusted service evidence: {}", e.full());
    reading = ServiceHealth::unavailable("service detection failed: " + e.full());
  } else if (!*registered) {
    reading = ServiceHealth::of(ServiceHealth::Kind::NotInstalled);
  } else {
    auto probe_op = probe_service_status(manager->services());
    auto report = co_await std::move(probe_op);
    if (!report) {
      LOG_WARN(LogType::Service, "current service IPC is unavailable: {}", report.error().full());
      reading = ServiceHealth::unavailable("service detection failed: " + report.error().full());
    } else {
      reading = classify_report(*report);
    }
  }
  // A stale reading is logged and dropped, and the caller gets the health that is actually stored,
  // not the one measured here.
  auto stored = state.store_refresh(sequence, reading);
  if (stored.stale)
    LOG_DEBUG(LogType::Service, "discarding a stale service reading of {}; {} arrived while it ran",
              reading.debug_form(), stored.health.debug_form());
  co_return stored.health;
}

// Every branch stores the health before returning, so a failed result has changed the run state
// too.
Result<RuntimeState> apply_version_check(CoreRunState& state, const ServiceProbeReport& report) {
  auto verdict = check_service_version(report);
  switch (verdict.kind) {
    case ServiceCompatibility::Kind::Compatible:
      state.set_unavailable(ServiceHealth::of(ServiceHealth::Kind::Ready));
      return state.capture();
    case ServiceCompatibility::Kind::Mismatch:
      state.set_unavailable(ServiceHealth::of(ServiceHealth::Kind::VersionMismatch));
      return fail(std::move(verdict.message));
    case ServiceCompatibility::Kind::Unusable: break;
  }
  // The message is used twice: it is passed on intact here and moved only by the return, so the
  // two lines cannot be swapped.
  state.set_unavailable(ServiceHealth::unavailable(verdict.message));
  return fail(std::move(verdict.message));
}

runtime::Task<Result<RuntimeState>> probe_service_readiness(std::shared_ptr<CoreManager> manager) {
  auto probe_op = probe_service_status(manager->services());
  auto report = co_await std::move(probe_op);
  if (!report) co_return fail(std::move(report).error().context("service readiness probe failed"));
  co_return apply_version_check(manager->run_state(), *report);
}

runtime::Task<Result<RuntimeState>> wait_for_service_readiness(std::shared_ptr<CoreManager> manager,
                                                               std::uint64_t attempts,
                                                               std::chrono::nanoseconds pause) {
  // The loop checks its bound after probing, so zero attempts would otherwise still probe once.
  if (attempts == 0) co_return fail("service readiness wait was configured with no attempts");
  for (std::uint64_t attempt = 1;; ++attempt) {
    auto probe_op = probe_service_status(manager->services());
    auto report = co_await std::move(probe_op);
    if (report) co_return apply_version_check(manager->run_state(), *report);  // ready, or unusable for good
    // Only failed probes repeat. With 3 attempts there are at most 3 probes and 2 pauses, and the
    // third error is returned unchanged.
    if (attempt >= attempts) co_return fail(std::move(report).error());
    if (pause.count() > 0) co_await runtime::sleep(pause);
  }
}

runtime::Task<RuntimeState> wait_for_idle_runtime_state(std::shared_ptr<CoreManager> manager) {
  for (;;) {
    // The ticket is taken before the look, so an end between the look and the wait still wakes us.
    auto ticket = manager->run_state().idle_ticket();
    // The snapshot tested is the one returned. A wake-up only means looking again, as another
    // operation may have begun by then.
    RuntimeState state = manager->run_state().capture();
    if (!state.op_in_flight) co_return state;
    // A ticket dropped without a wake-up (the runtime ending) answers what is there now.
    auto [ec] = co_await ticket->wait(runtime::use_error_code);
    if (ec) co_return manager->run_state().capture();
  }
}

std::string ServiceReadiness::debug_form() const {
  using K = ServiceReading::Kind;
  switch (kind) {
    case K::Checking: return "Checking";
    case K::Ready: return "Ready";
    case K::NotInstalled: return "NotInstalled";
    case K::NeedsReinstall: return "NeedsReinstall";
    case K::InstallRequired: return "InstallRequired";
    case K::UninstallRequired: return "UninstallRequired";
    case K::ReinstallRequired: return "ReinstallRequired";
    case K::ForceReinstallRequired: return "ForceReinstallRequired";
    case K::SidecarAllowed: return "SidecarAllowed";
    case K::Unavailable: return fmt::format("Unavailable(\"{}\")", text);
  }
  // Reached only by a value outside the enumerators.
  return "Checking";
}

// The order is the rule: a pending action outranks the Sidecar permission, which outranks the
// health. A state with a pending Install and health Ready therefore yields InstallRequired, and a
// permitted Sidecar hides even Unavailable.
ServiceReadiness readiness_of(const RuntimeState& state) {
  using K = ServiceReading::Kind;
  if (state.pending) {
    switch (*state.pending) {
      case ServiceAction::Install: return {K::InstallRequired, {}};
      case ServiceAction::Uninstall: return {K::UninstallRequired, {}};
      case ServiceAction::Reinstall: return {K::ReinstallRequired, {}};
      case ServiceAction::ForceReinstall: return {K::ForceReinstallRequired, {}};
    }
  }
  if (state.sidecar_allowed) return {K::SidecarAllowed, {}};
  switch (state.service.kind) {
    case ServiceHealth::Kind::Unknown: return {K::Checking, {}};
    case ServiceHealth::Kind::Ready: return {K::Ready, {}};
    case ServiceHealth::Kind::NotInstalled: return {K::NotInstalled, {}};
    case ServiceHealth::Kind::VersionMismatch: return {K::NeedsReinstall, {}};
    case ServiceHealth::Kind::Unavailable: return {K::Unavailable, state.service.reason};
  }
  return {K::Checking, {}};
}

runtime::Task<ServiceReadiness> await_service_idle(std::shared_ptr<CoreManager> manager) {
  auto op = wait_for_idle_runtime_state(std::move(manager));
  co_return readiness_of(co_await std::move(op));
}

}  // namespace tolvane::core::manager
